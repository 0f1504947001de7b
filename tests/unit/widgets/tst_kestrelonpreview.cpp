/*
 * Tests the camera preview widget, which connects over a local socket to an image server, asks for
 * frames, decodes their JPEG and draws them, showing a logo when it has nothing to draw. A
 * FakeImageServer stands in for the server: it listens, sends length-framed JPEG bytes on demand
 * and counts connections and frame requests. init and cleanup give each test a fresh server and a
 * fresh shown preview, and startPreview waits until both sides are connected. Preview runs only
 * while the source is started and the preview is needed. Further tests cover the decoder's
 * scaling, the FPS log line and a run against the real analytics worker on its own thread.
 */
#include "common/constants.h"
#include "common/paths.h"
#include "fakeimageserver.h"
#include "gui/widgets/kestrelonpreview.h"
#include "gui/widgets/previewdecoder.h"
#include "logcapture.h"
#include "modules/analytics/analyticsimpl.h"
#include "modules/analyticsworker/analytics.h"
#include "objectthread.h"
#include "solidcolourbinding.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {
// Short retry interval so the reconnect tests finish quickly; runsOnlyWithSourceAndVisibility
// waits three of these.
constexpr int ShortRetryMs = 30;

// True colours of a picture's centre, within JPEG's error on a flat area.
bool hasColour(const QImage &image, QColor expected)
{
    // A null image never matches, so a check on a preview that has drawn nothing fails instead of
    // reading pixels.
    if (image.isNull())
        return false;
    // Only the centre pixel is checked, with each channel allowed 8 off the expected value.
    const QColor actual = image.pixelColor(image.width() / 2, image.height() / 2);
    return qAbs(actual.red() - expected.red()) <= 8 && qAbs(actual.green() - expected.green()) <= 8 &&
           qAbs(actual.blue() - expected.blue()) <= 8;
}

// What the library puts on the wire: a picture whose bytes are blue first.
QByteArray libraryFrame(QColor trueColour, QSize size = {160, 120})
{
    QImage wire(size, QImage::Format_RGB888);
    // Red and blue are swapped when filling, so true red (255, 0, 0) goes out as (0, 0, 255);
    // hasColour passes only if the preview swaps them back.
    wire.fill(QColor(trueColour.blue(), trueColour.green(), trueColour.red()));
    // jpeg() encodes the picture, and frame() wraps the bytes the way the server sends them.
    return FakeImageServer::frame(FakeImageServer::jpeg(wire));
}

} // namespace

class TestKestrelonPreview : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void framesArriveAndAreDrawn();
    void runsOnlyWithSourceAndVisibility_data();
    void runsOnlyWithSourceAndVisibility();
    void zeroLengthFrameDrawsNothingAndAsksAgain();
    void twoFramesInOneReadAreBothDrawn();
    void hidingClosesAfterTheFrameInFlight();
    void unreachableServerNeverBlocksAndIsRetried();
    void lostStreamShowsLogoAndReconnects_data();
    void lostStreamShowsLogoAndReconnects();
    void fpsIsLogged();
    void decoderSwapsAndFitsTheView_data();
    void decoderSwapsAndFitsTheView();
    void trueColoursFromTheWorker();

private:
    // Shows a preview pointed at the fake server with source and visibility both given.
    void startPreview();

    // Created in init and deleted in cleanup, so no connection or frame count carries over between
    // tests.
    FakeImageServer *m_server = nullptr;
    KestrelonPreview *m_preview = nullptr;
};

void TestKestrelonPreview::init()
{
    m_server = new FakeImageServer;
    QVERIFY(m_server->listen());
    m_preview = new KestrelonPreview(nullptr);
    // Points the preview at the fake server's listening name before anything starts it.
    m_preview->setServerName(m_server->serverName());
    m_preview->setRetryInterval(ShortRetryMs);
    m_preview->resize(320, 240);
    m_preview->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_preview));
}

void TestKestrelonPreview::cleanup()
{
    delete m_preview;
    m_preview = nullptr;
    delete m_server;
    m_server = nullptr;
}

void TestKestrelonPreview::startPreview()
{
    m_preview->sourceStart();
    m_preview->setNeedPreview(true);
    // Connecting is asynchronous, so both sides are polled until the connection is up.
    QTRY_VERIFY(m_preview->isPreviewing());
    QTRY_VERIFY(m_server->hasClient());
}

