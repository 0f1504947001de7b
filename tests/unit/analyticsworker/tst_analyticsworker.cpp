/*
 * Tests the Analytics worker end to end against a simulated camera scene or a solid-colour
 * binding. A client of the image channel, a local socket, receives JPEG frames, each prefixed with
 * a big-endian length; a length of 0 means an empty frame. Other tests cover the started, camera
 * status, camera health, persons, screenshot and library signals, the JPEG encoder, endpoint
 * permissions and the order of teardown. Each test builds a worker through makeWorker, or straight
 * into m_worker. cleanup destroys that worker before the next test, and init clears the
 * environment switches that make the library fail or hang. Some tests need extra setup: the hang
 * test runs the worker in its own thread through WorkerThread, and the stale-endpoint test forks a
 * child process.
 */
#include "modules/analyticsworker/analytics.h"

#include "common/constants.h"
#include "common/paths.h"
#include "logcapture.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/faceblur.h"
#include "modules/analyticsworker/jpegencoder.h"
#include "modules/metrics/metrics.h"
#include "otheruser.h"
#include "platform/platform.h"
#include "solidcolourbinding.h"
#include "testenv.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A short camera-check period, so tests see several checks well within their timeouts.
constexpr int ShortCameraCheckMs = 20;
// A short pong period, so that gaps in pongs during a blocked call are measurable in about a
// second.
constexpr int ShortPongMs = 50;
// A stepped scene at 320x240, so the frame-size checks compare against 320x240. As the
// cameraHealth data explains, a stepped scene only moves when persons are requested.
const QString SimScene = QStringLiteral("sim://persons=3&seed=7&step=1000&size=320x240");

// An IP-camera configuration for the given stream URL, with a fixed analytics id and key.
AnalyticsParameters simParameters(const QString &url = SimScene)
{
    AnalyticsParameters params;
    params.config.cameraType = AnalyticsConfig::IpCamera;
    params.config.streamUrl = url;
    params.analyticsId = 42;
    params.analyticsKey = QStringLiteral("key");
    return params;
}

// Starts the scene and waits for the first camera check, which tells the binding the frame size.
void startScene(Analytics *worker, const QString &url = SimScene)
{
    // The spy is created before start, so a camera status emitted during start itself is still
    // counted.
    QSignalSpy cameraStatus(worker, &Analytics::cameraStatusResponse);
    worker->start(simParameters(url));
    QTRY_VERIFY(cameraStatus.count() > 0);
}

