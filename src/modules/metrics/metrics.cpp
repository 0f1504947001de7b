#include "modules/metrics/metrics.h"

#include "common/constants.h"
#include "common/paths.h"

#include <QMutex>
#include <QSettings>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace Metrics {
namespace {

using Counter = std::atomic<quint64>;

constexpr std::array<const char *, 9> routeLabels{"/getPersons", "/",        "/getPin", "/getStatus", "/startMedia",
                                                  "/stopMedia",  "/metrics", "other",   "none"};
constexpr std::array<int, 5> statusCodes{200, 400, 404, 414, 500};
// Requests the client may be asked to answer; anything else is counted as "other".
constexpr std::array<const char *, 9> commandLabels{"HeartBeat", "Freeze",   "Unfreeze", "Restart", "Image",
                                                    "Logcat",    "Settings", "Config",   "other"};
constexpr std::array<const char *, 2> downloadLabels{"completed", "failed"};
constexpr std::array<const char *, 3> installLabels{"installed", "failed", "rolled_back"};
constexpr std::array<const char *, 6> restartLabels{"update",          "user_interface",   "analytics_hung",
                                                    "connection_lock", "analytics_worker", "other"};
constexpr std::array<const char *, 14> connectionStates{
    "transportLoading", "transportError", "loadingConfig", "reconnection",       "imitateDelay",
    "waitReconnection", "connected",      "deviceRemoved", "deviceUnlinked",     "deviceNotPaid",
    "deviceNotExists",  "authError",      "restart",       "waitingRestartState"};
constexpr std::array<const char *, 4> sessionStates{"sessionUnauthorized", "freezeCheking", "frozen", "unfrozen"};

const auto processStart = std::chrono::steady_clock::now();

struct Registry
{
    std::atomic_bool httpCounting{true};
    std::array<std::array<Counter, statusCodes.size()>, routeLabels.size()> http{};
    std::array<std::array<Counter, 2>, commandLabels.size()> commands{};
    std::array<Counter, downloadLabels.size()> downloads{};
    Counter framesAnalysed{0};
    std::atomic<int> connectionState{-1};
    std::atomic<int> sessionState{-1};
    std::atomic_bool analyticsRunning{false};
    std::atomic_bool cameraOk{false};
    std::atomic<int> personsInView{0};
    std::atomic<int> previewClients{0};

