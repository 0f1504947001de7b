#pragma once

#include <QString>

// Product texts and addresses of the user interface.
namespace GuiConstants {
inline const QString portalUrl = QStringLiteral("https://portal.kestrelon.example/");
inline const QString portalDisplayName = QStringLiteral("portal.kestrelon.example");
inline const QString privacyPolicyUrl = QStringLiteral("https://portal.kestrelon.example/privacy");
inline const QString windowTitle = QStringLiteral("Kestrelon");
// The registration screen is laid out for this height; texts grow and shrink with it.
constexpr int registrationDesignHeight = 450;
constexpr int registrationWidth = 800;
} // namespace GuiConstants
