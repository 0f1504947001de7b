/*
 * Collects counts and gauges and writes them as a page in the Prometheus text format. Writers on
 * any thread touch only relaxed atomics in one static Registry. Restart and install counts alone
 * go through an INI file, so counts from earlier runs survive, and render reloads them under the
 * lock whenever this process has written the file since its last read. render builds a Layout on
 * its first call: fixed text, plus for each sample a pointer into the Registry and how to print
 * it, so each request only copies text and formats numbers into one buffer sized in advance.
 */
#include "modules/metrics/metrics.h"

#include "common/constants.h"
#include "common/paths.h"

#include <QMutex>
#include <QSettings>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

namespace Metrics {
namespace {

using Counter = std::atomic<quint64>;

// In the order of HttpRoute.
constexpr std::array<const char *, 15> routeLabels{
    "/getPersons", "/",          "/getPin",   "/getStatus",   "/startMedia", "/stopMedia", "/metrics", "/getAudit",
    "/events",     "/getCamera", "/audience", "/getAudience", "/report",     "other",      "none"};
// The statuses counted; countHttpAnswer drops any other code, so e.g. a 403 is not counted at all.
constexpr std::array<int, 5> statusCodes{200, 400, 404, 414, 500};
// Requests the client may be asked to answer; anything else is counted as "other".
constexpr std::array<const char *, 9> commandLabels{"HeartBeat", "Freeze",   "Unfreeze", "Restart", "Image",
                                                    "Logcat",    "Settings", "Config",   "other"};
constexpr std::array<const char *, 2> downloadLabels{"completed", "failed"};
// Indexed by InstallOutcome, both for the counter slots and for the count-file keys.
constexpr std::array<const char *, 3> installLabels{"installed", "failed", "rolled_back"};
// Indexed by what restartReason returns, 0 to 5.
constexpr std::array<const char *, 6> restartLabels{"update",          "user_interface",   "analytics_hung",
                                                    "connection_lock", "analytics_worker", "other"};
// Matched by name in setStates; a name not listed stores -1, and then no line of the family reads
// 1.
constexpr std::array<const char *, 14> connectionStates{
    "transportLoading", "transportError", "loadingConfig", "reconnection",       "imitateDelay",
    "waitReconnection", "connected",      "deviceRemoved", "deviceUnlinked",     "deviceNotPaid",
    "deviceNotExists",  "authError",      "restart",       "waitingRestartState"};
constexpr std::array<const char *, 4> sessionStates{"sessionUnauthorized", "freezeCheking", "frozen", "unfrozen"};
// Columns of the audience counters: the library's gender codes 0 and 1, age codes 0 to 3, then unknown.
constexpr std::array<const char *, 3> audienceGenders{"female", "male", "undefined"};
constexpr std::array<const char *, 5> audienceAges{"kid", "young", "adult", "senior", "undefined"};
// In the order of CameraHealth::State.
constexpr std::array<const char *, 4> cameraStates{"ok", "no-frames", "unchanged", "absent"};

// Taken while statics are initialised, so uptime counts from program start, not from the first
// page.
const auto processStart = std::chrono::steady_clock::now();

// Lives for the whole process as a function-local static, so the raw pointers the Layout keeps
// into it stay valid.
struct Registry
{
    std::atomic_bool httpCounting{true};
    std::array<std::array<Counter, statusCodes.size()>, routeLabels.size()> http{};
    std::array<std::array<Counter, 2>, commandLabels.size()> commands{};
    std::array<Counter, downloadLabels.size()> downloads{};
    Counter framesAnalysed{0};
    // -1 until setStates runs, so at first no state line reads 1.
    std::atomic<int> connectionState{-1};
    std::atomic<int> sessionState{-1};
    std::atomic_bool analyticsRunning{false};
    std::atomic_bool cameraOk{false};
    // Index 3 of cameraStates, "absent", until the first camera health arrives.
    std::atomic<int> cameraState{3};
    // Tenths of frames a second; negative when unknown.
    std::atomic<int> cameraFpsTenths{0};
    std::atomic<int> personsInView{0};
    std::atomic<int> previewClients{0};
    Counter previewFrames{0};
    std::atomic_bool mqttConnected{false};
    Counter mqttPublished{0};
    Counter mqttDropped{0};
    std::atomic<int> mqttQueued{0};
    Counter mqttReconnects{0};
    // [passer, viewer][gender][age]
    std::array<std::array<std::array<Counter, audienceAges.size()>, audienceGenders.size()>, 2> audience{};

