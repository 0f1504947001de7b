#include "analytics_api.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Started
{
    void *handle = nullptr;
    explicit Started(const char *url, int rotation = 0, int minFace = -1, int maxFace = -1)
    {
        void *params = create_params_analytics();
        set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4);
        set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_ROTATION, rotation);
        set_param_analytics_str(params, ANALYTICS_KEY_STREAM_URL, url);
        if (minFace >= 0)
            set_param_analytics_int(params, ANALYTICS_KEY_MIN_FACE_SIZE, minFace);
        if (maxFace >= 0)
            set_param_analytics_int(params, ANALYTICS_KEY_MAX_FACE_SIZE, maxFace);
        handle = new_Analytics_params(params);
        delete_params_analytics(params);
    }
    ~Started() { delete_Analytics(handle); }
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;

    std::vector<std::int32_t> persons()
    {
        std::vector<std::int32_t> words(9 * 100);
        int count = 0;
        if (!Analytics_getPersons(handle, static_cast<int>(words.size()), words.data(), &count))
            return {};
        words.resize(static_cast<size_t>(count) * 9);
        return words;
    }
};

float wordFloat(std::int32_t word)
{
    float value = 0;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// What the library's thread reported, read by the test thread.
struct LinkLog
{
    std::mutex mutex;
    int connected = 0;
    int disconnected = 0;
    int code = 0;
    std::string reason;
    std::vector<std::string> messages;
    std::thread::id callbackThread;

    static void onConnected(void *user)
    {
        auto *log = static_cast<LinkLog *>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->connected;
        log->callbackThread = std::this_thread::get_id();
    }
    static void onDisconnected(void *user, int code, const char *reason)
    {
        auto *log = static_cast<LinkLog *>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->disconnected;
        log->code = code;
        log->reason = reason;
        log->callbackThread = std::this_thread::get_id();
    }
    static void onMessage(void *user, const char *text)
    {
        auto *log = static_cast<LinkLog *>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->messages.emplace_back(text);
    }
    int connects()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connected;
    }
    int disconnects()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnected;
    }
    size_t messageCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

} // namespace

class TestLibAnalytics : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void framesAreBgrOfTheConfiguredSize_data();
    void framesAreBgrOfTheConfiguredSize();
    void seedReplaysTheSamePersons();
    void retryAfterSmallBufferKeepsTheStory();
    void faceSizeBoundsFilterPersons();
    void closedSceneHasNoPersons();
    void analysedImageCarriesEveryFaceOfItsFrame();
    void mediaChangesAreLogged();
    void streamLoginStaysOutOfTheLog_data();
    void streamLoginStaysOutOfTheLog();
    void linkDeliversOnTheLibraryThread();
    void linkSurvivesConnectCloseCycles();
    void serverCloseEndsInOneCallback();
    void droppedLinkIsReported();
    void knobsDelayAndHang();

private:
    QWebSocketServer *m_server = nullptr;
    QList<QWebSocket *> m_peers;
    QStringList m_received;
};

void TestLibAnalytics::init()
{
    m_server = new QWebSocketServer(QStringLiteral("test"), QWebSocketServer::NonSecureMode, this);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    connect(m_server, &QWebSocketServer::newConnection, this, [this] {
        QWebSocket *peer = m_server->nextPendingConnection();
        m_peers.append(peer);
        connect(peer, &QWebSocket::textMessageReceived, this, [this](const QString &text) { m_received << text; });
    });
}

void TestLibAnalytics::cleanup()
{
    Analytics_close();
    qDeleteAll(m_peers);
    m_peers.clear();
    m_received.clear();
    delete m_server;
    m_server = nullptr;
    qunsetenv("ANALYTICS_DROP_AFTER_MS");
    qunsetenv("ANALYTICS_HANG");
    qunsetenv("ANALYTICS_START_DELAY_MS");
    qunsetenv("ANALYTICS_CONNECT_DELAY_MS");
}