// Moves the worker into a thread of its own for the guard's lifetime, and back before the thread ends.
class WorkerThread
{
public:
    // After the move and start, the worker's queued slots and timers run in m_thread.
    explicit WorkerThread(Analytics *worker) : m_worker(worker)
    {
        m_thread.setObjectName(QStringLiteral("AnalyticsThread"));
        worker->moveToThread(&m_thread);
        m_thread.start();
    }
    // The move back is run inside the worker's thread, because an object can only be moved from
    // the thread it lives in. The blocking connection waits for that move before quitting, so the
    // thread never stops with the move still pending.
    ~WorkerThread()
    {
        QThread *home = QCoreApplication::instance()->thread();
        Analytics *worker = m_worker;
        QMetaObject::invokeMethod(
            worker, [worker, home] { worker->moveToThread(home); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        // Moving re-registers the worker's timers through a queued call; run it before the worker goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    // Not copyable, since it owns the QThread.
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

private:
    Analytics *m_worker;
    QThread m_thread;
};

// Reads whole frames of the image channel: a big-endian length, then that many JPEG bytes.
class FrameReader
{
public:
    // The socket is borrowed, not owned, and must outlive the reader.
    explicit FrameReader(QLocalSocket *socket) : m_socket(socket) {}

    // Collects what arrives within the time; returns the frames complete by then.
    QList<QByteArray> read(int waitMs)
    {
        // Spins the event loop for the whole wait even if frames arrive early. Callers use it to
        // check that no further frame came.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < waitMs)
            QTest::qWait(5);
        return take();
    }
    // Waits until `count` frames have come in total, or the time ran out.
    QList<QByteArray> waitFor(int count, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        // Polls every 5 ms and returns all frames so far. On timeout this can be fewer than count,
        // which the callers' size comparisons catch.
        while (m_frames.size() < count && timer.elapsed() < timeoutMs) {
            QTest::qWait(5);
            take();
        }
        return m_frames;
    }

private:
    // Appends every unread byte, then cuts off each complete frame. A partial frame stays in
    // m_buffer for the next call. Example: 104 bytes holding a length of 100 and its body, then
    // 4+30 bytes of a frame of length 200, yields one frame and keeps 34 bytes.
    QList<QByteArray> take()
    {
        m_buffer += m_socket->readAll();
        while (m_buffer.size() >= 4) {
            // QDataStream reads big-endian by default, so the first four bytes give the length. A
            // new stream is made on each pass because the buffer shrinks.
            QDataStream stream(m_buffer);
            qint32 length = 0;
            stream >> length;
            if (m_buffer.size() < 4 + length)
                break;
            m_frames.append(m_buffer.mid(4, length));
            m_buffer.remove(0, 4 + length);
        }
        // Returns every frame collected since construction, not only new ones, because m_frames is
        // never cleared.
        return m_frames;
    }

    QLocalSocket *m_socket;
    QByteArray m_buffer;
    QList<QByteArray> m_frames;
};
} // namespace

class TestAnalyticsWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void silentClientGetsOneFrame();
    void burstOfBytesIsOneRequest();
    void stoppedAnalyticsAnswersEmptyFrames();
    void secondClientDropsFirst();
    void clientThatNeverReadsIsDropped();
    void pacedPreviewSendsOnlyNewPictures();
    void stoppedWorkerReportsNotStarted();
    void failedStartLeavesCameraCheckOff();
    void startRunsCameraCheck();
    void restart();
    void cameraHealth_data();
    void cameraHealth();
    void stallIsSeenSoonAfterTheLimit();
    void personsBeforeStart();
    void personsCarryFloatBits();
    void screenshotSwapsRedAndBlue();
    void screenshotHidesTheFacesOfItsOwnFrame();
    void facesTooSmallToFindAreTooSmallToRecognise();
    void encoderColoursAndBuffer_data();
    void encoderColoursAndBuffer();
    void libraryLoadAndUnload();
    void missingSymbolReportsLoadingError();
    void hangingLibraryStopsPongs();
    void staleEndpointIsRemoved();
    void otherUsersCannotConnect();
    void destructionReleasesInOrder();

private:
    // With no library given, the worker uses m_library; the camera-check period defaults to the
    // short one.
    Analytics *makeWorker(QSharedPointer<AnalyticsLibrary> library = {}, int cameraCheckMs = ShortCameraCheckMs);
    QSharedPointer<AnalyticsLibrary> openLibrary(const QString &dir = QString());

    // Opened once in initTestCase and shared by every worker that is not given its own.
    QSharedPointer<AnalyticsLibrary> m_library;
    // Owns the current test's worker; cleanup resets it, so no worker outlives its test.
    QScopedPointer<Analytics> m_worker;
};

void TestAnalyticsWorker::initTestCase()
{
    // Registered so these types can travel through queued signals and be read back from
    // QSignalSpy's variants.
    qRegisterMetaType<AnalyticsParameters>("AnalyticsParameters");
    qRegisterMetaType<std::vector<PersonInfo>>("std::vector<PersonInfo>");
    qRegisterMetaType<CameraHealth>("CameraHealth");
    // Fails early with a clear message instead of letting every test fail on a missing library.
    QVERIFY2(QFileInfo::exists(TestEnv::libDir() + QLatin1Char('/') + Platform::libraryFileName()),
             "the analytics library is not built");
    m_library = openLibrary();
    QVERIFY(m_library->isLoaded());
}

void TestAnalyticsWorker::init()
{
    // A test that set these switches and failed halfway would otherwise leave them on for the next
    // test.
    qunsetenv("ANALYTICS_FAIL_START");
    qunsetenv("ANALYTICS_HANG");
}

void TestAnalyticsWorker::cleanup() { m_worker.reset(); }

QSharedPointer<AnalyticsLibrary> TestAnalyticsWorker::openLibrary(const QString &dir)
{
    // An empty folder means the default library folder.
    return QSharedPointer<AnalyticsLibrary>::create(dir.isEmpty() ? TestEnv::libDir() : dir,
                                                    Platform::libraryFileName(), QString());
}

namespace {
// Opens a connection to the worker's image channel.
bool connectImageClient(QLocalSocket &socket)
{
    // The same name the worker listens on, built by Paths from the image server's constant.
    socket.connectToServer(Paths::localServerName(Constants::imageServerName));
    return socket.waitForConnected(2000);
}
} // namespace

Analytics *TestAnalyticsWorker::makeWorker(QSharedPointer<AnalyticsLibrary> library, int cameraCheckMs)
{
    // Address, port, paths and flags are fixed. Only the camera-check period and the library vary
    // between tests.
    m_worker.reset(new Analytics(QStringLiteral("127.0.0.1"), 20002, Paths::dataDir(), Paths::tempDir(), true, 14,
                                 cameraCheckMs, ShortPongMs, library ? library : m_library));
    // A freshly built worker has no library loaded (see libraryLoadAndUnload); loading here lets
    // tests start analytics at once.
    m_worker->loadLibrary(QString());
    // The channel's protocol is tested unpaced: each request answered at once, repeated picture or not.
    m_worker->setPreviewIntervalMs(0);
    return m_worker.data();
}

void TestAnalyticsWorker::silentClientGetsOneFrame()
{
    Analytics *worker = makeWorker();
    startScene(worker);
    QLocalSocket client;
    QVERIFY(connectImageClient(client));
    FrameReader reader(&client);

    // A client that connects gets its first frame without sending anything, and 300 ms of silence
    // bring no second.
    QCOMPARE(reader.waitFor(1).size(), 1);
    const QList<QByteArray> frames = reader.read(300);
    QCOMPARE(frames.size(), 1);
    // The frame decodes as JPEG at the scene's 320x240.
    const QImage image = QImage::fromData(frames.first(), "JPEG");
    QCOMPARE(image.size(), QSize(320, 240));
}

void TestAnalyticsWorker::burstOfBytesIsOneRequest()
{
    Analytics *worker = makeWorker();
    startScene(worker);
    QLocalSocket client;
    QVERIFY(connectImageClient(client));
    FrameReader reader(&client);
    QCOMPARE(reader.waitFor(1).size(), 1);

    // Ten bytes that arrive together count as one request, so exactly one more frame follows.
    client.write(QByteArray(10, 'r'));
    client.flush();
    QCOMPARE(reader.waitFor(2).size(), 2);
    QCOMPARE(reader.read(300).size(), 2);

    // Requests one after the other are each answered.
    for (int i = 0; i < 3; ++i) {
        // Each single-byte request raises the total by one: 3, then 4, then 5.
        client.write("r");
        client.flush();
        QCOMPARE(reader.waitFor(3 + i).size(), 3 + i);
    }
}

void TestAnalyticsWorker::stoppedAnalyticsAnswersEmptyFrames()
{
    // The worker is never started, so there is no picture to send.
    makeWorker();
    const LogCapture log;
    QLocalSocket client;
    QVERIFY(connectImageClient(client));
    // Four zero bytes are a length of 0: an empty frame, both on connect and for each request.
    QTRY_COMPARE(client.bytesAvailable(), qint64(4));
    QCOMPARE(client.readAll(), QByteArray(4, '\0'));

    for (int i = 0; i < 2; ++i) {
        client.write("r");
        client.flush();
        QTRY_COMPARE(client.bytesAvailable(), qint64(4));
        QCOMPARE(client.readAll(), QByteArray(4, '\0'));
    }
    // One error for each empty answer: the one on connect plus two requests make 3.
    QCOMPARE(log.count('E', QStringLiteral("Could not get image, because analytics is not created")), 3);
}

void TestAnalyticsWorker::secondClientDropsFirst()
{
    Analytics *worker = makeWorker();
    startScene(worker);
    QLocalSocket first;
    QVERIFY(connectImageClient(first));
    // The first client has had its frame before the second one connects.
    QTRY_VERIFY(first.bytesAvailable() > 0);

    QLocalSocket second;
    QVERIFY(connectImageClient(second));
    FrameReader reader(&second);
    QCOMPARE(reader.waitFor(1).size(), 1);
    // Connecting the second client disconnects the first; only one client is served at a time.
    QTRY_COMPARE(first.state(), QLocalSocket::UnconnectedState);

    second.write("r");
    second.flush();
    QCOMPARE(reader.waitFor(2).size(), 2);
}

void TestAnalyticsWorker::clientThatNeverReadsIsDropped()
{
    Analytics *worker = makeWorker();
    // A 64 KiB cap on unsent bytes, so a client that does not read reaches it quickly.
    worker->setMaxUnsentPreviewBytes(64 * 1024);
    startScene(worker);
    const LogCapture log;
    QLocalSocket client;
    QVERIFY(connectImageClient(client));
    // A one-byte read buffer leaves the frames unread in the socket, so the answers back up toward
    // the worker.
    client.setReadBufferSize(1);

    // Each request is a separate arrival; the answers pile up because nothing is read.
    for (int i = 0; i < 2000 && client.state() == QLocalSocket::ConnectedState; ++i) {
        client.write("r");
        client.flush();
        QTest::qWait(1);
    }
    QCOMPARE(client.state(), QLocalSocket::UnconnectedState);
    // The drop is logged once, not once per request.
    QCOMPARE(log.count('E', QStringLiteral("Image client does not read its frames")), 1);
}

void TestAnalyticsWorker::pacedPreviewSendsOnlyNewPictures()
{
    Analytics *worker = makeWorker();
    // Repeats far apart, so that none falls into the test.
    worker->setPreviewIntervalMs(Analytics::PreviewIntervalMs, 60000);
    startScene(worker);
    QLocalSocket client;
    QVERIFY(connectImageClient(client));
    FrameReader reader(&client);
    QCOMPARE(reader.waitFor(1).size(), 1);

    // The stepped scene stands still: however often asked, the picture the client has is not sent again.
    for (int i = 0; i < 5; ++i) {
        client.write("r");
        client.flush();
        QTest::qWait(20);
    }
    // Still only the first frame after five requests.
    QCOMPARE(reader.read(200).size(), 1);

    // The scene moves on: the waiting request gets the new picture, and only that one.
    worker->getPersons();
    const QList<QByteArray> frames = reader.waitFor(2);
    QCOMPARE(frames.size(), 2);
    // The second frame differs from the first, so it is the new picture and not a repeat.
    QVERIFY(frames.at(1) != frames.at(0));
    // Nothing more follows in the next 200 ms.
    QCOMPARE(reader.read(200).size(), 2);
}

void TestAnalyticsWorker::stoppedWorkerReportsNotStarted()
{
    Analytics *worker = makeWorker();
    QSignalSpy started(worker, &Analytics::started);
    // Stop on a worker that was never started still reports started(false), exactly once.
    worker->stop();
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.first().first().toBool(), false);
}

