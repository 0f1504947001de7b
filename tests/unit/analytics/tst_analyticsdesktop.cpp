#include "modules/analytics/analyticsdesktop.h"

#include "analyticslogwatch.h"
#include "common/logger.h"
#include "common/paths.h"
#include "logcapture.h"
#include "testenv.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

namespace {

const QString LibraryFile = QStringLiteral("libanalytics_shared.so");

// Each call loads the file from `directory` into a new shared AnalyticsLibrary object.
QSharedPointer<AnalyticsLibrary> loadLibrary(const QString &directory)
{
    return QSharedPointer<AnalyticsLibrary>::create(directory, LibraryFile, QString());
}

std::unique_ptr<AnalyticsDesktop> makeBinding(QSharedPointer<AnalyticsLibrary> library)
{
    // These identity values reappear as parameter keys in keysReachTheLibrary.
    return std::make_unique<AnalyticsDesktop>(QStringLiteral("127.0.0.1"), 20002, QStringLiteral("/tmp/data"),
                                              QStringLiteral("/tmp/tmp"), true, 14, std::move(library));
}

AnalyticsParameters simParameters(const QString &url)
{
    AnalyticsParameters params;
    params.config.cameraType = AnalyticsConfig::IpCamera;
    params.config.streamUrl = url;
    // A nonzero id, so keysReachTheLibrary can show it reaching the library as 4242.
    params.analyticsId = 4242;
    params.analyticsKey = QStringLiteral("secret");
    return params;
}

// The keys of the last parameter set the library started with, as it logs them: "4=4 15='sim://...'".
QString startedKeys(const AnalyticsLogWatch &log) { return log.last(QStringLiteral("Parameters:")); }

} // namespace

class TestAnalyticsDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadStates();
    void loadFailures_data();
    void loadFailures();
    void runsTheSimulatedScene();
    void secondStartIsRefused();
    void keysReachTheLibrary();
    void faceSizeKeys_data();
    void faceSizeKeys();
    void restartKeepsUsbSizeAndSetsStream();
    void crowdTakesTwoCalls();
    void refusedStartFailsCleanly();
    void callsWithoutHandle();
    void libraryObjectsAreFreedOnce();

private:
    QSharedPointer<AnalyticsLibrary> m_library;
};

void TestAnalyticsDesktop::initTestCase()
{
    // The logger hands the library its log file through the environment; the folder must exist first.
    QVERIFY(QDir().mkpath(Paths::dataPath()));
    // The logger is built after the folder exists and before any library call.
    Logger::instance();
    m_library = loadLibrary(TestEnv::libDir());
    // Every test that uses m_library depends on this load succeeding.
    QVERIFY(m_library->isLoaded());
}

void TestAnalyticsDesktop::loadStates()
{
    auto binding = makeBinding(m_library);
    QVERIFY(!binding->isLibraryLoaded());
    // Succeeds whatever path is passed, because the library object comes with the binding.
    QVERIFY(binding->loadLibrary(QStringLiteral("ignored")));
    QVERIFY(binding->isLibraryLoaded());
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://"))));
    QVERIFY(binding->stop());
    QVERIFY(binding->isLibraryLoaded());
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://"))));
    // unloadLibrary() succeeds, yet isLibraryLoaded() stays true; only the running handle goes
    // away.
    QVERIFY(binding->unloadLibrary());
    QVERIFY(binding->isLibraryLoaded());
    QVERIFY(!binding->isCameraOpened()); // stopped by unloadLibrary
    // Loading again on a running binding stops it first.
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://"))));
    QVERIFY(binding->loadLibrary(QString()));
    QVERIFY(!binding->isCameraOpened());
    QVERIFY(binding->isLibraryLoaded());
}

void TestAnalyticsDesktop::loadFailures_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<int>("resolved");
    QTest::addColumn<QString>("error");
    const QString symbols = QStringLiteral("Could not load library, some symbosl was not resolved.");
    // `resolved` is how many functions the binding had resolved when it gave up. The
    // missing-symbol error has the same text whichever function is missing.
    QTest::newRow("no getPersons") << QStringLiteral("variants/no_Analytics_getPersons") << 12 << symbols;
    QTest::newRow("no getStatus") << QStringLiteral("variants/no_Analytics_getStatus") << 6 << symbols;
    QTest::newRow("unloadable file") << QStringLiteral("missing") << 0 << symbols;
    // Having no library object at all gives its own error, with nothing resolved.
    QTest::newRow("null library") << QString() << 0
                                  << QStringLiteral("Could't load analytics lybrary. Library is null.");
}

