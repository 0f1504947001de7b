/*
 * Keeps the per-user Run registry value that starts the program at log-on: isRegistered reads it
 * and apply writes or removes it.
 */
#include "platform/autostartentry.h"

#include <QSettings>

namespace {
const QString runKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

QString runValue(const QString &programPath)
{
    QString path = programPath;
    // Native backslashes inside quotes keep a path with spaces one program, so C:/A B/x.exe is
    // stored as "C:\A B\x.exe".
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QLatin1Char('"') + path + QLatin1Char('"');
}
} // namespace

namespace AutostartEntry {

QString location(const QString &appName) { return runKey + QLatin1Char('\\') + appName; }

bool isRegistered(const QString &appName, const QString &programPath)
{
    const QSettings run(runKey, QSettings::NativeFormat);
    // Case is ignored, as in Windows paths; a missing value reads as an empty string and so gives
    // false.
    return run.value(appName).toString().compare(runValue(programPath), Qt::CaseInsensitive) == 0;
}

bool apply(const QString &appName, const QString &programPath, bool isOn, QString *error)
{
    QSettings run(runKey, QSettings::NativeFormat);
    if (isOn) {
        run.setValue(appName, runValue(programPath));
    } else {
        run.remove(appName);
    }
    // The change is written out now, so status reports whether the registry took it.
    run.sync();
    if (run.status() == QSettings::NoError)
        return true;
    *error = QStringLiteral("cannot write the registry value ") + location(appName);
    return false;
}

} // namespace AutostartEntry