void TestLibAnalytics::framesAreBgrOfTheConfiguredSize_data()
{
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("none") << 0 << 320 << 240;
    QTest::newRow("+90") << 1 << 240 << 320;
    QTest::newRow("-90") << 2 << 240 << 320;
    QTest::newRow("180") << 3 << 320 << 240;
}

void TestLibAnalytics::framesAreBgrOfTheConfiguredSize()
{
    QFETCH(int, rotation);
    QFETCH(int, width);
    QFETCH(int, height);
    Started sim("sim://persons=1&seed=3&step=40&size=320x240", rotation);
    QVERIFY(sim.handle);
    int opened = 0, w = 0, h = 0, faces = 0;
    QVERIFY(Analytics_getStatus(sim.handle, &opened, &w, &h, &faces));
    QCOMPARE(opened, 1);
    QCOMPARE(w, width);
    QCOMPARE(h, height);

    for (int round = 0; round < 5; ++round) {
        const std::vector<std::int32_t> words = sim.persons();
        QCOMPARE(words.size(), size_t(9));
        std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 3);
        QVERIFY(Analytics_getImage(sim.handle, h, w, 1, frame.data()));
        // The reported face centre shows skin (blue first), wherever the rotation put it.
        const int x = static_cast<int>(wordFloat(words[7]) * static_cast<float>(w));
        const int y = static_cast<int>(wordFloat(words[8]) * static_cast<float>(h));
        const unsigned char *centre = &frame[(static_cast<size_t>(y) * w + x) * 3];
        QCOMPARE(int(centre[0]), 140);
        QCOMPARE(int(centre[1]), 180);
        QCOMPARE(int(centre[2]), 225);
        // Most of the picture is the bluish wall: blue comes first and is the largest there.
        size_t bluish = 0;
        for (size_t i = 0; i < frame.size(); i += 3)
            bluish += frame[i] > frame[i + 2] ? 1 : 0;
        QVERIFY(bluish > frame.size() / 3 / 2);
    }
}

void TestLibAnalytics::seedReplaysTheSamePersons()
{
    auto record = [](const char *url) {
        Started sim(url);
        std::vector<std::vector<std::int32_t>> calls;
        for (int i = 0; i < 300; ++i)
            calls.push_back(sim.persons());
        return calls;
    };
    const auto first = record("sim://persons=4&seed=7&step=500");
    QCOMPARE(record("sim://persons=4&seed=7&step=500"), first);
    QVERIFY(record("sim://persons=4&seed=8&step=500") != first);

    // People come and go, and a person's duration grows while they stay.
    std::map<int, int> lastDuration;
    bool grew = false;
    for (const auto &words : first)
        for (size_t i = 0; i < words.size(); i += 9) {
            auto seen = lastDuration.find(words[i]);
            if (seen != lastDuration.end()) {
                QVERIFY(words[i + 1] > seen->second);
                grew = true;
            }
            lastDuration[words[i]] = words[i + 1];
        }
    QVERIFY(grew);
    QVERIFY(lastDuration.size() > 8);
    QVERIFY(first.front().size() == 4 * 9);
}

void TestLibAnalytics::retryAfterSmallBufferKeepsTheStory()
{
    // One reader has room for everybody; the other starts with room for 10 and grows to the reported count,
    // as the client does. Both must see the same story, step by step.
    const char *url = "sim://persons=14&seed=3&step=1000";
    Started roomy(url);
    Started growing(url);
    int crossings = 0;
    size_t previous = SIZE_MAX;
    for (int i = 0; i < 120; ++i) {
        const std::vector<std::int32_t> expected = roomy.persons();
        std::vector<std::int32_t> words(90);
        int count = 0;
        while (!Analytics_getPersons(growing.handle, static_cast<int>(words.size()), words.data(), &count) &&
               static_cast<size_t>(count) * 9 > words.size())
            words.resize(static_cast<size_t>(count) * 9);
        words.resize(static_cast<size_t>(count) * 9);
        QCOMPARE(words, expected);
        crossings += previous <= 90 && expected.size() > 90 ? 1 : 0;
        previous = expected.size();
    }
    QVERIFY2(crossings > 0, "the scene must grow past 10 persons for the retry to matter");
}