void TestAnalyticsWorker::failedStartLeavesCameraCheckOff()
{
    Analytics *worker = makeWorker();
    QSignalSpy started(worker, &Analytics::started);
    QSignalSpy cameraStatus(worker, &Analytics::cameraStatusResponse);
    // Set after the library was loaded in makeWorker and just before start, so that only start
    // fails.
    qputenv("ANALYTICS_FAIL_START", "1");
    const LogCapture log;
    worker->start(simParameters());
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.first().first().toBool(), false);
    QCOMPARE(log.count('E', QStringLiteral("Could not start analytics")), 1);
    // Five check periods pass without a camera status, so the check timer was never started.
    QTest::qWait(ShortCameraCheckMs * 5);
    QCOMPARE(cameraStatus.count(), 0);
}

void TestAnalyticsWorker::startRunsCameraCheck()
{
    Analytics *worker = makeWorker();
    QSignalSpy started(worker, &Analytics::started);
    QSignalSpy cameraStatus(worker, &Analytics::cameraStatusResponse);
    // A scene whose camera never opens: start still succeeds, but the first camera status is
    // false.
    worker->start(simParameters(QStringLiteral("sim://open=0")));
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.first().first().toBool(), true);
    // At least two statuses show that the check repeats and does not run once only.
    QTRY_VERIFY(cameraStatus.count() >= 2);
    QCOMPARE(cameraStatus.first().first().toBool(), false);

    worker->stop();
    QCOMPARE(started.last().first().toBool(), false);
    const int seen = cameraStatus.count();
    // After stop, no further status arrives over five check periods.
    QTest::qWait(ShortCameraCheckMs * 5);
    QCOMPARE(cameraStatus.count(), seen);

    // Starting again turns the check back on, now with an open camera.
    worker->start(simParameters());
    QTRY_VERIFY(cameraStatus.count() > seen);
    QCOMPARE(cameraStatus.last().first().toBool(), true);
}