void TestAnalyticsDesktop::loadFailures()
{
    QFETCH(QString, directory);
    QFETCH(int, resolved);
    QFETCH(QString, error);
    QSharedPointer<AnalyticsLibrary> library;
    if (!directory.isEmpty())
        library = loadLibrary(TestEnv::libDir() + QLatin1Char('/') + directory);
    auto binding = makeBinding(library);
    LogCapture log;
    QVERIFY(!binding->loadLibrary(QString()));
    QCOMPARE(binding->lastError, error);
    QCOMPARE(binding->resolvedFunctionCount(), resolved);
    QVERIFY(!binding->isLibraryLoaded());
    // The error is logged exactly once, at level E.
    QCOMPARE(log.count('E', error), 1);
    // A half-resolved binding refuses to start instead of calling through a missing function.
    QVERIFY(!binding->start(simParameters(QStringLiteral("sim://"))));
}

void TestAnalyticsDesktop::runsTheSimulatedScene()
{
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://persons=3&seed=7&size=320x240"))));
    QCOMPARE(binding->cameraSize(), QSize(640, 480)); // nothing read yet
    QVERIFY(binding->isCameraOpened());
    QCOMPARE(binding->cameraSize(), QSize(320, 240)); // every status read updates it

    QByteArray *buffer = nullptr;
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    QVERIFY(binding->getImage(buffer, width, height, format));
    QVERIFY(buffer);
    // Three bytes per pixel: 320 * 240 * 3 = 230400.
    QCOMPARE(buffer->size(), 320 * 240 * 3);
    QCOMPARE(QSize(width, height), QSize(320, 240));
    QCOMPARE(format, QImage::Format_RGB888);

    std::vector<int> words;
    QVERIFY(binding->getPersons(words));
    // Nine words per person, so 3 persons give 27.
    QCOMPARE(words.size(), size_t(27));
    QVERIFY(binding->startMedia("intro", 10));
    QVERIFY(binding->stopMedia("intro"));
}

void TestAnalyticsDesktop::secondStartIsRefused()
{
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://persons=2&seed=1"))));
    LogCapture log;
    // A second start on a running binding fails with one warning and leaves the first scene in
    // place.
    QVERIFY(!binding->start(simParameters(QStringLiteral("sim://persons=5&seed=1"))));
    QCOMPARE(log.count('W', QStringLiteral("Analytics::start called but analytics alredy started")), 1);
    // The first handle still runs, with its own scene.
    std::vector<int> words;
    QVERIFY(binding->getPersons(words));
    // The 18 words are the 2 persons of the first scene, not the 5 of the refused one.
    QCOMPARE(words.size(), size_t(18));
}

void TestAnalyticsDesktop::keysReachTheLibrary()
{
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    AnalyticsParameters params = simParameters(QStringLiteral("sim://seed=3"));
    params.config.cameraRotation = 3;
    params.config.allowSendExtraData = true;
    params.config.videoWorkerConfig = QStringLiteral("video_worker_fdatracker_blf_fda.xml");
    AnalyticsLogWatch log;
    QVERIFY(binding->start(params));
    // Only the text after "Parameters:" is compared. The key shows as '***' in place of "secret".
    QCOMPARE(startedKeys(log).section(QStringLiteral("Parameters:"), 1),
             QStringLiteral(" 4=4 5=3 6='/tmp/data' 7=1 8='/tmp/tmp' 9='127.0.0.1' 10=20002 11=14 12=4242 13='***'"
                            " 14=1 15='sim://seed=3' 16=0 17=100 18='video_worker_fdatracker_blf_fda.xml'"));
}

