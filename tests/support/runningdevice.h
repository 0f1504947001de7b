#pragma once

#include "common/kestrelonclientconfig.h"
#include "programprocess.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class DevServerProcess;

// The real program in a home folder of its own, registered with a development server; the test commands it
// through the server's control API and reads what it stored.
class RunningDevice
{
public:
    // The program always serves its local API here.
    static constexpr quint16 ApiPort = 8081;

    explicit RunningDevice(const QString &home);

    QString dataPath() const { return m_home + QStringLiteral("/data/Kestrelon"); }
    QString configPath() const { return dataPath() + QStringLiteral("/kestrelon.conf"); }
    KestrelonClientConfig storedConfig() const;
    QByteArray configBytes() const;
    int logCount(const QString &text) const;

    // Makes the home's folders, installs the simulated library and stores a configuration that reads
    // `streamUrl`, after `adjust` has had its say; false when the library could not be installed.
    bool prepareScene(const QString &streamUrl, const std::function<void(KestrelonClientConfig &)> &adjust = {});
    // Starts the program; false (with the test failed) when it could not.
    void start(const QString &logLevel = QStringLiteral("D"));
    // Starts the program and, for a new device, approves its PIN; returns once the device is logged in.
    void startRegistered(const QString &logLevel = QStringLiteral("D"));
    // The device status of the local API says the analytics run.
    bool analyticsRunning() const;
    // Sends a command and waits for the answer the server stored for it.
    QJsonObject command(const QString &name, const QJsonObject &fields = {});
    // The text of an error answer, or what came instead.
    static QString errorText(const QJsonObject &result);
    void setFrozen(bool frozen);

    DevServerProcess *server = nullptr;
    qint64 deviceId = 0;

private:
    QString m_home;

public:
    ProgramProcess program;
};