    // Guards what follows; taken by the page and by the rare writers, never on a counting path.
    QMutex lock;
    // The whole kestrelon_info sample; empty until first made.
    QByteArray infoSample;
    // The count file as last read, and how often this process has written it since. The counts are stored
    // under the lock and read without it.
    quint64 countFileWrites = 1;
    // Starting apart from countFileWrites makes the first render read the file, so counts from
    // earlier runs show at once.
    quint64 countFileRead = 0;
    // Only set from the count file in render; nothing adds to them directly.
    std::array<Counter, restartLabels.size()> restarts{};
    std::array<Counter, installLabels.size()> installs{};
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// Linear search by label; -1 when absent, which callers turn into "other" or into no current
// state.
template<size_t N>
int indexOf(const std::array<const char *, N> &labels, const QString &name)
{
    for (size_t i = 0; i < N; ++i) {
        if (name == QLatin1String(labels[i]))
            return static_cast<int>(i);
    }
    return -1;
}

// Bits are tried highest first, so an exit code with several of them counts once; e.g. 0x50 has
// 0x40 and 0x10 and counts as analytics_hung. With none of these bits, 1 counts as
// analytics_worker and anything else, 0 included, as other.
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

// Read, add one and write back under the registry lock, so two threads of this process cannot lose
// an increment; bumping countFileWrites makes the next render reload.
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
    // Works on UTF-8 bytes: the three escaped characters are single ASCII bytes that never occur
    // inside a multi-byte sequence, so other characters pass unchanged; e.g. a"b becomes a\"b.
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

// Its value is always 1; the information is in the two labels.
QByteArray infoSample(const QString &libraryVersion)
{
    return "kestrelon_info{version=\"" + escapeLabel(Constants::applicationVersion) + "\",library_version=\"" +
           escapeLabel(libraryVersion) + "\"} 1\n";
}

// Digits of the largest count, 18446744073709551615.
constexpr int widestNumber = 20;

// The page is the same text each time but for its numbers, so every line is made once: the HELP and TYPE
// lines with the sample name and labels in front of the number, and where the number comes from. A page is
// then copies and number formatting only, fresh on every request.
struct Line
{
    // How render prints a line: None as plain text, Info followed by the info sample, Uptime and
    // Tenths as decimals, the others as an integer read from an atomic through `value`.
    enum class Source { None, Info, Counter, Gauge, Flag, State, Uptime, Tenths };