    // Guards what follows; taken by the page and by the rare writers, never on a counting path.
    QMutex lock;
    QString libraryVersion;
    // The count file as last read, and how often this process has written it since.
    quint64 countFileWrites = 1;
    quint64 countFileRead = 0;
    std::array<quint64, restartLabels.size()> restarts{};
    std::array<quint64, installLabels.size()> installs{};
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

template<size_t N>
int indexOf(const std::array<const char *, N> &labels, const QString &name)
{
    for (size_t i = 0; i < N; ++i) {
        if (name == QLatin1String(labels[i]))
            return static_cast<int>(i);
    }
    return -1;
}

size_t restartReason(int exitCode)
{
    if (exitCode & 0x80)
        return 3;
    if (exitCode & 0x40)
        return 2;
    if (exitCode & 0x20)
        return 1;
    if (exitCode & 0x10)
        return 0;
    return exitCode == 1 ? 4 : 5;
}

QString restartKey(size_t reason) { return QStringLiteral("restarts/") + QLatin1String(restartLabels[reason]); }

QString installKey(size_t outcome) { return QStringLiteral("installs/") + QLatin1String(installLabels[outcome]); }

void addToCountFile(const QString &file, const QString &key)
{
    Registry &r = registry();
    QMutexLocker locker(&r.lock);
    QSettings counts(file, QSettings::IniFormat);
    counts.setValue(key, counts.value(key, 0).toULongLong() + 1);
    counts.sync();
    ++r.countFileWrites;
}

// Label values may hold anything; the format wants backslash, quote and line feed escaped.
QByteArray escapeLabel(const QString &value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

class Page
{
public:
    Page() { m_text.reserve(4096); }

    void family(const char *name, const char *type, const char *help)
    {
        m_text += "# HELP ";
        m_text += name;
        m_text += ' ';
        m_text += help;
        m_text += "\n# TYPE ";
        m_text += name;
        m_text += ' ';
        m_text += type;
        m_text += '\n';
    }

    // `labels` is the text between the braces, empty for none.
    void sample(const char *name, const QByteArray &labels, quint64 value)
    {
        begin(name, labels);
        m_text += QByteArray::number(value);
        m_text += '\n';
    }

    void sample(const char *name, const QByteArray &labels, double value)
    {
        begin(name, labels);
        char number[32];
        std::snprintf(number, sizeof number, "%.3f", value);
        m_text += number;
        m_text += '\n';
    }

    template<size_t N>
    void stateSet(const char *name, const std::array<const char *, N> &states, int active)
    {
        for (size_t i = 0; i < N; ++i)
            sample(name, QByteArray("state=\"") + states[i] + '"', quint64(static_cast<int>(i) == active));
    }

    QByteArray text() const { return m_text; }

private:
    void begin(const char *name, const QByteArray &labels)
    {
        m_text += name;
        if (!labels.isEmpty()) {
            m_text += '{';
            m_text += labels;
            m_text += '}';
        }
        m_text += ' ';
    }

    QByteArray m_text;
};

quint64 flag(const std::atomic_bool &value) { return value.load(std::memory_order_relaxed) ? 1 : 0; }

quint64 count(const Counter &counter) { return counter.load(std::memory_order_relaxed); }

} // namespace

void countHttpAnswer(HttpRoute route, int statusCode)
{
    Registry &r = registry();
    if (!r.httpCounting.load(std::memory_order_relaxed))
        return;
    size_t status = 0;
    while (status < statusCodes.size() && statusCodes[status] != statusCode)
        ++status;
    if (status == statusCodes.size())
        return;
    r.http[static_cast<size_t>(route)][status].fetch_add(1, std::memory_order_relaxed);
}

void countServerCommand(const QString &name, bool failed)
{
    int command = indexOf(commandLabels, name);
    if (command < 0)
        command = static_cast<int>(commandLabels.size()) - 1;
    registry().commands[static_cast<size_t>(command)][failed ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void countDownload(DownloadOutcome outcome)
{
    registry().downloads[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void countInstall(InstallOutcome outcome) { addToCountFile(countFile(), installKey(static_cast<size_t>(outcome))); }

void setStates(const QString &connection, const QString &session, bool analyticsRunning, bool cameraOk)
{
    Registry &r = registry();
    r.connectionState.store(indexOf(connectionStates, connection), std::memory_order_relaxed);
    r.sessionState.store(indexOf(sessionStates, session), std::memory_order_relaxed);
    r.analyticsRunning.store(analyticsRunning, std::memory_order_relaxed);
    r.cameraOk.store(cameraOk, std::memory_order_relaxed);
}

void setPersonsInView(int count) { registry().personsInView.store(count, std::memory_order_relaxed); }

void addFramesAnalysed(quint64 frames) { registry().framesAnalysed.fetch_add(frames, std::memory_order_relaxed); }

void setPreviewClients(int count) { registry().previewClients.store(count, std::memory_order_relaxed); }

void setLibraryVersion(const QString &version)
{
    Registry &r = registry();
    QMutexLocker locker(&r.lock);
    r.libraryVersion = version;
}

QString countFile() { return Paths::dataPath() + QStringLiteral("/counters.ini"); }

void recordRestart(int exitCode, const QString &file) { addToCountFile(file, restartKey(restartReason(exitCode))); }

void setHttpCountingEnabled(bool enabled) { registry().httpCounting.store(enabled, std::memory_order_relaxed); }

QByteArray render()
{
    Registry &r = registry();
    QString libraryVersion;
    std::array<quint64, restartLabels.size()> restarts;
    std::array<quint64, installLabels.size()> installs;
    {
        QMutexLocker locker(&r.lock);
        if (r.countFileRead != r.countFileWrites) {
            const QSettings counts(countFile(), QSettings::IniFormat);
            for (size_t i = 0; i < restartLabels.size(); ++i)
                r.restarts[i] = counts.value(restartKey(i), 0).toULongLong();
            for (size_t i = 0; i < installLabels.size(); ++i)
                r.installs[i] = counts.value(installKey(i), 0).toULongLong();
            r.countFileRead = r.countFileWrites;
        }
        libraryVersion = r.libraryVersion;
        restarts = r.restarts;
        installs = r.installs;
    }

    Page page;
    page.family("kestrelon_info", "gauge", "Program and analytics library versions.");
    page.sample("kestrelon_info",
                "version=\"" + escapeLabel(Constants::applicationVersion) + "\",library_version=\"" +
                    escapeLabel(libraryVersion) + '"',
                quint64(1));
    page.family("kestrelon_uptime_seconds", "gauge", "Seconds since the program started.");
    page.sample("kestrelon_uptime_seconds", {},
                std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count());

    page.family("kestrelon_connection_state", "gauge", "State of the link to the server (1 for the current one).");
    page.stateSet("kestrelon_connection_state", connectionStates, r.connectionState.load(std::memory_order_relaxed));
    page.family("kestrelon_session_state", "gauge", "State of the session with the server (1 for the current one).");
    page.stateSet("kestrelon_session_state", sessionStates, r.sessionState.load(std::memory_order_relaxed));
    page.family("kestrelon_analytics_running", "gauge", "1 while the analytics run.");
    page.sample("kestrelon_analytics_running", {}, flag(r.analyticsRunning));
    page.family("kestrelon_camera_ok", "gauge", "1 while the running analytics see their camera.");
    page.sample("kestrelon_camera_ok", {}, flag(r.cameraOk));
    page.family("kestrelon_persons_in_view", "gauge", "Persons in the last list the analytics delivered.");
    page.sample("kestrelon_persons_in_view", {}, quint64(qMax(0, r.personsInView.load(std::memory_order_relaxed))));
    page.family("kestrelon_frames_analysed_total", "counter", "Camera frames the analytics have analysed.");
    page.sample("kestrelon_frames_analysed_total", {}, count(r.framesAnalysed));
    page.family("kestrelon_preview_clients", "gauge", "Preview clients connected to the image channel.");
    page.sample("kestrelon_preview_clients", {}, quint64(qMax(0, r.previewClients.load(std::memory_order_relaxed))));

    page.family("kestrelon_http_requests_total", "counter", "Local API requests answered, by route and status.");
    for (size_t route = 0; route < routeLabels.size(); ++route) {
        for (size_t status = 0; status < statusCodes.size(); ++status) {
            const quint64 value = count(r.http[route][status]);
            if (value == 0)
                continue;
            page.sample("kestrelon_http_requests_total",
                        QByteArray("route=\"") + routeLabels[route] + "\",code=\"" +
                            QByteArray::number(statusCodes[status]) + '"',
                        value);
        }
    }
    page.family("kestrelon_server_commands_total", "counter",
                "Server requests answered, by command and outcome (failed: an error or no answer in time).");
    for (size_t command = 0; command < commandLabels.size(); ++command) {
        for (size_t failed = 0; failed < 2; ++failed) {
            const quint64 value = count(r.commands[command][failed]);
            if (value == 0)
                continue;
            page.sample("kestrelon_server_commands_total",
                        QByteArray("command=\"") + commandLabels[command] + "\",outcome=\"" +
                            (failed ? "failed" : "answered") + '"',
                        value);
        }
    }
    page.family("kestrelon_library_downloads_total", "counter", "Analytics library downloads, by outcome.");
    for (size_t i = 0; i < downloadLabels.size(); ++i)
        page.sample("kestrelon_library_downloads_total", QByteArray("outcome=\"") + downloadLabels[i] + '"',
                    count(r.downloads[i]));
    page.family("kestrelon_library_installs_total", "counter", "Analytics library installations, by outcome.");
    for (size_t i = 0; i < installLabels.size(); ++i)
        page.sample("kestrelon_library_installs_total", QByteArray("outcome=\"") + installLabels[i] + '"', installs[i]);
    page.family("kestrelon_restarts_total", "counter", "Restarts of the program on this device, by reason.");
    for (size_t i = 0; i < restartLabels.size(); ++i)
        page.sample("kestrelon_restarts_total", QByteArray("reason=\"") + restartLabels[i] + '"', restarts[i]);
    return page.text();
}

} // namespace Metrics