void TestKestrelonPreview::framesArriveAndAreDrawn()
{
    // Before any frame arrives, the logo is on show.
    QVERIFY(m_preview->isShowingLogo());
    startPreview();

    const QList<QColor> colours{Qt::red, Qt::green, Qt::blue, QColor(200, 120, 40)};
    for (int i = 0; i < colours.size(); ++i) {
        m_server->send(libraryFrame(colours.at(i)));
        // The next frame is asked for as soon as this one's length is in.
        QTRY_COMPARE(m_server->requests(), i + 1);
        // A frame is counted as drawn only after decoding, so the preview lags the request by a
        // little.
        QTRY_COMPARE(m_preview->framesDrawn(), qint64(i + 1));
        QVERIFY2(hasColour(m_preview->currentImage(), colours.at(i)), qPrintable(colours.at(i).name()));
    }
    QVERIFY(!m_preview->isShowingLogo());
}

void TestKestrelonPreview::runsOnlyWithSourceAndVisibility_data()
{
    QTest::addColumn<bool>("source");
    QTest::addColumn<bool>("needed");

    QTest::newRow("camera not working") << false << true;
    QTest::newRow("widget not visible") << true << false;
    QTest::newRow("both") << true << true;
}

void TestKestrelonPreview::runsOnlyWithSourceAndVisibility()
{
    QFETCH(bool, source);
    QFETCH(bool, needed);

    if (source)
        m_preview->sourceStart();
    m_preview->setNeedPreview(needed);
    // Three retry intervals give a preview that should not connect several chances to do so.
    QTest::qWait(3 * ShortRetryMs);
    QCOMPARE(m_server->connections(), source && needed ? 1 : 0);
    QCOMPARE(m_preview->isPreviewing(), source && needed);

    if (source && needed) {
        m_preview->sourceStop();
        // Stopping the source takes effect at once and puts the logo back.
        QVERIFY(!m_preview->isPreviewing());
        QVERIFY(m_preview->isShowingLogo());
    }
}

void TestKestrelonPreview::zeroLengthFrameDrawsNothingAndAsksAgain()
{
    startPreview();
    // A frame of zero length is answered with a new request but draws nothing.
    m_server->send(FakeImageServer::frame({}));
    QTRY_COMPARE(m_server->requests(), 1);
    QTest::qWait(20);
    QCOMPARE(m_preview->framesDrawn(), qint64(0));
    QVERIFY(m_preview->isShowingLogo());

    m_server->send(libraryFrame(Qt::green));
    QTRY_COMPARE(m_preview->framesDrawn(), qint64(1));
    // Exactly one request per frame received: the empty one and the green one.
    QCOMPARE(m_server->requests(), 2);
}

void TestKestrelonPreview::twoFramesInOneReadAreBothDrawn()
{
    startPreview();
    // Both frames come in one write, so the preview has to handle every complete frame already
    // buffered, not one per read.
    m_server->send(libraryFrame(Qt::red) + libraryFrame(Qt::blue));
    QTRY_COMPARE(m_preview->framesDrawn(), qint64(2));
    QTRY_COMPARE(m_server->requests(), 2);
    QVERIFY(hasColour(m_preview->currentImage(), Qt::blue));
}

void TestKestrelonPreview::hidingClosesAfterTheFrameInFlight()
{
    startPreview();
    QSignalSpy gone(m_server, &FakeImageServer::clientDisconnected);
    const QByteArray frame = libraryFrame(Qt::red);
    // Sending only half leaves the preview in the middle of a frame.
    const int half = frame.size() / 2;
    m_server->send(frame.left(half));
    QTRY_COMPARE(m_server->requests(), 1);

    // Hidden while the frame is on its way: the logo goes up, the connection stays for the rest of the frame.
    m_preview->setNeedPreview(false);
    QVERIFY(m_preview->isShowingLogo());
    QTest::qWait(20);
    QCOMPARE(gone.count(), 0);
    QCOMPARE(m_preview->socketState(), QLocalSocket::ConnectedState);

    m_server->send(frame.mid(half));
    QTRY_COMPARE(gone.count(), 1);
    QCOMPARE(m_preview->socketState(), QLocalSocket::UnconnectedState);
    // No request for a frame nobody will look at, and the late frame does not cover the logo.
    QCOMPARE(m_server->requests(), 1);
    QTest::qWait(20);
    QVERIFY(m_preview->isShowingLogo());
    QCOMPARE(m_preview->framesDrawn(), qint64(0));

    // Shown again: a fresh connection.
    m_preview->setNeedPreview(true);
    QTRY_COMPARE(m_server->connections(), 2);
}

