#include "common/supervision.h"

#include "common/logger.h"
#include "platform/servicemanager.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

// Milliseconds of the steady clock plus one, so that 0 means "never".
std::array<std::atomic<qint64>, Supervision::PartCount> lastCheckIn{};

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

} // namespace

namespace Supervision {

void checkIn(Part part) { lastCheckIn[static_cast<int>(part)].store(nowMs(), std::memory_order_relaxed); }

qint64 sinceCheckIn(Part part)
{
    const qint64 last = lastCheckIn[static_cast<int>(part)].load(std::memory_order_relaxed);
    return last == 0 ? -1 : nowMs() - last;
}

void reset()
{
    for (auto &stamp : lastCheckIn)
        stamp.store(0);
}

const char *partName(Part part)
{
    switch (part) {
    case Part::ClientLoop:
        return "client loop";
    case Part::AnalyticsThread:
        return "analytics thread";
    case Part::UserInterface:
        return "user interface link";
    }
    return "unknown part";
}

} // namespace Supervision

SupervisionPinger::Settings SupervisionPinger::forWatchdog(qint64 watchdogMs)
{
    Settings settings;
    settings.watchdogMs = watchdogMs;
    // Pings well inside the manager's time, so a late timer never costs a restart.
    settings.pingIntervalMs = watchdogMs > 0 ? int(std::clamp<qint64>(watchdogMs / 6, 100, 5000)) : 1000;
    for (int i = 0; i < Supervision::PartCount; ++i) {
        // A third of the watchdog time, but never less than a couple of the part's own periods: the manager
        // then acts at most a third later than a manager that saw the hang itself.
        const qint64 own = Supervision::CheckInPeriodMs[size_t(i)] * 5 / 2;
        settings.allowanceMs[size_t(i)] = std::max(own, watchdogMs / 3);
    }
    settings.notify = [](const char *state) { return ServiceManager::notify(state); };
    return settings;
}

SupervisionPinger::Settings SupervisionPinger::fromEnvironment()
{
    return forWatchdog(qint64(ServiceManager::watchdogIntervalUs() / 1000));
}

bool SupervisionPinger::supervised() { return ServiceManager::supervised(); }

SupervisionPinger::SupervisionPinger(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    connect(&m_timer, &QTimer::timeout, this, &SupervisionPinger::tick);
    m_timer.start(m_settings.pingIntervalMs);
}

void SupervisionPinger::tick()
{
    int stalled = -1;
    bool allSeen = true;
    for (int i = 0; i < Supervision::PartCount; ++i) {
        const qint64 since = Supervision::sinceCheckIn(static_cast<Supervision::Part>(i));
        if (since < 0)
            allSeen = false;
        else if (since > m_settings.allowanceMs[size_t(i)] && stalled < 0)
            stalled = i;
    }

    // Ready once every part works: the windows are up, the client runs and the analytics thread answers.
    if (!m_ready && allSeen) {
        m_ready = true;
        m_settings.notify("READY=1");
        LOG_INFO("Service manager told: ready");
    }
    if (m_settings.watchdogMs <= 0) {
        if (m_ready)
            m_timer.stop();
        return;
    }
    if (stalled >= 0) {
        if (stalled != m_stalledPart)
            LOG_ERROR(QStringLiteral("The ") +
                      QLatin1String(Supervision::partName(static_cast<Supervision::Part>(stalled))) +
                      QStringLiteral(" has not advanced for ") +
                      QString::number(Supervision::sinceCheckIn(static_cast<Supervision::Part>(stalled))) +
                      QStringLiteral(" ms: no proof of life to the service manager"));
        m_stalledPart = stalled;
        return;
    }
    if (m_stalledPart >= 0)
        LOG_WARNING("Every part advances again: proof of life to the service manager resumed");
    m_stalledPart = -1;
    // Also before ready: a program that restarted in place is watched from its first moment.
    m_settings.notify("WATCHDOG=1");
}

void SupervisionPinger::stopping()
{
    m_timer.stop();
    m_settings.notify("STOPPING=1");
}