void TestLibAnalytics::faceSizeBoundsFilterPersons()
{
    Started all("sim://persons=30&seed=5&step=100");
    Started bounded("sim://persons=30&seed=5&step=100", 0, 15, 25);
    const std::vector<std::int32_t> everyone = all.persons();
    const std::vector<std::int32_t> kept = bounded.persons();
    QVERIFY(!kept.empty());
    QVERIFY(kept.size() < everyone.size());
    for (size_t i = 0; i < kept.size(); i += 9) {
        const float size = wordFloat(kept[i + 6]) * 100.0f;
        QVERIFY2(size >= 15.0f && size <= 25.0f, qPrintable(QString::number(size)));
    }
}

void TestLibAnalytics::closedSceneHasNoPersons()
{
    Started closed("sim://persons=3&open=0");
    QVERIFY(closed.handle);
    int opened = 1, w = 0, h = 0, faces = 1;
    QVERIFY(Analytics_getStatus(closed.handle, &opened, &w, &h, &faces));
    QCOMPARE(opened, 0);
    QCOMPARE(faces, 0);
    QVERIFY(closed.persons().empty());

    Started lost("sim://persons=3&lost=1000&step=400");
    QCOMPARE(lost.persons().size(), size_t(27));
    QCOMPARE(lost.persons().size(), size_t(27));
    QVERIFY(lost.persons().empty());
    QVERIFY(Analytics_getStatus(lost.handle, &opened, &w, &h, &faces));
    QCOMPARE(opened, 0);
}

void TestLibAnalytics::analysedImageCarriesEveryFaceOfItsFrame()
{
    // The face-size filter keeps people out of the audience, never out of a picture's blurring.
    Started bounded("sim://persons=30&seed=5&step=100", 1, 15, 25);
    Started all("sim://persons=30&seed=5&step=100", 1);
    const std::vector<std::int32_t> kept = bounded.persons();
    const std::vector<std::int32_t> everyone = all.persons();
    QVERIFY(kept.size() < everyone.size());

    const int w = 240, h = 320;
    std::vector<unsigned char> picture(size_t(w) * h * 3), current(picture.size());
    std::vector<std::int32_t> words(9 * 100);
    int count = -1;
    QVERIFY(
        Analytics_getAnalysedImage(bounded.handle, h, w, 1, picture.data(), int(words.size()), words.data(), &count));
    QCOMPARE(size_t(count) * 9, everyone.size());
    // Same positions as the rotated person list, and the very frame the current image shows.
    QVERIFY(std::equal(everyone.begin(), everyone.end(), words.begin()));
    QVERIFY(Analytics_getImage(bounded.handle, h, w, 1, current.data()));
    QVERIFY(picture == current);

    count = -1;
    QVERIFY(!Analytics_getAnalysedImage(bounded.handle, h, w, 1, picture.data(), 9, words.data(), &count));
    QCOMPARE(size_t(count) * 9, everyone.size());
    QVERIFY(!Analytics_getAnalysedImage(bounded.handle, h, w, 2, picture.data(), 900, words.data(), &count));

    Started closed("sim://persons=3&open=0");
    QVERIFY(!Analytics_getAnalysedImage(closed.handle, h, w, 1, picture.data(), 900, words.data(), &count));
    QCOMPARE(count, 0);
}

