/*
 * Applies autostart requests through the platform entry with the stored program path, logs the
 * outcome and reports every request through changed.
 */
#include "modules/autostart/autostart.h"

#include "common/constants.h"
#include "common/logger.h"
#include "platform/autostartentry.h"

#include <QCoreApplication>

Autostart::Autostart(const QString &programPath, QObject *parent)
    : QObject(parent), m_programPath(programPath.isEmpty() ? QCoreApplication::applicationFilePath() : programPath)
{}

Autostart::~Autostart() = default;

void Autostart::setAutostart(bool isOn)
{
    QString error;
    const bool success = AutostartEntry::apply(Constants::applicationName, m_programPath, isOn, &error);
    if (success)
        LOG_INFO(QStringLiteral("Autostart ") + (isOn ? QStringLiteral("on: ") : QStringLiteral("off: ")) +
                 AutostartEntry::location(Constants::applicationName));
    else
        LOG_ERROR(QStringLiteral("Could not change autostart ") + AutostartEntry::location(Constants::applicationName) +
                  QStringLiteral(". Reason: ") + error);
    // Emitted on failure too, so the form can revert its switch when success is false.
    emit changed(isOn, success);
}

void Autostart::keepRegistered(bool storedOn)
{
    // A stored "off" does nothing here; only a missing or mismatched entry for a stored "on" is
    // added again.
    if (!storedOn || AutostartEntry::isRegistered(Constants::applicationName, m_programPath))
        return;
    LOG_INFO(QStringLiteral("Autostart is on but not registered for ") + m_programPath);
    setAutostart(true);
}