void TestAnalyticsWorker::restart()
{
    Analytics *worker = makeWorker();
    QSignalSpy started(worker, &Analytics::started);
    AnalyticsConfig config = simParameters().config;
    // Restart on a worker that was never started reports false; it does not start.
    worker->restart(config);
    QCOMPARE(started.takeFirst().first().toBool(), false);

    worker->start(simParameters());
    QCOMPARE(started.takeFirst().first().toBool(), true);
    config.streamUrl = QStringLiteral("sim://persons=1&size=640x360");
    // Restart on a running worker reports true and switches to the new stream.
    worker->restart(config);
    QCOMPARE(started.takeFirst().first().toBool(), true);
    QSignalSpy persons(worker, &Analytics::getPersonsResponse);
    // The comma operator asks for persons on each retry, then checks that the latest answer
    // carries the new 640x360 size.
    QTRY_VERIFY_WITH_TIMEOUT((worker->getPersons(), persons.last().at(1).toSize() == QSize(640, 360)), 2000);
}

void TestAnalyticsWorker::cameraHealth_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("state");
    // Scenes that follow the wall clock give 25 pictures a second; a stepped one moves only when asked for
    // persons, and nobody asks here.
    QTest::newRow("people walking") << QStringLiteral("sim://persons=3&seed=7") << QStringLiteral("ok");
    QTest::newRow("empty room, nothing moves") << QStringLiteral("sim://persons=0") << QStringLiteral("unchanged");
    QTest::newRow("no new frames") << QStringLiteral("sim://persons=3&step=40") << QStringLiteral("no-frames");
    QTest::newRow("never opens") << QStringLiteral("sim://open=0") << QStringLiteral("absent");
    QTest::newRow("lost") << QStringLiteral("sim://persons=3&lost=300") << QStringLiteral("absent");
}

void TestAnalyticsWorker::cameraHealth()
{
    QFETCH(QString, url);
    QFETCH(QString, state);
    Analytics *worker = makeWorker();
    CameraWatchSettings settings;
    // Limits shortened to fractions of a second, so each state settles within the test's timeouts.
    settings.noFramesMs = 200;
    settings.unchangedMs = 400;
    settings.rateWindowMs = 500;
    worker->setCameraWatch(settings, 50);
    QSignalSpy health(worker, &Analytics::cameraHealthResponse);
    // The health from the most recent cameraHealthResponse.
    const auto last = [&health] { return health.last().first().value<CameraHealth>(); };
    worker->start(simParameters(url));
    // Waits up to 5 s for the row's state name.
    QTRY_VERIFY_WITH_TIMEOUT(!health.isEmpty() && CameraHealth::stateName(last().state) == state, 5000);
    // An absent camera has no frame rate to check.
    if (state != QLatin1String("absent")) {
        // Measured from the library's frame count once a window has passed.
        QTRY_VERIFY(last().fps >= 0);
        // The scenes that follow the wall clock give 25 pictures a second, so the rate must fall
        // between 20 and 30. The no-frames row is exempt.
        QTRY_VERIFY_WITH_TIMEOUT((last().fps > 20 && last().fps < 30) || state == QLatin1String("no-frames"), 2000);
    }
    // The metrics text must hold a line for the current state with value 1. On failure, the whole
    // rendering is printed.
    QVERIFY2(Metrics::render().contains("\nkestrelon_camera_state{state=\"" + state.toUtf8() + "\"} 1\n"),
             Metrics::render().constData());

    worker->stop();
    // Stopping makes the health absent, whatever it was before.
    QCOMPARE(CameraHealth::stateName(last().state), QStringLiteral("absent"));
}

void TestAnalyticsWorker::personsBeforeStart()
{
    Analytics *worker = makeWorker();
    QSignalSpy persons(worker, &Analytics::getPersonsResponse);
    worker->getPersons();
    // Answered at once, before any start: an empty list and a 640x480 size.
    QCOMPARE(persons.count(), 1);
    QVERIFY(persons.first().at(0).value<std::vector<PersonInfo>>().empty());
    QCOMPARE(persons.first().at(1).toSize(), QSize(640, 480));
}

void TestAnalyticsWorker::personsCarryFloatBits()
{
    Analytics *worker = makeWorker();
    startScene(worker);
    QSignalSpy persons(worker, &Analytics::getPersonsResponse);
    // Asks again on each retry until the scene lists someone.
    QTRY_VERIFY_WITH_TIMEOUT((worker->getPersons(), !persons.last().at(0).value<std::vector<PersonInfo>>().empty()),
                             3000);
    QCOMPARE(persons.last().at(1).toSize(), QSize(320, 240));
    // Converted instead of reinterpreted, the bit patterns of fractions would read as huge numbers.
    for (const PersonInfo &person : persons.last().at(0).value<std::vector<PersonInfo>>()) {
        // Size, x and y are fractions of the picture; size is above 0 and at most 1.
        QVERIFY2(person.size > 0.0F && person.size <= 1.0F, qPrintable(QString::number(double(person.size))));
        QVERIFY(person.x >= 0.0F && person.x <= 1.0F);
        QVERIFY(person.y >= 0.0F && person.y <= 1.0F);
        // A person with id 0 must still have a non-negative duration.
        QVERIFY(person.id != 0 || person.duration >= 0);
        // The age must lie between 0 and 3.
        QVERIFY(person.age >= 0 && person.age <= 3);
    }
}