void TestKestrelonPreview::unreachableServerNeverBlocksAndIsRetried()
{
    LogCapture log;
    // A name nobody listens on, so every connection attempt fails.
    const QString name = FakeImageServer::freshName();
    m_preview->setServerName(name);
    m_preview->setRetryInterval(50);

    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    // The 5 ms ticker only counts event loop turns, to prove that retrying does not block.
    ticker.start(5);

    QElapsedTimer call;
    call.start();
    m_preview->sourceStart();
    m_preview->setNeedPreview(true);
    // The start calls must return within 100 ms even though the server is unreachable.
    QVERIFY2(call.elapsed() < 100, "starting the preview waited for the server");

    // With a 50 ms retry interval, four attempts take at least 150 ms.
    QTRY_VERIFY(m_preview->connectAttempts() >= 4);
    QVERIFY(!m_preview->isPreviewing());
    // The event loop went on turning between the attempts.
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    // Each failed attempt logs one error line with exactly this text.
    QVERIFY(log.count('E', QStringLiteral("Could not connect to image sever")) >= 4);

    // The server comes up and the next attempt gets through.
    FakeImageServer late;
    QVERIFY(late.listen(name));
    QTRY_VERIFY(m_preview->isPreviewing());
    QTRY_VERIFY(late.hasClient());
    late.send(libraryFrame(Qt::green));
    QTRY_COMPARE(m_preview->framesDrawn(), qint64(1));
}

void TestKestrelonPreview::lostStreamShowsLogoAndReconnects_data()
{
    QTest::addColumn<QByteArray>("lastWords");

    // Each row ends the red stream in a different way; an empty row means the server drops the
    // client instead of sending bytes.
    QTest::newRow("server drops the client") << QByteArray();
    QTest::newRow("negative frame length") << QByteArray::fromHex("ffffff00");
    QTest::newRow("absurd frame length") << QByteArray::fromHex("7fffffff");
}

void TestKestrelonPreview::lostStreamShowsLogoAndReconnects()
{
    QFETCH(QByteArray, lastWords);

    startPreview();
    m_server->send(libraryFrame(Qt::red));
    QTRY_COMPARE(m_preview->framesDrawn(), qint64(1));

    if (lastWords.isEmpty())
        m_server->dropClient();
    else
        m_server->send(lastWords);
    QTRY_VERIFY(m_preview->isShowingLogo());
    // Recovery opens a second connection on the same server, after which drawing resumes.
    QTRY_COMPARE(m_server->connections(), 2);
    QTRY_VERIFY(m_preview->isPreviewing());
    m_server->send(libraryFrame(Qt::blue));
    QTRY_COMPARE(m_preview->framesDrawn(), qint64(2));
}

void TestKestrelonPreview::fpsIsLogged()
{
    LogCapture log;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    // FpsFrameCount draws produce no FPS line yet; after a short wait, one more draw produces
    // exactly one.
    for (int i = 0; i < ImageView::FpsFrameCount; ++i)
        m_preview->draw(picture);
    QVERIFY(!log.contains('D', QStringLiteral("FPS: ")));
    QTest::qWait(5);
    m_preview->draw(picture);
    const QStringList fps = log.lines().filter(QStringLiteral("FPS: "));
    QCOMPARE(fps.size(), 1);
    // The log line carries the source location of the view's code.
    QVERIFY2(fps.first().contains(QStringLiteral("src/gui/widgets/imageview.cpp(")), qPrintable(fps.first()));
}

void TestKestrelonPreview::decoderSwapsAndFitsTheView_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("view");
    QTest::addColumn<QSize>("decoded");

    // A frame smaller than the view is decoded at its own size, never enlarged.
    QTest::newRow("smaller than the view") << QSize(640, 480) << QSize(1920, 1080) << QSize(640, 480);
    // Scaled to fit while keeping its shape: 1920x1080 by 1/3 gives 640x360.
    QTest::newRow("full HD into the form") << QSize(1920, 1080) << QSize(640, 480) << QSize(640, 360);
    // 1920x1080 by 1/12 gives 160x90.
    QTest::newRow("beyond an eighth") << QSize(1920, 1080) << QSize(160, 120) << QSize(160, 90);
    // 100/333 of 251 is about 75.4, truncated to 75.
    QTest::newRow("odd sizes") << QSize(333, 251) << QSize(100, 100) << QSize(100, 75);
    // An invalid view size leaves the frame at full size.
    QTest::newRow("no view yet") << QSize(1280, 720) << QSize() << QSize(1280, 720);
}

