#include "platform/autostartentry.h"

#include <QSettings>

namespace {
const QString runKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
}

namespace AutostartEntry {

QString location(const QString &appName) { return runKey + QLatin1Char('\\') + appName; }

bool apply(const QString &appName, const QString &programPath, bool isOn, QString *error)
{
    QSettings run(runKey, QSettings::NativeFormat);
    if (isOn) {
        QString path = programPath;
        path.replace(QLatin1Char('/'), QLatin1Char('\\'));
        run.setValue(appName, QString(QLatin1Char('"') + path + QLatin1Char('"')));
    } else {
        run.remove(appName);
    }
    run.sync();
    if (run.status() == QSettings::NoError)
        return true;
    *error = QStringLiteral("cannot write the registry value ") + location(appName);
    return false;
}

} // namespace AutostartEntry