    QByteArray text;
    Source source = Source::None;
    // Points into the Registry; its type follows `source`: Counter, std::atomic<int> or
    // std::atomic_bool.
    const void *value = nullptr;
    // Source::State: the state this line stands for.
    int state = 0;
    // Series that have never happened are left out (the labelled request and command counts).
    bool omitZero = false;
};

class Layout
{
public:
    void family(const char *name, const char *type, const char *help)
    {
        text(QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n');
    }

    void text(const QByteArray &text)
    {
        // Consecutive plain text is merged into one None line, so render walks fewer lines; text
        // after a sample starts a new line.
        if (!m_lines.empty() && m_lines.back().source == Line::Source::None)
            m_lines.back().text += text;
        else
            m_lines.push_back({text});
    }

    // `labels` is the text between the braces, empty for none.
    void sample(const char *name, const QByteArray &labels, Line::Source source, const void *value,
                bool omitZero = false, int state = 0)
    {
        // Without omitZero the prefix joins the preceding plain text in one Line, which then takes
        // the sample's source; e.g. the uptime family's HELP, TYPE and sample prefix form a single
        // Uptime line.
        const QByteArray start = name + (labels.isEmpty() ? QByteArray() : '{' + labels + '}') + ' ';
        // A line that may be left out must not take the family's HELP and TYPE with it.
        if (omitZero)
            m_lines.push_back({start});
        else
            text(start);
        Line &line = m_lines.back();
        line.source = source;
        line.value = value;
        line.state = state;
        line.omitZero = omitZero;
    }

    // One line per state, all reading the same atomic; render prints 1 on the line whose index
    // equals its value and 0 on the rest.
    template<size_t N>
    void stateSet(const char *name, const std::array<const char *, N> &states, const std::atomic<int> &active)
    {
        for (size_t i = 0; i < N; ++i)
            sample(name, QByteArray("state=\"") + states[i] + '"', Line::Source::State, &active, false,
                   static_cast<int>(i));
    }

    // The line the info sample follows; the sample itself changes with the library.
    void info()
    {
        // The empty text either extends the plain line before it or adds an empty one; that line
        // becomes the Info line, so the HELP and TYPE lines print before the sample.
        text({});
        m_lines.back().source = Line::Source::Info;
    }

    const std::vector<Line> &lines() const { return m_lines; }

    // The longest page these lines make but for the info sample: the text in front of each number, the widest
    // number (with ".123" for seconds) and a line feed.
    int maxSize() const
    {
        // The extra 5 bytes cover uptime's point, three digits and line feed, more than a Tenths
        // line's point, digit and line feed or any other line's line feed; e.g. a line of 30 bytes
        // reserves 55.
        int size = 0;
        for (const Line &line : m_lines)
            size += line.text.size() + widestNumber + 5;
        return size;
    }

private:
    std::vector<Line> m_lines;
};

// The order of calls is the order of the page; every pointer taken points into `r`.
Layout makeLayout(const Registry &r)
{
    using Source = Line::Source;
    Layout page;
    page.family("kestrelon_info", "gauge", "Program and analytics library versions.");
    page.info();
    page.family("kestrelon_uptime_seconds", "gauge", "Seconds since the program started.");
    page.sample("kestrelon_uptime_seconds", {}, Source::Uptime, nullptr);

    page.family("kestrelon_connection_state", "gauge", "State of the link to the server (1 for the current one).");
    page.stateSet("kestrelon_connection_state", connectionStates, r.connectionState);
    page.family("kestrelon_session_state", "gauge", "State of the session with the server (1 for the current one).");
    page.stateSet("kestrelon_session_state", sessionStates, r.sessionState);
    page.family("kestrelon_analytics_running", "gauge", "1 while the analytics run.");
    page.sample("kestrelon_analytics_running", {}, Source::Flag, &r.analyticsRunning);
    page.family("kestrelon_camera_ok", "gauge", "1 while the running analytics see their camera.");
    page.sample("kestrelon_camera_ok", {}, Source::Flag, &r.cameraOk);
    page.family("kestrelon_camera_state", "gauge",
                "Health of the running analytics' camera (1 for the current one; absent while no analytics run).");
    page.stateSet("kestrelon_camera_state", cameraStates, r.cameraState);
    page.family("kestrelon_camera_fps", "gauge",
                "Frames a second the camera delivers (NaN when the library cannot tell).");
    page.sample("kestrelon_camera_fps", {}, Source::Tenths, &r.cameraFpsTenths);
    page.family("kestrelon_persons_in_view", "gauge", "Persons in the last list the analytics delivered.");
    page.sample("kestrelon_persons_in_view", {}, Source::Gauge, &r.personsInView);
    // Kind 0 fills audience[0], the passers; kind 1 fills audience[1], the viewers.
    for (size_t kind = 0; kind < 2; ++kind) {
        const char *name = kind == 0 ? "kestrelon_audience_passers_total" : "kestrelon_audience_viewers_total";
        page.family(name, "counter",
                    kind == 0 ? "Passers-by (in view at least 0.5 s) whose track closed, by gender and age group."
                              : "Viewers (passers-by facing the screen at least 1 s) whose track closed, by gender and "
                                "age group.");
        for (size_t gender = 0; gender < audienceGenders.size(); ++gender)
            for (size_t age = 0; age < audienceAges.size(); ++age)
                page.sample(name,
                            QByteArray("gender=\"") + audienceGenders[gender] + "\",age=\"" + audienceAges[age] + '"',
                            Source::Counter, &r.audience[kind][gender][age]);
    }
    page.family("kestrelon_frames_analysed_total", "counter", "Camera frames the analytics have analysed.");
    page.sample("kestrelon_frames_analysed_total", {}, Source::Counter, &r.framesAnalysed);
    page.family("kestrelon_preview_clients", "gauge", "Preview clients connected to the image channel.");
    page.sample("kestrelon_preview_clients", {}, Source::Gauge, &r.previewClients);
    page.family("kestrelon_preview_frames_total", "counter", "Pictures sent to the preview.");
    page.sample("kestrelon_preview_frames_total", {}, Source::Counter, &r.previewFrames);
    page.family("kestrelon_mqtt_connected", "gauge", "1 while the fleet publisher is connected to its MQTT broker.");
    page.sample("kestrelon_mqtt_connected", {}, Source::Flag, &r.mqttConnected);
    page.family("kestrelon_mqtt_events_published_total", "counter", "Person events the MQTT broker acknowledged.");
    page.sample("kestrelon_mqtt_events_published_total", {}, Source::Counter, &r.mqttPublished);
    page.family("kestrelon_mqtt_events_dropped_total", "counter",
                "Person events dropped because the queue for an absent MQTT broker was full.");
    page.sample("kestrelon_mqtt_events_dropped_total", {}, Source::Counter, &r.mqttDropped);
    page.family("kestrelon_mqtt_events_queued", "gauge", "Person events waiting for the MQTT broker.");
    page.sample("kestrelon_mqtt_events_queued", {}, Source::Gauge, &r.mqttQueued);
    page.family("kestrelon_mqtt_reconnects_total", "counter",
                "Connections to the MQTT broker made again after one was lost or refused.");
    page.sample("kestrelon_mqtt_reconnects_total", {}, Source::Counter, &r.mqttReconnects);

    page.family("kestrelon_http_requests_total", "counter", "Local API requests answered, by route and status.");
    // 15 routes by 5 statuses make 75 lines, each left out while its count is 0.
    for (size_t route = 0; route < routeLabels.size(); ++route) {
        for (size_t status = 0; status < statusCodes.size(); ++status)
            page.sample("kestrelon_http_requests_total",
                        QByteArray("route=\"") + routeLabels[route] + "\",code=\"" +
                            QByteArray::number(statusCodes[status]) + '"',
                        Source::Counter, &r.http[route][status], true);
    }
    page.family("kestrelon_server_commands_total", "counter",
                "Server requests answered, by command and outcome (failed: an error or no answer in time).");
    for (size_t command = 0; command < commandLabels.size(); ++command) {
        for (size_t failed = 0; failed < 2; ++failed)
            page.sample("kestrelon_server_commands_total",
                        QByteArray("command=\"") + commandLabels[command] + "\",outcome=\"" +
                            (failed ? "failed" : "answered") + '"',
                        Source::Counter, &r.commands[command][failed], true);
    }
    page.family("kestrelon_library_downloads_total", "counter", "Analytics library downloads, by outcome.");
    for (size_t i = 0; i < downloadLabels.size(); ++i)
        page.sample("kestrelon_library_downloads_total", QByteArray("outcome=\"") + downloadLabels[i] + '"',
                    Source::Counter, &r.downloads[i]);
    page.family("kestrelon_library_installs_total", "counter", "Analytics library installations, by outcome.");
    for (size_t i = 0; i < installLabels.size(); ++i)
        page.sample("kestrelon_library_installs_total", QByteArray("outcome=\"") + installLabels[i] + '"',
                    Source::Counter, &r.installs[i]);
    page.family("kestrelon_restarts_total", "counter", "Restarts of the program on this device, by reason.");
    for (size_t i = 0; i < restartLabels.size(); ++i)
        page.sample("kestrelon_restarts_total", QByteArray("reason=\"") + restartLabels[i] + '"', Source::Counter,
                    &r.restarts[i]);
    return page;
}

} // namespace

// The route indexes the table directly; a status not in statusCodes is dropped without counting.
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

// Unknown names fall into the last slot, "other".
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

// Goes to the count file, not the registry; render shows it once it reloads the file.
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

// Every closed track counts as a passer, and a viewer counts in both tables. Codes outside 0 and 1
// for gender or 0 to 3 for age count as undefined; e.g. gender 2, age -1 lands in the
// undefined/undefined cell.
void countAudience(int gender, int age, bool viewer)
{
    const size_t g = gender == 0 || gender == 1 ? size_t(gender) : audienceGenders.size() - 1;
    const size_t a = age >= 0 && age <= 3 ? size_t(age) : audienceAges.size() - 1;
    Registry &r = registry();
    r.audience[0][g][a].fetch_add(1, std::memory_order_relaxed);
    if (viewer)
        r.audience[1][g][a].fetch_add(1, std::memory_order_relaxed);
}

void setCameraHealth(int state, double fps)
{
    Registry &r = registry();
    r.cameraState.store(state, std::memory_order_relaxed);
    // Stored as rounded tenths: 29.97 fps gives 300, printed 30.0. The clamp to 100000 keeps the
    // tenths within an int; any negative fps stores -1, printed NaN.
    r.cameraFpsTenths.store(fps < 0 ? -1 : static_cast<int>(qMin(fps, 100000.0) * 10 + 0.5), std::memory_order_relaxed);
}

void addFramesAnalysed(quint64 frames) { registry().framesAnalysed.fetch_add(frames, std::memory_order_relaxed); }

void setPreviewClients(int count) { registry().previewClients.store(count, std::memory_order_relaxed); }

void countPreviewFrame() { registry().previewFrames.fetch_add(1, std::memory_order_relaxed); }

void setMqttConnected(bool connected) { registry().mqttConnected.store(connected, std::memory_order_relaxed); }

void countMqttEventPublished() { registry().mqttPublished.fetch_add(1, std::memory_order_relaxed); }

void countMqttEventsDropped(quint64 events) { registry().mqttDropped.fetch_add(events, std::memory_order_relaxed); }

void setMqttQueued(int events) { registry().mqttQueued.store(events, std::memory_order_relaxed); }

void countMqttReconnect() { registry().mqttReconnects.fetch_add(1, std::memory_order_relaxed); }

void setLibraryVersion(const QString &version)
{
    Registry &r = registry();
    // The sample is made outside the lock; only the swap is guarded.
    const QByteArray sample = infoSample(version);
    QMutexLocker locker(&r.lock);
    r.infoSample = sample;
}

QString countFile() { return Paths::dataPath() + QStringLiteral("/counters.ini"); }

void recordRestart(int exitCode, const QString &file) { addToCountFile(file, restartKey(restartReason(exitCode))); }

void setHttpCountingEnabled(bool enabled) { registry().httpCounting.store(enabled, std::memory_order_relaxed); }

// Reloads the file-backed counts if needed, copies the info sample under the lock, then writes the
// page into a buffer sized by maxSize plus the sample and cuts it to what was written.
QByteArray render()
{
    Registry &r = registry();
    QByteArray info;
    {
        QMutexLocker locker(&r.lock);
        // Only this process's writes move countFileWrites, so a write by another process shows
        // after this process next writes the file.
        if (r.countFileRead != r.countFileWrites) {
            const QSettings counts(countFile(), QSettings::IniFormat);
            for (size_t i = 0; i < restartLabels.size(); ++i)
                r.restarts[i].store(counts.value(restartKey(i), 0).toULongLong(), std::memory_order_relaxed);
            for (size_t i = 0; i < installLabels.size(); ++i)
                r.installs[i].store(counts.value(installKey(i), 0).toULongLong(), std::memory_order_relaxed);
            r.countFileRead = r.countFileWrites;
        }
        // A page asked for before setLibraryVersion still carries an info sample, with an empty
        // library_version.
        if (r.infoSample.isEmpty())
            r.infoSample = infoSample(QString());
        info = r.infoSample;
    }

    // Made on the first call; the language makes this static initialisation run once even when
    // threads race.
    static const Layout layout = makeLayout(r);
    QByteArray page(layout.maxSize() + info.size(), Qt::Uninitialized);
    char *out = page.data();
    const auto copy = [&out](const QByteArray &text) {
        std::memcpy(out, text.constData(), static_cast<size_t>(text.size()));
        out += text.size();
    };
    // A quint64 never needs more than widestNumber digits, so the range given always suffices.
    const auto number = [&out](quint64 value) { out = std::to_chars(out, out + widestNumber, value).ptr; };
    for (const Line &line : layout.lines()) {
        quint64 value = 0;
        switch (line.source) {
        case Line::Source::None:
            copy(line.text);
            continue;
        case Line::Source::Info:
            copy(line.text);
            copy(info);
            continue;
        // Seconds with three decimals; e.g. 61234 ms prints 61.234 and 5 ms prints 0.005.
        case Line::Source::Uptime: {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - processStart)
                    .count();
            copy(line.text);
            number(static_cast<quint64>(ms / 1000));
            const auto fraction = static_cast<int>(ms % 1000);
            *out++ = '.';
            *out++ = static_cast<char>('0' + fraction / 100);
            *out++ = static_cast<char>('0' + fraction / 10 % 10);
            *out++ = static_cast<char>('0' + fraction % 10);
            *out++ = '\n';
            continue;
        }
        // E.g. 300 prints 30.0 and 5 prints 0.5.
        case Line::Source::Tenths: {
            const int tenths = static_cast<const std::atomic<int> *>(line.value)->load(std::memory_order_relaxed);
            copy(line.text);
            if (tenths < 0) {
                copy(QByteArrayLiteral("NaN\n"));
                continue;
            }
            number(static_cast<quint64>(tenths / 10));
            *out++ = '.';
            *out++ = static_cast<char>('0' + tenths % 10);
            *out++ = '\n';
            continue;
        }
        case Line::Source::Counter:
            value = static_cast<const Counter *>(line.value)->load(std::memory_order_relaxed);
            break;
        // A negative gauge prints 0, since numbers are printed unsigned.
        case Line::Source::Gauge:
            value = static_cast<quint64>(
                qMax(0, static_cast<const std::atomic<int> *>(line.value)->load(std::memory_order_relaxed)));
            break;
        case Line::Source::Flag:
            value = static_cast<const std::atomic_bool *>(line.value)->load(std::memory_order_relaxed) ? 1 : 0;
            break;
        case Line::Source::State:
            // -1 or an index beyond the states matches no line, so every line of the family reads
            // 0.
            value = static_cast<const std::atomic<int> *>(line.value)->load(std::memory_order_relaxed) == line.state;
            break;
        }
        // Only lines made with omitZero are dropped; every other sample prints its 0.
        if (value == 0 && line.omitZero)
            continue;
        copy(line.text);
        number(value);
        *out++ = '\n';
    }
    page.truncate(static_cast<int>(out - page.constData()));
    return page;
}

} // namespace Metrics