void TestKestrelonPreview::decoderSwapsAndFitsTheView()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, view);
    QFETCH(QSize, decoded);

    const QColor colour(200, 40, 10);
    QImage wire(frame, QImage::Format_RGB888);
    wire.fill(QColor(colour.blue(), colour.green(), colour.red()));
    const QByteArray jpeg = FakeImageServer::jpeg(wire);
    // Both decoding paths must give the same size and true colours from swapped bytes.
    const QImage fast = PreviewDecoder::decode(jpeg, view);
    const QImage reader = PreviewDecoder::decodeWithReader(jpeg, view);
    QCOMPARE(fast.size(), decoded);
    QCOMPARE(reader.size(), decoded);
    QVERIFY2(hasColour(fast, colour), qPrintable(fast.pixelColor(0, 0).name()));
    QVERIFY2(hasColour(reader, colour), qPrintable(reader.pixelColor(0, 0).name()));

    // Bytes that are not a picture decode to a null image.
    QVERIFY(PreviewDecoder::decode(QByteArray("not a picture"), view).isNull());
}

// The library hands out pure colours blue first; the preview and the screenshot show them true. A picture
// that does not change is sent, decoded and drawn once.
void TestKestrelonPreview::trueColoursFromTheWorker()
{
    const QColor red(255, 0, 0);
    // A binding that always delivers a flat 320x240 picture in one colour.
    auto binding = QSharedPointer<SolidColourBinding>::create(QSize(320, 240), red);
    binding->setFaces({}); // nobody in the picture: the screenshot goes out as it is
    Analytics worker(binding, 3000, 21666);
    // ObjectThread runs the worker on its own named thread, which also serves the real image
    // server.
    ObjectThread thread(&worker, QStringLiteral("AnalyticsThread"));
    // The call runs on the worker's thread, and the caller waits until it has finished.
    const auto onWorker = [&worker](const std::function<void()> &call) {
        QMetaObject::invokeMethod(&worker, call, Qt::BlockingQueuedConnection);
    };
    // The preview connects to the worker's real server name this time, not the fake one.
    m_preview->setServerName(Paths::localServerName(Constants::imageServerName));
    m_preview->sourceStart();
    m_preview->setNeedPreview(true);
    QTRY_VERIFY(m_preview->framesDrawn() >= 1);
    QVERIFY2(hasColour(m_preview->currentImage(), red),
             qPrintable(m_preview->currentImage().pixelColor(10, 10).name()));

    // A picture that does not change is sent once: the preview's next request waits for a new one.
    QTest::qWait(200);
    // At most two requests: one answered with the first picture, and one still waiting because the
    // picture has not changed.
    QVERIFY2(m_preview->requestsSent() <= 2, qPrintable(QString::number(m_preview->requestsSent())));
    QCOMPARE(m_preview->framesDrawn(), qint64(1));

    // A new picture is drawn.
    const QColor green(0, 255, 0);
    onWorker([&] { binding->setColour(green); });
    QTRY_VERIFY(hasColour(m_preview->currentImage(), green));
    QCOMPARE(m_preview->framesDrawn(), qint64(2));

    // After the logo the same picture is drawn again.
    m_preview->setNeedPreview(false);
    QTRY_COMPARE(m_preview->socketState(), QLocalSocket::UnconnectedState);
    QVERIFY(m_preview->isShowingLogo());
    m_preview->setNeedPreview(true);
    // A fresh connection gets the unchanged green picture once more, which makes three draws.
    QTRY_COMPARE(m_preview->framesDrawn(), qint64(3));
    QVERIFY(hasColour(m_preview->currentImage(), green));

    QString screenshot;
    connect(&worker, &Analytics::imageBufferResponse, this, [&screenshot](const QString &text) { screenshot = text; });
    // Queued so that getImageBuffer runs on the worker's thread; its answer arrives through
    // imageBufferResponse.
    QMetaObject::invokeMethod(&worker, "getImageBuffer", Qt::QueuedConnection, Q_ARG(bool, false));
    QTRY_VERIFY(!screenshot.isEmpty());
    // The screenshot comes as Base64 text of a JPEG at the binding's full size.
    const QImage sent = QImage::fromData(QByteArray::fromBase64(screenshot.toLatin1()), "JPEG");
    QCOMPARE(sent.size(), QSize(320, 240));
    QVERIFY2(hasColour(sent, green), qPrintable(sent.pixelColor(160, 120).name()));

    // The connection is closed before the scope ends and the worker and its thread are destroyed.
    m_preview->setNeedPreview(false);
    QTRY_COMPARE(m_preview->socketState(), QLocalSocket::UnconnectedState);
}

QTEST_MAIN(TestKestrelonPreview)
#include "tst_kestrelonpreview.moc"
