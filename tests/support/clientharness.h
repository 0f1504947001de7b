#pragma once

#include "common/kestrelonstatus.h"
#include "core/kestrelonclientsettings.h"
#include "devserverprocess.h"

#include <QSharedPointer>
#include <QString>

class AnalyticsLibrary;
class KestrelonClient;

// The real client controller in the test's own process, with the real analytics library of the build and
// the real development server, on short intervals. The test's event loop runs the client.
class ClientHarness
{
public:
    static inline const QString SimulatedScene = QStringLiteral("sim://persons=3&seed=7");

    ClientHarness();
    ~ClientHarness();
    ClientHarness(const ClientHarness &) = delete;
    ClientHarness &operator=(const ClientHarness &) = delete;

    // Short intervals for everything a scenario waits for; the connection-lock and watchdog intervals stay
    // long unless a test shortens them, so that they never fire by accident.
    static KestrelonClientSettings shortSettings();

    bool startServer(const QStringList &extraArguments = {});
    // Starts the server again on the ports it had, with the same data.
    bool restartServer();

    // A configuration file with the simulated scene as the camera, and optionally a key and PIN.
    static void writeConfig(const QString &key = {}, const QString &pin = {},
                            const QString &streamUrl = SimulatedScene);

    // Creates the library and the client; the server port is the development server's unless
    // settings.serverPort was changed.
    void startClient();
    void stopClient();
    KestrelonClient *client() const { return m_client.data(); }

    // Waits for the PIN, approves it on the server and waits for the login. Returns the device id, or 0.
    qint64 registerDevice(int timeoutMs = 30000);
    bool waitForTop(int code, int timeoutMs = 20000);
    bool waitForStatus(int code, int timeoutMs = 20000);
    bool hasStatus(int code) const;
    KestrelonStatus::StatusList statuses() const { return m_statuses; }
    QString describe() const;
    // Turns the event loop until the client ends it; returns the code, or -1 after the time-out.
    int runUntilExit(int timeoutMs);

    DevServerProcess server;
    KestrelonClientSettings settings = shortSettings();
    // Where the analytics library is loaded from; the build's own library unless a test picks a variant.
    QString libraryDir;

private:
    QSharedPointer<AnalyticsLibrary> m_library;
    QSharedPointer<KestrelonClient> m_client;
    KestrelonStatus::StatusList m_statuses;
    QStringList m_serverPorts;
};