void TestAnalyticsDesktop::faceSizeKeys_data()
{
    QTest::addColumn<float>("size");
    QTest::addColumn<int>("key");
    QTest::newRow("0.257") << 0.257F << 25;
    QTest::newRow("0.999") << 0.999F << 99;
    // 0.29F is stored just below 0.29, so times 100 it falls short of 29 and is cut to 28. The
    // other rows truncate too: 0.257 gives 25 and 0.999 gives 99.
    QTest::newRow("0.29 held as float") << 0.29F << 28;
    QTest::newRow("1.0") << 1.0F << 100;
    // A size beyond the int range ends at INT_MAX instead of overflowing.
    QTest::newRow("huge") << 1e30F << std::numeric_limits<int>::max();
}

void TestAnalyticsDesktop::faceSizeKeys()
{
    QFETCH(float, size);
    QFETCH(int, key);
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    AnalyticsParameters params = simParameters(QStringLiteral("sim://"));
    params.config.minFaceSize = size;
    params.config.maxFaceSize = size;
    AnalyticsLogWatch log;
    QVERIFY(binding->start(params));
    const QString keys = startedKeys(log);
    // The same converted size goes into both keys. The spaces on both sides keep, for example,
    // 16=2 from matching inside 16=25.
    QVERIFY2(keys.contains(QStringLiteral(" 16=%1 17=%1 ").arg(key)), qPrintable(keys));
}

void TestAnalyticsDesktop::restartKeepsUsbSizeAndSetsStream()
{
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    AnalyticsParameters params;
    params.config.cameraType = AnalyticsConfig::UsbCamera;
    // USB camera number 57 at 800x600. cameraSize() reports the configured size before any frame
    // is read.
    params.config.usbCameraConfig = USBCameraConfig(57, 800, 600);
    AnalyticsLogWatch log;
    QVERIFY(binding->start(params));
    QCOMPARE(binding->cameraSize(), QSize(800, 600));
    QVERIFY(!binding->isCameraOpened()); // there is no /dev/video57
    // startedKeys reads the most recent start, which carries the USB camera keys.
    QVERIFY(startedKeys(log).contains(QStringLiteral(" 1=57 2=800 3=600 4=1 ")));

    AnalyticsConfig stream;
    stream.cameraType = AnalyticsConfig::IpCamera;
    stream.streamUrl = QStringLiteral("sim://persons=1&size=320x240");
    QVERIFY(binding->restart(stream));
    // The restart's keys keep the USB camera keys from the start and carry the new stream URL,
    // while the size still reads 800x600.
    QCOMPARE(binding->cameraSize(), QSize(800, 600));
    const QString keys = startedKeys(log);
    QVERIFY2(keys.contains(QStringLiteral(" 1=57 2=800 3=600 4=4 ")), qPrintable(keys));
    QVERIFY2(keys.contains(QStringLiteral(" 15='sim://persons=1&size=320x240' ")), qPrintable(keys));
    // Identity keys keep the values of the start.
    QVERIFY2(keys.contains(QStringLiteral(" 9='127.0.0.1' 10=20002 11=14 12=0 13='***' ")), qPrintable(keys));
    QVERIFY(binding->isCameraOpened());
    // The status read by isCameraOpened() above brings in the stream's own 320x240 size.
    QCOMPARE(binding->cameraSize(), QSize(320, 240));
}

void TestAnalyticsDesktop::crowdTakesTwoCalls()
{
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    // 25 persons at 9 words each need 225 words.
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://persons=25&seed=2&step=10"))));
    AnalyticsLogWatch log;
    std::vector<int> words;
    QVERIFY(binding->getPersons(words));
    QCOMPARE(words.size(), size_t(225));
    const QStringList calls = log.lines().filter(QStringLiteral("Analytics_getPersons:"));
    // The first call offers 90 words, room for 10 persons, so the binding asks again with 225.
    QCOMPARE(calls.size(), 2);
    QVERIFY(calls[0].endsWith(QStringLiteral("capacity 90, persons 25")));
    QVERIFY(calls[1].endsWith(QStringLiteral("capacity 225, persons 25")));
    // Every record is complete: ids are set and no two are the same.
    QSet<int> ids;
    // The id is the first word of each 9-word record.
    for (size_t i = 0; i < words.size(); i += 9)
        ids.insert(words[i]);
    QCOMPARE(ids.size(), 25);
    QVERIFY(!ids.contains(0));
}