void TestAnalyticsWorker::screenshotSwapsRedAndBlue()
{
    Analytics *worker = makeWorker();
    QSignalSpy screenshots(worker, &Analytics::imageBufferResponse);
    QSignalSpy refused(worker, &Analytics::imageBufferRefused);
    // Nothing analysed yet, so nothing tells where faces would be: no picture leaves.
    worker->getImageBuffer(true);
    // The refusal carries NoAnalysedPictureText, and no screenshot is sent.
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.takeFirst().first().toString(), Analytics::NoAnalysedPictureText);
    QCOMPARE(screenshots.count(), 0);

    // An empty room, so the pixel at (10,10) is wall.
    startScene(worker, QStringLiteral("sim://persons=0&size=320x240"));
    worker->getImageBuffer(false);
    // The screenshot comes as a base64 string of JPEG bytes.
    const QImage screenshot =
        QImage::fromData(QByteArray::fromBase64(screenshots.takeFirst().first().toString().toLatin1()), "JPEG");
    QCOMPARE(screenshot.size(), QSize(320, 240));

    QLocalSocket client;
    QVERIFY(connectImageClient(client));
    FrameReader reader(&client);
    // value(0) gives an empty array if no frame came; that decodes to a null image, which fails
    // the size check.
    const QImage preview = QImage::fromData(reader.waitFor(1).value(0), "JPEG");
    QCOMPARE(preview.size(), QSize(320, 240));

    // The preview carries the library's blue-first pixels unchanged; the screenshot true colours.
    const QColor raw = preview.pixelColor(10, 10);
    const QColor shown = screenshot.pixelColor(10, 10);
    // Red and blue must differ enough for a swap to be told apart from JPEG loss.
    QVERIFY2(qAbs(raw.red() - raw.blue()) > 20, "the test needs a wall colour with distinct red and blue");
    // Within 8 levels of JPEG loss, the screenshot's red is the preview's blue and the reverse,
    // while green is unchanged.
    QVERIFY(qAbs(shown.red() - raw.blue()) <= 8);
    QVERIFY(qAbs(shown.blue() - raw.red()) <= 8);
    QVERIFY(qAbs(shown.green() - raw.green()) <= 8);
}

void TestAnalyticsWorker::screenshotHidesTheFacesOfItsOwnFrame()
{
    // A fine checkerboard: any blurring turns it into flat grey, untouched parts keep their contrast. Small
    // enough that the picture goes out at its own size.
    const QSize size(160, 120);
    auto binding = QSharedPointer<SolidColourBinding>::create(size, QColor(Qt::white));
    binding->setColour(Qt::white, 2);
    // Built on the binding instead of a loaded library, so the test chooses the picture and the
    // faces the worker gets.
    m_worker.reset(new Analytics(binding, ShortCameraCheckMs, ShortPongMs));
    Analytics *worker = m_worker.data();
    QSignalSpy screenshots(worker, &Analytics::imageBufferResponse);
    QSignalSpy refused(worker, &Analytics::imageBufferRefused);
    // Grey difference between a pixel and the one two pixels to its right.
    const auto contrastAt = [](const QImage &image, QPoint at) {
        return qAbs(qGray(image.pixel(at)) - qGray(image.pixel(at + QPoint(2, 0))));
    };
    ScreenshotDetails details;
    // Takes the oldest screenshot answer, stores its details and decodes its base64 JPEG.
    const auto takeScreenshot = [&](bool blur) {
        worker->getImageBuffer(blur);
        const QVariantList answer = screenshots.takeFirst();
        details = answer.at(1).value<ScreenshotDetails>();
        return QImage::fromData(QByteArray::fromBase64(answer.first().toString().toLatin1()), "JPEG");
    };

    // A library that cannot say where faces are gets no screenshot out while blurring is on.
    worker->getImageBuffer(true);
    // The binding reports no faces yet, so a blurred screenshot is refused with CannotBlurText.
    QCOMPARE(refused.takeFirst().first().toString(), Analytics::CannotBlurText);
    QCOMPARE(screenshots.count(), 0);

    PersonInfo face;
    face.size = 0.25F; // 30 px of 120
    face.x = 0.5F;
    face.y = 0.5F;
    binding->setFaces({face});
    // Started without blurring, turned on since: the flag comes with each request.
    AnalyticsParameters unblurred;
    unblurred.config.blurFaces = false;
    worker->start(unblurred);
    const QImage blurred = takeScreenshot(true);
    // The details give the 160x120 size and the blur flag of this request, and report the picture
    // as not scaled.
    QCOMPARE(details, (ScreenshotDetails{160, 120, 1, true, false}));
    // Points inside the face's pixel rectangle, kept clear of its edges, must be flat. A point far
    // away and one just outside the rectangle keep full contrast.
    const QRect region = FaceBlur::region(face, size);
    for (const QPoint at : {region.center(), region.topLeft() + QPoint(3, 3), region.bottomRight() - QPoint(5, 3)})
        QVERIFY2(contrastAt(blurred, at) < 40, qPrintable(QStringLiteral("(%1,%2)").arg(at.x()).arg(at.y())));
    QVERIFY(contrastAt(blurred, {10, 10}) > 150);
    QVERIFY(contrastAt(blurred, region.topLeft() - QPoint(4, 4)) > 150);

    // The same frame without blurring keeps the checkerboard at the face's centre.
    const QImage plain = takeScreenshot(false);
    QCOMPARE(details, (ScreenshotDetails{160, 120, 1, false, false}));
    QVERIFY(contrastAt(plain, region.center()) > 150);

    // A face the library lists but that cannot be hidden keeps the picture on the device.
    PersonInfo outside = face;
    // An x of 3.0 is three picture widths across, outside the picture.
    outside.x = 3.0F;
    binding->setFaces({face, outside});
    worker->getImageBuffer(true);
    // Nothing is sent; the refusal is FacesNotHiddenText.
    QCOMPARE(screenshots.count(), 0);
    QCOMPARE(refused.takeFirst().first().toString(), Analytics::FacesNotHiddenText);
}

