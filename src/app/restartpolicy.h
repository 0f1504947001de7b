#pragma once

#include <QString>
#include <QStringList>

// What the entry point does with the event loop's exit code.
struct RestartDecision
{
    bool restart = false;
    // Arguments for the detached copy, program path excluded; marker flags appear once each.
    QStringList arguments;
    // Info lines to log, in order.
    QStringList logLines;
    // A normal end: the platform's restart registration is withdrawn.
    bool unregisterRestart = false;
};

namespace RestartPolicy {
constexpr int RestartMask = 0x7;
constexpr int UpdateBit = 0x10;
constexpr int FailedBit = 0x20;

// `arguments` is the full command line, as typed first; `programPath` is the executable that is started again.
RestartDecision decide(int exitCode, const QStringList &arguments, const QString &programPath);
} // namespace RestartPolicy