void TestAnalyticsDesktop::refusedStartFailsCleanly()
{
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    LogCapture log;
    // The variable is set only around this one start and cleared at once, so the next start
    // succeeds.
    qputenv("ANALYTICS_FAIL_START", "1");
    const bool started = binding->start(simParameters(QStringLiteral("sim://")));
    qunsetenv("ANALYTICS_FAIL_START");
    QVERIFY(!started);
    QCOMPARE(log.count('E', QStringLiteral("Analytics is not created")), 1);
    QVERIFY(!binding->isCameraOpened());
    // A refused start leaves the binding ready to start again.
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://"))));

    qputenv("ANALYTICS_FAIL_PARAMS", "1");
    // stop() comes first, because a running binding refuses a second start.
    QVERIFY(binding->stop());
    const bool again = binding->start(simParameters(QStringLiteral("sim://")));
    qunsetenv("ANALYTICS_FAIL_PARAMS");
    QVERIFY(!again);
    QCOMPARE(log.count('E', QStringLiteral("Could not create analytics params")), 1);
    // A refused parameter set logs two errors: one from creating the set and one from the start
    // that needed it.
    QCOMPARE(log.count('E', QStringLiteral("Could not start analytics, beacause analytics params was not init")), 1);

    // A restart the library refuses leaves no handle behind.
    QVERIFY(binding->start(simParameters(QStringLiteral("sim://"))));
    AnalyticsConfig unknown;
    // A camera type other than the two used above, which the library refuses.
    unknown.cameraType = 2;
    QVERIFY(!binding->restart(unknown));
    QVERIFY(!binding->isCameraOpened());
    QVERIFY(binding->stop());
}

void TestAnalyticsDesktop::callsWithoutHandle()
{
    auto binding = makeBinding(m_library);
    QVERIFY(binding->loadLibrary(QString()));
    LogCapture log;
    QByteArray *buffer = nullptr;
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    std::vector<int> words;
    // Loaded but never started: every call that needs a handle fails and logs exactly once.
    QVERIFY(!binding->getImage(buffer, width, height, format));
    QVERIFY(!binding->getPersons(words));
    QVERIFY(!binding->isCameraOpened());
    QVERIFY(!binding->startMedia("intro", 5));
    QVERIFY(!binding->stopMedia("intro"));
    QVERIFY(!binding->restart(AnalyticsConfig()));
    // stop() without a handle still returns true, and only warns.
    QVERIFY(binding->stop());
    QCOMPARE(log.count('E', QStringLiteral("Could not get image, because analytics is not created")), 1);
    QCOMPARE(log.count('E', QStringLiteral("Could not get persons, analytics was not created")), 1);
    QCOMPARE(log.count('E', QStringLiteral("Could not get camera status, analytics was not created")), 1);
    QCOMPARE(log.count('W', QStringLiteral("startMedia call, but analytics was not created")), 1);
    QCOMPARE(log.count('W', QStringLiteral("stopMedia call, but analytics was not created")), 1);
    QCOMPARE(log.count('E', QStringLiteral("Analytics::restart called but analytics not created")), 1);
    QCOMPARE(log.count('W', QStringLiteral("Call Analytics::stop but analytics is not created")), 1);
}

namespace {
QList<int> freed;
// Records the int behind each freed pointer, so the order of frees can be compared.
void recordFree(void *object) { freed << *static_cast<int *>(object); }
} // namespace

// Parameter sets and handles go back to the library once each: when replaced, reset, or dropped.
void TestAnalyticsDesktop::libraryObjectsAreFreedOnce()
{
    int one = 1, two = 2, three = 3;
    freed.clear();
    {
        LibraryObject object;
        // reset() takes the object together with the function that frees it.
        object.reset(&one, &recordFree);
        object.reset(&two, &recordFree); // replacing frees the old one
        QCOMPARE(freed, QList<int>{1});
        object.reset();
        // A second empty reset frees nothing, so 2 appears only once.
        object.reset(); // nothing left to free
        QCOMPARE(freed, (QList<int>{1, 2}));
        object.reset(&three, &recordFree);
        QCOMPARE(object.get(), static_cast<void *>(&three));
    }
    // Leaving the scope frees the last object, 3.
    QCOMPARE(freed, (QList<int>{1, 2, 3}));
}

// No GUI is needed; a core application is enough.
QTEST_GUILESS_MAIN(TestAnalyticsDesktop)
#include "tst_analyticsdesktop.moc"