void TestAnalyticsWorker::stallIsSeenSoonAfterTheLimit()
{
    // The camera check as long as the 3 s no-frames limit: the health does not wait for its ticks.
    Analytics *worker = makeWorker({}, 2950);
    QSignalSpy health(worker, &Analytics::cameraHealthResponse);
    const auto stalled = [&health] {
        return !health.isEmpty() && health.last().first().value<CameraHealth>().state == CameraHealth::State::NoFrames;
    };
    // Started before start, so the measured time includes starting up.
    QElapsedTimer clock;
    clock.start();
    // A stepped scene gives no new frame unless asked for persons, and nobody asks: stalled from the start.
    worker->start(simParameters(QStringLiteral("sim://persons=3&step=40")));
    QTRY_VERIFY_WITH_TIMEOUT(stalled(), 9000);
    // The stall must be reported within one second of the default no-frames limit, not a further
    // check period later.
    QVERIFY2(clock.elapsed() < CameraWatchSettings::DefaultNoFramesMs + 1000,
             qPrintable(QString::number(clock.elapsed())));
}

void TestAnalyticsWorker::facesTooSmallToFindAreTooSmallToRecognise()
{
    // 1280x720 with a face at 8 % of the width, under what the library finds: it lists no face.
    const QSize size(1280, 720);
    auto binding = QSharedPointer<SolidColourBinding>::create(size, QColor(Qt::white));
    binding->setColour(Qt::white, 4);
    // The library lists no face at all.
    binding->setFaces({});
    m_worker.reset(new Analytics(binding, ShortCameraCheckMs, ShortPongMs));
    Analytics *worker = m_worker.data();
    QSignalSpy screenshots(worker, &Analytics::imageBufferResponse);
    // The two flags ask for blurring the faces and for blurring the whole picture.
    const auto take = [&](bool blurFaces, bool blurPicture, ScreenshotDetails &details) {
        worker->getImageBuffer(blurFaces, blurPicture);
        const QVariantList answer = screenshots.takeFirst();
        details = answer.at(1).value<ScreenshotDetails>();
        return QImage::fromData(QByteArray::fromBase64(answer.first().toString().toLatin1()), "JPEG");
    };

    // Blurring faces: the picture goes out so small that such a face is at most 16 px wide, and says so.
    ScreenshotDetails details;
    const QImage scaled = take(true, false, details);
    // Scaled from 1280x720 to 160x90, an eighth in each direction. A face at 8 % of the width is
    // then 0.08 × 160 = 12.8 px.
    QCOMPARE(scaled.size(), QSize(160, 90));
    QCOMPARE(details, (ScreenshotDetails{160, 90, 0, true, true}));
    QVERIFY(0.08 * scaled.width() <= Analytics::UnfoundFacePx);
    // Without blurring it goes out whole.
    QCOMPARE(take(false, false, details).size(), size);
    QVERIFY(!details.scaled);

    // The whole picture blurred: every block is one colour, the checkerboard gone.
    const QImage all = take(false, true, details);
    QCOMPARE(all.size(), size);
    // Rounded up, so blocks of this width cover the full width even when it does not divide
    // evenly.
    const int block = (size.width() + FaceBlur::PictureBlocksAcross - 1) / FaceBlur::PictureBlocksAcross;
    for (int top = 0; top < size.height(); top += block) {
        for (int left = 0; left < size.width(); left += block) {
            int lowest = 255;
            int highest = 0;
            // The inside of the block, clear of the encoder's ringing at its edges.
            for (int y = top + 2; y < qMin(top + block, size.height()) - 2; ++y) {
                for (int x = left + 2; x < qMin(left + block, size.width()) - 2; ++x) {
                    lowest = qMin(lowest, qGray(all.pixel(x, y)));
                    highest = qMax(highest, qGray(all.pixel(x, y)));
                }
            }
            // A grey range under 24 inside a block means the block is one colour.
            QVERIFY2(highest - lowest < 24, qPrintable(QStringLiteral("block at %1,%2").arg(left).arg(top)));
        }
    }
}

void TestAnalyticsWorker::encoderColoursAndBuffer_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("swap");
    QTest::addColumn<QColor>("stored");
    QTest::addColumn<QColor>("expected");
    const QColor colour(200, 90, 20);
    // The same colour with red and blue exchanged.
    const QColor swapped(20, 90, 200);
    QTest::newRow("RGB888 as it is") << int(QImage::Format_RGB888) << false << colour << colour;
    QTest::newRow("RGB888 swapped") << int(QImage::Format_RGB888) << true << colour << swapped;
    QTest::newRow("BGR888 as it is") << int(QImage::Format_BGR888) << false << colour << colour;
    QTest::newRow("BGR888 swapped") << int(QImage::Format_BGR888) << true << colour << swapped;
    // RGB32 is only run with swapping on.
    QTest::newRow("RGB32 through the writer") << int(QImage::Format_RGB32) << true << colour << swapped;
}

