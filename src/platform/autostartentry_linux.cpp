#include "platform/autostartentry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr int SystemctlTimeoutMs = 10000;

QString unitName(const QString &appName) { return appName.toLower() + QStringLiteral(".service"); }

struct SystemctlRun
{
    bool ran = false;
    int code = -1;
    QString output;
};

SystemctlRun systemctl(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("systemctl"), QStringList{QStringLiteral("--user")} + arguments);
    SystemctlRun run;
    if (!process.waitForFinished(SystemctlTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.ran = process.exitStatus() == QProcess::NormalExit;
    run.code = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return run;
}

// The user's service manager knows the program's unit (the package installs one): it then starts the
// program at log-on, watched, and the desktop's autostart entry stays out of the way. Without a running
// manager, or without the unit, the answer is neither "enabled" nor "disabled".
enum class UnitState { Absent, Enabled, Disabled };

UnitState unitState(const QString &appName)
{
    const SystemctlRun run = systemctl({QStringLiteral("is-enabled"), unitName(appName)});
    if (!run.ran)
        return UnitState::Absent;
    const QString state = run.output.section(QLatin1Char('\n'), -1);
    if (state == QLatin1String("enabled"))
        return UnitState::Enabled;
    if (state == QLatin1String("disabled"))
        return UnitState::Disabled;
    return UnitState::Absent;
}

// One argument of an Exec key: quoted, with the characters that stay special inside quotes escaped, then
// escaped again as a desktop-entry string (where a backslash is written twice) and with % doubled.
QString quotedExecArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    QString value;
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('%'))
            value += QStringLiteral("%%");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return QLatin1Char('"') + value + QLatin1Char('"');
}

QByteArray desktopEntry(const QString &appName, const QString &programPath)
{
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=") +
                         appName + QStringLiteral("\nExec=") + quotedExecArgument(programPath) +
                         QStringLiteral("\nTerminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

QString desktopEntryLocation(const QString &appName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") +
           appName + QStringLiteral(".desktop");
}

bool applyDesktopEntry(const QString &appName, const QString &programPath, bool isOn, QString *error)
{
    const QString path = desktopEntryLocation(appName);
    if (!isOn) {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return true;
        QFile file(path);
        if (file.remove())
            return true;
        *error = file.errorString();
        return false;
    }

    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create ") + folder;
        return false;
    }
    // Written whole or not at all, so a session that logs in meanwhile never sees half an entry.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray content = desktopEntry(appName, programPath);
    if (file.write(content) != content.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

namespace AutostartEntry {

QString location(const QString &appName)
{
    return unitState(appName) == UnitState::Absent ? desktopEntryLocation(appName)
                                                   : QStringLiteral("user unit ") + unitName(appName);
}

bool isRegistered(const QString &appName, const QString &programPath)
{
    switch (unitState(appName)) {
    case UnitState::Enabled:
        // Started by the unit: a desktop entry beside it would start a second copy.
        return !QFileInfo::exists(desktopEntryLocation(appName));
    case UnitState::Disabled:
        return false;
    case UnitState::Absent:
        break;
    }
    QFile file(desktopEntryLocation(appName));
    return file.open(QIODevice::ReadOnly) && file.readAll() == desktopEntry(appName, programPath);
}

bool apply(const QString &appName, const QString &programPath, bool isOn, QString *error)
{
    const UnitState state = unitState(appName);
    if (state == UnitState::Absent)
        return applyDesktopEntry(appName, programPath, isOn, error);

    if (state != (isOn ? UnitState::Enabled : UnitState::Disabled)) {
        const SystemctlRun run =
            systemctl({isOn ? QStringLiteral("enable") : QStringLiteral("disable"), unitName(appName)});
        if (!run.ran || run.code != 0) {
            *error = QStringLiteral("systemctl --user ") +
                     (isOn ? QStringLiteral("enable") : QStringLiteral("disable")) + QStringLiteral(" failed: ") +
                     run.output;
            return false;
        }
    }
    // One way to start at log-on: the unit, never the unit and a desktop entry.
    return applyDesktopEntry(appName, programPath, false, error);
}

} // namespace AutostartEntry