void TestLibAnalytics::mediaChangesAreLogged()
{
    QFile log(QStringLiteral("analytics.log"));
    const qint64 before = log.exists() ? log.size() : 0;
    Started sim("sim://");
    QVERIFY(Analytics_startMediaByName(sim.handle, "intro", 1));
    QVERIFY(Analytics_startMediaByName(sim.handle, "promo", 60));
    QVERIFY(!Analytics_startMediaByName(sim.handle, "bad", 0));
    QVERIFY(Analytics_stopMediaByName(sim.handle, "promo"));
    QVERIFY(!Analytics_stopMediaByName(sim.handle, "promo"));
    QTest::qWait(1100);
    int opened = 0, w = 0, h = 0, faces = 0;
    Analytics_getStatus(sim.handle, &opened, &w, &h, &faces); // notices the end of "intro"

    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.seek(before));
    const QString text = QString::fromUtf8(log.readAll());
    const QStringList expected{QStringLiteral("Media started: intro for 1 s; playing: intro"),
                               QStringLiteral("Media started: promo for 60 s; playing: intro, promo"),
                               QStringLiteral("Refused to start media 'bad' for 0 s"),
                               QStringLiteral("Media stopped: promo; playing: intro"),
                               QStringLiteral("Media not playing: promo"),
                               QStringLiteral("Media finished: intro")};
    int at = 0;
    for (const QString &line : expected) {
        const int found = text.indexOf(line, at);
        QVERIFY2(found >= 0, qPrintable(line + QStringLiteral(" missing in\n") + text));
        at = found;
    }
}

void TestLibAnalytics::streamLoginStaysOutOfTheLog_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logged");
    QTest::newRow("user and password") << QStringLiteral("rtsp://admin:s3cret@10.0.0.5:554/live")
                                       << QStringLiteral("rtsp://admin:***@10.0.0.5:554/live");
    QTest::newRow("colon in password") << QStringLiteral("http://u:pa:ss@cam?x=1")
                                       << QStringLiteral("http://u:***@cam?x=1");
    QTest::newRow("user only") << QStringLiteral("rtsp://admin@cam:554/live")
                               << QStringLiteral("rtsp://admin@cam:554/live");
    QTest::newRow("at sign in path") << QStringLiteral("rtsp://cam:554/a:b@c")
                                     << QStringLiteral("rtsp://cam:554/a:b@c");
}

void TestLibAnalytics::streamLoginStaysOutOfTheLog()
{
    QFETCH(QString, url);
    QFETCH(QString, logged);
    QFile log(QStringLiteral("analytics.log"));
    const qint64 before = log.exists() ? log.size() : 0;
    {
        // The stream is tried (and fails) on the library's thread while the handle lives.
        Started stream(url.toUtf8().constData());
        QVERIFY(stream.handle);
        QTest::qWait(200);
    }

    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.seek(before));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY2(text.contains(QStringLiteral("Stream ") + logged + QLatin1Char('\n')), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("s3cret")) && !text.contains(QStringLiteral("pa:ss")), qPrintable(text));
}

void TestLibAnalytics::linkDeliversOnTheLibraryThread()
{
    LinkLog log;
    Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                         m_server->serverPort());
    QTRY_COMPARE(log.connects(), 1);
    QTRY_COMPARE(m_peers.size(), 1);
    QVERIFY(log.callbackThread != std::this_thread::get_id());
    QCOMPARE(Analytics_getConnectionStatus(), 1);

    const char hello[] = "{\"hello\":1}";
    QVERIFY(Analytics_send_v2(hello, int(std::strlen(hello))));
    QTRY_COMPARE(m_received, QStringList{QString::fromUtf8(hello)});
    m_peers.first()->sendTextMessage(QStringLiteral("{\"answer\":\"\u00e9\"}"));
    QTRY_COMPARE(log.messageCount(), size_t(1));
    QCOMPARE(log.messages.front(), std::string("{\"answer\":\"\xc3\xa9\"}"));

    Analytics_close();
    QCOMPARE(Analytics_getConnectionStatus(), 0);
    QTRY_COMPARE(m_peers.first()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(m_peers.first()->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    // The host closed it: no callback for that link.
    QTest::qWait(50);
    QCOMPARE(log.disconnects(), 0);
    QVERIFY(!Analytics_send_v2(hello, int(std::strlen(hello))));
}

void TestLibAnalytics::linkSurvivesConnectCloseCycles()
{
    LinkLog log;
    for (int i = 1; i <= 4; ++i) {
        Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                             m_server->serverPort());
        QTRY_COMPARE(log.connects(), i);
        Analytics_close();
    }
    // A connect straight after another replaces it without a callback for the first.
    Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                         m_server->serverPort());
    Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                         m_server->serverPort());
    QTRY_COMPARE(log.connects(), 5);
    const char ping[] = "ping";
    QVERIFY(Analytics_send_v2(ping, 4));
    QTRY_VERIFY(m_received.contains(QStringLiteral("ping")));
    QCOMPARE(log.disconnects(), 0);
    // The library can be released (closing the link properly) and used again.
    Analytics_utilize();
    QTRY_COMPARE(m_peers.last()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(m_peers.last()->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    QCOMPARE(Analytics_getConnectionStatus(), 0);
    Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                         m_server->serverPort());
    QTRY_COMPARE(log.connects(), 6);
}

