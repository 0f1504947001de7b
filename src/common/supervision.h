#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <functional>

// Proof for a service manager's watchdog that the program's work advances, not merely that the process lives.
// Each part checks in from its own thread at its own pace; the pinger, on the main thread, tells the manager
// the program is alive only while every part has checked in lately, so one stuck part stops the pings.
namespace Supervision {
enum class Part { ClientLoop, AnalyticsThread, UserInterface };
constexpr int PartCount = 3;
// How often each part checks in when all is well.
constexpr std::array<int, PartCount> CheckInPeriodMs = {5000, 1000, 5000};

// Thread-safe and cheap: one atomic store.
void checkIn(Part part);
// Milliseconds since the part last checked in; -1 when it never did.
qint64 sinceCheckIn(Part part);
// Forgets every check-in (tests start from a clean slate).
void reset();
const char *partName(Part part);
} // namespace Supervision

class SupervisionPinger : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SupervisionPinger)

public:
    struct Settings
    {
        // 0: the manager does not watch; the pinger then only says when the program is ready.
        qint64 watchdogMs = 0;
        // A part silent for longer than this stops the pings.
        std::array<qint64, Supervision::PartCount> allowanceMs = {};
        int pingIntervalMs = 1000;
        std::function<bool(const char *)> notify;
    };

    // What the service manager asked for through the environment; nullopt-like empty notify when unsupervised.
    static Settings fromEnvironment();
    static Settings forWatchdog(qint64 watchdogMs);
    static bool supervised();

    explicit SupervisionPinger(Settings settings, QObject *parent = nullptr);

    // Tells the manager that the program ends by itself, so that it does not count the end as a failure.
    void stopping();

private:
    void tick();

    Settings m_settings;
    QTimer m_timer;
    bool m_ready = false;
    // The part whose silence is stopping the pings, logged once per stall.
    int m_stalledPart = -1;
};