void TestAnalyticsWorker::encoderColoursAndBuffer()
{
    QFETCH(int, format);
    QFETCH(bool, swap);
    QFETCH(QColor, stored);
    QFETCH(QColor, expected);
    // Six levels per channel allow for JPEG loss on a flat colour.
    const auto near = [](QColor a, QColor b) {
        return qAbs(a.red() - b.red()) <= 6 && qAbs(a.green() - b.green()) <= 6 && qAbs(a.blue() - b.blue()) <= 6;
    };

    // A flat picture after bytes that must stay, then noise at full quality in the same buffer: far more than
    // the first guess of the buffer's size, so it has to grow while libjpeg writes.
    QImage flat(64, 48, QImage::Format(format));
    flat.fill(stored);
    // Four bytes already in the buffer, which append must keep in front of the JPEG.
    QByteArray out("head");
    QVERIFY(JpegEncoder::append(flat, 80, swap, out));
    QVERIFY(out.startsWith("head"));
    // Skips the four "head" bytes before decoding.
    const QImage decoded = QImage::fromData(out.mid(4), "JPEG");
    QCOMPARE(decoded.size(), flat.size());
    QVERIFY2(near(decoded.pixelColor(32, 24), expected), qPrintable(decoded.pixelColor(32, 24).name()));

    QImage noise(640, 480, QImage::Format(format));
    // A linear congruential generator seeded with 7 fills the channels from high bytes of its
    // state, so the noise is the same on every run.
    quint32 seed = 7;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) {
            seed = seed * 1664525U + 1013904223U;
            noise.setPixel(x, y, qRgb(int(seed >> 24), int(seed >> 16) & 0xff, int(seed >> 8) & 0xff));
        }
    // The buffer is emptied, so this JPEG starts at offset 0.
    out.resize(0);
    QVERIFY(JpegEncoder::append(noise, 100, swap, out));
    // Above 640*480*3/8 + 4096 = 119296 bytes.
    QVERIFY(out.size() > 640 * 480 * 3 / 8 + 4096);
    QCOMPARE(QImage::fromData(out, "JPEG").size(), noise.size());
    // A null image is not encoded and append returns false.
    QVERIFY(!JpegEncoder::append(QImage(), 80, swap, out));
}

void TestAnalyticsWorker::libraryLoadAndUnload()
{
    m_worker.reset(new Analytics(QStringLiteral("127.0.0.1"), 20002, Paths::dataDir(), Paths::tempDir(), true, 14,
                                 ShortCameraCheckMs, ShortPongMs, m_library));
    Analytics *worker = m_worker.data();
    QSignalSpy loaded(worker, &Analytics::libraryLoaded);
    // Constructed without loadLibrary, so nothing is loaded yet.
    QVERIFY(!worker->isLibraryLoaded());
    worker->loadLibrary(QString());
    QCOMPARE(loaded.takeFirst().first().toBool(), true);
    QVERIFY(worker->isLibraryLoaded());

    worker->start(simParameters());
    // Unloading while analytics runs reports libraryLoaded(false); persons asked afterwards come
    // back empty.
    worker->unloadLibrary();
    QCOMPARE(loaded.takeFirst().first().toBool(), false);
    QSignalSpy persons(worker, &Analytics::getPersonsResponse);
    worker->getPersons();
    QVERIFY(persons.first().first().value<std::vector<PersonInfo>>().empty());
}

void TestAnalyticsWorker::missingSymbolReportsLoadingError()
{
    const QString variant = TestEnv::libDir() + QStringLiteral("/variants/no_Analytics_getPersons");
    // Skipped when the variant without Analytics_getPersons has not been built.
    if (!QFileInfo::exists(variant + QLatin1Char('/') + Platform::libraryFileName()))
        QSKIP("library variants are not built (target analytics_variants)");
    m_worker.reset(new Analytics(QStringLiteral("127.0.0.1"), 20002, Paths::dataDir(), Paths::tempDir(), true, 14,
                                 ShortCameraCheckMs, ShortPongMs, openLibrary(variant)));
    QSignalSpy loaded(m_worker.data(), &Analytics::libraryLoaded);
    QSignalSpy loadingError(m_worker.data(), &Analytics::libraryLoadingError);
    m_worker->loadLibrary(QString());
    // A missing symbol gives one loading error with this exact text and no libraryLoaded signal.
    QCOMPARE(loaded.count(), 0);
    QCOMPARE(loadingError.count(), 1);
    QCOMPARE(loadingError.first().first().toString(),
             QStringLiteral("Could not load library, some symbosl was not resolved."));
}