void TestLibAnalytics::serverCloseEndsInOneCallback()
{
    LinkLog log;
    Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                         m_server->serverPort());
    QTRY_COMPARE(m_peers.size(), 1);
    QTRY_COMPARE(log.connects(), 1);
    m_peers.first()->close(QWebSocketProtocol::CloseCode(4000), QStringLiteral("bye"));
    QTRY_COMPARE(log.disconnects(), 1);
    QCOMPARE(log.code, 4000);
    QCOMPARE(log.reason, std::string("bye"));
    QVERIFY(log.callbackThread != std::this_thread::get_id());
    QCOMPARE(Analytics_getConnectionStatus(), 0);
    QTest::qWait(50);
    QCOMPARE(log.disconnects(), 1);
}

void TestLibAnalytics::droppedLinkIsReported()
{
    qputenv("ANALYTICS_DROP_AFTER_MS", "30");
    LinkLog log;
    Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                         m_server->serverPort());
    QTRY_COMPARE(log.disconnects(), 1);
    QCOMPARE(log.connects(), 1);
    QCOMPARE(log.code, 1006);
    QVERIFY(!log.reason.empty());
    Analytics_close(); // after a loss: harmless, and no second callback
    QTest::qWait(50);
    QCOMPARE(log.disconnects(), 1);
}

void TestLibAnalytics::knobsDelayAndHang()
{
    QElapsedTimer clock;
    qputenv("ANALYTICS_START_DELAY_MS", "100");
    clock.start();
    Started sim("sim://persons=1");
    QVERIFY(clock.elapsed() >= 100);
    QVERIFY(sim.handle);
    qunsetenv("ANALYTICS_START_DELAY_MS");

    qputenv("ANALYTICS_HANG", "Analytics_getImage,Analytics_getPersons:100");
    clock.restart();
    QCOMPARE(sim.persons().size(), size_t(9));
    QVERIFY(clock.elapsed() >= 100);
    // A hang without a time ends when the library is released.
    std::thread stuck([&sim] {
        std::vector<unsigned char> frame(640 * 480 * 3);
        Analytics_getImage(sim.handle, 480, 640, 1, frame.data());
    });
    QTest::qWait(50);
    Analytics_utilize();
    stuck.join();
    qunsetenv("ANALYTICS_HANG");

    qputenv("ANALYTICS_CONNECT_DELAY_MS", "150");
    LinkLog log;
    clock.restart();
    Analytics_connect_v2(&log, &LinkLog::onConnected, &LinkLog::onDisconnected, &LinkLog::onMessage, "127.0.0.1",
                         m_server->serverPort());
    QTRY_COMPARE(log.connects(), 1);
    QVERIFY(clock.elapsed() >= 150);
}

QTEST_GUILESS_MAIN(TestLibAnalytics)
#include "tst_libanalytics.moc"