void TestAnalyticsWorker::hangingLibraryStopsPongs()
{
    Analytics *worker = makeWorker();
    // Started while the worker still lives in the test's thread.
    worker->start(simParameters());
    QElapsedTimer clock;
    clock.start();
    // Times taken in the worker's thread, as the pongs are emitted and around the blocking call.
    QMutex mutex;
    QList<qint64> pongs;
    qint64 hangBegan = -1;
    qint64 hangEnded = -1;
    const auto pongCount = [&] {
        QMutexLocker locker(&mutex);
        return pongs.size();
    };
    // A direct connection runs the lambda in the worker's thread at the moment of emission, hence
    // the mutex.
    connect(
        worker, &Analytics::pong, this,
        [&] {
            QMutexLocker locker(&mutex);
            pongs.append(clock.elapsed());
        },
        Qt::DirectConnection);
    // From here to the end of the test, the worker's timers and slots run in their own thread.
    const WorkerThread thread(worker);
    // Pongs are flowing before the hang begins.
    QTRY_VERIFY(pongCount() >= 2);

    constexpr int HangMs = 1000;
    // Names the call to block and for how long, in ms.
    qputenv("ANALYTICS_HANG", QByteArray("Analytics_getPersons:") + QByteArray::number(HangMs));
    // Queued into the worker's thread, so getPersons blocks that thread while the test's thread
    // keeps waiting.
    QMetaObject::invokeMethod(worker, [&] {
        const qint64 began = clock.elapsed();
        worker->getPersons();
        QMutexLocker locker(&mutex);
        hangBegan = began;
        hangEnded = clock.elapsed();
    });
    const auto resumed = [&] {
        QMutexLocker locker(&mutex);
        return hangEnded >= 0 && !pongs.isEmpty() && pongs.last() > hangEnded;
    };
    // Done once the call has ended and a pong has come after it.
    QTRY_VERIFY_WITH_TIMEOUT(resumed(), HangMs + 5000);
    qunsetenv("ANALYTICS_HANG");

    // No pong while the library call blocked the thread; they come back once it returns.
    QMutexLocker locker(&mutex);
    // The call really blocked, allowing 50 ms of slack.
    QVERIFY(hangEnded - hangBegan >= HangMs - 50);
    // No pong may fall strictly inside the call.
    for (qint64 at : qAsConst(pongs))
        QVERIFY2(at <= hangBegan || at >= hangEnded,
                 qPrintable(QStringLiteral("pong at %1 ms during the call from %2 to %3 ms")
                                .arg(at)
                                .arg(hangBegan)
                                .arg(hangEnded)));
}

void TestAnalyticsWorker::staleEndpointIsRemoved()
{
    const QString endpoint = Paths::localServerName(Constants::imageServerName);
    // Removes any endpoint file left from earlier runs, so the child can bind.
    QFile::remove(endpoint);
    int ready[2];
    // The child reports over the pipe whether it is listening.
    QCOMPARE(::pipe(ready), 0);
    // Nothing but plain system calls may run in the forked child.
    const QByteArray path = QFile::encodeName(endpoint);
    const pid_t child = ::fork();
    if (child == 0) {
        // A process that listens on the endpoint and dies without cleaning up.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed, so the copied path keeps a terminating null.
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        const bool ok =
            ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0;
        // Reports success, then waits until it is killed; _exit leaves the process without running
        // cleanup.
        const char answer = ok ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    // Blocks until the child has answered.
    QCOMPARE(::read(ready[0], &answer, 1), ssize_t(1));
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    QCOMPARE(answer, '1');
    // The stale endpoint file is still there when the worker starts.
    QVERIFY(QFileInfo::exists(endpoint));

    // The worker must still listen here: a client connects and gets its empty frame.
    makeWorker();
    QLocalSocket client;
    QVERIFY(connectImageClient(client));
    QTRY_COMPARE(client.bytesAvailable(), qint64(4));
}

void TestAnalyticsWorker::otherUsersCannotConnect()
{
    // Acting as another user needs root.
    if (!OtherUser::available())
        QSKIP("needs root to act as another user");

    // A control endpoint in a folder every user may enter, open to all: the child can connect in general.
    QTemporaryDir openDir(QStringLiteral("/tmp/kestrelon-privacy-XXXXXX"));
    QVERIFY(openDir.isValid());
    // Owner has full access; group and others may read and enter the folder.
    QVERIFY(QFile::setPermissions(openDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                      QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                      QFileDevice::ExeGroup));
    makeWorker();
    QLocalServer control;
    control.setSocketOptions(QLocalServer::WorldAccessOption);
    QVERIFY(control.listen(openDir.path() + QStringLiteral("/kestrelonPrivacyControl")));

    // Returns 0 on success, or the error number: the other user reaches a world-open endpoint.
    QCOMPARE(OtherUser::connectTo(control.fullServerName()), 0);
    // The image channel refuses that user with EACCES.
    QCOMPARE(OtherUser::connectTo(Paths::localServerName(Constants::imageServerName)), EACCES);
    m_worker.reset();
}

void TestAnalyticsWorker::destructionReleasesInOrder()
{
    Analytics *worker = makeWorker();
    // The spy is created after start, so only the started(false) from destruction is counted.
    worker->start(simParameters());
    QSignalSpy started(worker, &Analytics::started);
    const LogCapture log;
    // Destroying the worker reports started(false) once.
    m_worker.reset();
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.first().first().toBool(), false);

    // Each release line carries the source location: "src/modules/analyticsworker/analytics.cpp(<line>)Remove ...".
    const QRegularExpression located(QStringLiteral("analyticsworker/analytics\\.cpp\\(\\d+\\)Remove "));
    const QStringList expected{QStringLiteral("Analytics::~Analytics() { //////////"),
                               QStringLiteral("Remove image client"),
                               QStringLiteral("Remove image server"),
                               QStringLiteral("Remove previewTimer"),
                               QStringLiteral("Remove pongTimer"),
                               QStringLiteral("Remove cameraChekerTimer"),
                               QStringLiteral("Remove Analytics impl"),
                               QStringLiteral("Analytics::~Analytics() } ")};
    const QStringList lines = log.lines();
    int at = 0;
    // Each text must appear on the line where the previous one matched or later; a missing text
    // fails with its own text.
    for (const QString &text : expected) {
        while (at < lines.size() && !lines.at(at).contains(text))
            ++at;
        QVERIFY2(at < lines.size(), qPrintable(text));
        // Release lines must also carry the source location.
        if (text.startsWith(QStringLiteral("Remove ")))
            QVERIFY2(lines.at(at).contains(located), qPrintable(lines.at(at)));
    }
}

QTEST_GUILESS_MAIN(TestAnalyticsWorker)
#include "tst_analyticsworker.moc"
