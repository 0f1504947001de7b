// Real photographs of people, made into short videos and played to the library as its camera.
#include "analytics_api.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstring>
#include <vector>

namespace {

constexpr int Fps = 10;
constexpr int FrameMs = 1000 / Fps;
// A person code a test row does not check.
constexpr int AnyCode = -2;

struct Person
{
    int id = 0;
    int duration = 0;
    int age = 0;
    int gender = 0;
    int emotion = 0;
    int attentive = 0;
    float size = 0;
    float x = 0;
    float y = 0;
};

float wordFloat(std::int32_t word)
{
    float value = 0;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// One photograph (or the `crop` of it) on a grey wall: `scale` resizes it, `at` is its top-left corner in the
// frame.
struct Placement
{
    Placement() = default;
    Placement(const QString &photo, double scale, QPoint at, QRect crop = {})
        : photo(photo), scale(scale), at(at), crop(crop)
    {}

    QString photo;
    double scale = 1.0;
    QPoint at;
    QRect crop;
};

} // namespace

Q_DECLARE_METATYPE(Placement)

namespace {

cv::Mat loadPhoto(const QString &name)
{
    const QString path = qEnvironmentVariable("KESTRELON_TEST_PHOTOS") + '/' + name;
    return cv::imread(QFile::encodeName(path).toStdString(), cv::IMREAD_COLOR);
}

cv::Mat scene(const QList<Placement> &placements, cv::Size size = {640, 480})
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const Placement &p : placements) {
        cv::Mat picture = loadPhoto(p.photo);
        if (picture.empty())
            return {};
        if (!p.crop.isNull())
            picture = picture(cv::Rect(p.crop.x(), p.crop.y(), p.crop.width(), p.crop.height()));
        cv::resize(picture, picture, cv::Size(), p.scale, p.scale, cv::INTER_AREA);
        const cv::Rect where = cv::Rect(p.at.x(), p.at.y(), picture.cols, picture.rows) & cv::Rect({}, size);
        picture(cv::Rect(0, 0, where.width, where.height)).copyTo(frame(where));
    }
    return frame;
}

cv::Mat blank(cv::Size size = {640, 480}) { return cv::Mat(size, CV_8UC3, cv::Scalar(128, 128, 128)); }

// Writes the frames as an MJPEG video in the test's folder and returns its file URL.
QString video(const QString &name, const std::vector<cv::Mat> &frames)
{
    const QString path = QDir::current().absoluteFilePath(name + ".avi");
    cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), Fps,
                           frames.front().size());
    if (!writer.isOpened())
        return {};
    for (const cv::Mat &f : frames)
        writer.write(f);
    writer.release();
    return QStringLiteral("file://") + path;
}

std::vector<cv::Mat> repeat(const cv::Mat &frame, int count) { return std::vector<cv::Mat>(size_t(count), frame); }

std::vector<cv::Mat> operator+(std::vector<cv::Mat> a, const std::vector<cv::Mat> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The build's data folder: its models/ holds the face networks.
QString builtData() { return qEnvironmentVariable("KESTRELON_BUILD_DIR") + "/data"; }

// A started analytics on a stream URL; every persons() call plays the next frame (lockstep knob).
struct Camera
{
    void *handle = nullptr;

    explicit Camera(const QString &url, int rotation = 0, int minFace = 0, int maxFace = 100,
                    const QString &dataDir = builtData())
    {
        void *params = create_params_analytics();
        set_param_analytics_str(params, ANALYTICS_KEY_DATA_DIR, QFile::encodeName(dataDir).constData());
        set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4);
        set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_ROTATION, rotation);
        set_param_analytics_int(params, ANALYTICS_KEY_MIN_FACE_SIZE, minFace);
        set_param_analytics_int(params, ANALYTICS_KEY_MAX_FACE_SIZE, maxFace);
        set_param_analytics_str(params, ANALYTICS_KEY_STREAM_URL, url.toUtf8().constData());
        handle = new_Analytics_params(params);
        delete_params_analytics(params);
    }
    ~Camera() { delete_Analytics(handle); }
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    QList<Person> persons()
    {
        std::vector<std::int32_t> words(9 * 50);
        int count = 0;
        if (!Analytics_getPersons(handle, int(words.size()), words.data(), &count))
            return {};
        QList<Person> list;
        for (int i = 0; i < count; ++i) {
            const std::int32_t *w = &words[size_t(i) * 9];
            list.append({w[0], w[1], w[2], w[3], w[4], w[5], wordFloat(w[6]), wordFloat(w[7]), wordFloat(w[8])});
        }
        return list;
    }

    QSize size()
    {
        int opened = 0, w = 0, h = 0, faces = 0;
        Analytics_getStatus(handle, &opened, &w, &h, &faces);
        return opened ? QSize(w, h) : QSize();
    }
};

// The person whose face centre is nearest to `where` (fractions of the frame), or null. The detector network's
// box sits lower on the face than the centres marked by hand.
const Person *nearest(const QList<Person> &persons, QPointF where, double tolerance = 0.07)
{
    const Person *best = nullptr;
    double bestDistance = tolerance;
    for (const Person &p : persons) {
        const double d = std::hypot(p.x - where.x(), p.y - where.y());
        if (d <= bestDistance) {
            bestDistance = d;
            best = &p;
        }
    }
    return best;
}

QString describe(const QList<Person> &persons)
{
    QStringList parts;
    for (const Person &p : persons)
        parts << QStringLiteral("#%1 (%2, %3) size %4 attentive %5 emotion %6 age %7 gender %8")
                     .arg(p.id)
                     .arg(p.x, 0, 'f', 3)
                     .arg(p.y, 0, 'f', 3)
                     .arg(p.size, 0, 'f', 3)
                     .arg(p.attentive)
                     .arg(p.emotion)
                     .arg(p.age)
                     .arg(p.gender);
    return parts.join(QStringLiteral("; "));
}

// Face centres in the photographs, in their own pixels.
const QPointF FaceSwapped(157, 137);
const QList<QPointF> FaceReg = {{48, 42}, {150, 43}, {52, 143}, {148, 140}};
const QPointF Astronaut(223, 113);
const QPointF Cameraman(226, 152);

QPointF inFrame(QPointF face, const Placement &p, QSizeF frame = {640, 480})
{
    return {(p.at.x() + face.x() * p.scale) / frame.width(), (p.at.y() + face.y() * p.scale) / frame.height()};
}

// Serves one picture as an endless MJPEG stream over HTTP, the way network cameras do.
class MjpegServer : public QObject
{
public:
    explicit MjpegServer(const cv::Mat &picture)
    {
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", picture, jpeg);
        m_jpeg = QByteArray(reinterpret_cast<const char *>(jpeg.data()), int(jpeg.size()));
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *peer = m_server.nextPendingConnection()) {
                peer->setParent(this);
                QObject::connect(peer, &QTcpSocket::readyRead, this, [this, peer] {
                    peer->readAll();
                    if (m_peers.contains(peer))
                        return;
                    m_peers << peer;
                    peer->write("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n");
                });
                QObject::connect(peer, &QTcpSocket::disconnected, this, [this, peer] {
                    m_peers.removeAll(peer);
                    peer->deleteLater();
                });
            }
        });
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QTcpSocket *peer : qAsConst(m_peers)) {
                peer->write("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                            QByteArray::number(m_jpeg.size()) + "\r\n\r\n" + m_jpeg + "\r\n");
            }
        });
        m_timer.start(FrameMs);
    }

    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return m_server.serverPort(); }
    // The camera goes away: no listener, every open link cut.
    void stop()
    {
        m_server.close();
        for (QTcpSocket *peer : qAsConst(m_peers))
            peer->abort();
        m_peers.clear();
    }

private:
    QTcpServer m_server;
    QTimer m_timer;
    QList<QTcpSocket *> m_peers;
    QByteArray m_jpeg;
};

} // namespace

using Centres = QList<QPointF>;

class TestLibAnalyticsFaces : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void facesAtTheirPlaces_data();
    void facesAtTheirPlaces();
    void idsAcrossShortMissesAndLongGaps();
    void walkerFollowedAndNewcomerFound();
    void arrivalInStillEmptyRoomFoundAtOnce();
    void smallFacesFoundAndKept_data();
    void smallFacesFoundAndKept();
    void attentionAndCodes_data();
    void attentionAndCodes();
    void unusableModelsFallBack_data();
    void unusableModelsFallBack();
    void sizeBoundsAndRotation_data();
    void sizeBoundsAndRotation();
    void analysedImageIgnoresTheSizeBounds();
    void urlForms_data();
    void urlForms();
    void httpStreamLostAndBack();
    void utilizeStopsRunningAnalytics();
};

void TestLibAnalyticsFaces::initTestCase()
{
    QVERIFY2(!loadPhoto(QStringLiteral("face_swapped.jpg")).empty(), "photographs missing: see fetch-test-photos.sh");
    qputenv("ANALYTICS_LOCKSTEP", "1");
}

void TestLibAnalyticsFaces::facesAtTheirPlaces_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<Centres>("faces");

    const Placement man{QStringLiteral("face_swapped.jpg"), 1.0, {280, 80}};
    QTest::newRow("one face") << man << Centres{inFrame(FaceSwapped, man)};
    const Placement four{QStringLiteral("facereg.jpg"), 2.0, {100, 40}};
    Centres fourFaces;
    for (const QPointF &face : FaceReg)
        fourFaces << inFrame(face, four);
    QTest::newRow("four faces") << four << fourFaces;
    const Placement astronaut{QStringLiteral("astronaut.png"), 0.8, {200, 40}};
    QTest::newRow("astronaut") << astronaut << Centres{inFrame(Astronaut, astronaut)};
    for (const char *empty : {"fruits.jpg", "building.jpg", "home.jpg", "coffee.png", "rocket.jpg"})
        QTest::newRow(empty) << Placement{QLatin1String(empty), 0.9, {0, 0}} << Centres{};
}

void TestLibAnalyticsFaces::facesAtTheirPlaces()
{
    QFETCH(Placement, placement);
    QFETCH(Centres, faces);

    const QString url = video(QStringLiteral("still"), repeat(scene({placement}), 5));
    QVERIFY(!url.isEmpty());
    Camera camera(url);
    QVERIFY(camera.handle);
    QCOMPARE(camera.size(), QSize(640, 480));

    QList<int> ids;
    for (int frame = 0; frame < 5; ++frame) {
        const QList<Person> persons = camera.persons();
        QVERIFY2(persons.size() == faces.size(), qPrintable(describe(persons)));
        QList<int> now;
        for (const QPointF &face : faces) {
            const Person *p = nearest(persons, face);
            QVERIFY2(
                p, qPrintable(
                       QStringLiteral("no face near (%1, %2): %3").arg(face.x()).arg(face.y()).arg(describe(persons))));
            QCOMPARE(p->duration, frame * FrameMs);
            QVERIFY2(p->attentive == 1, qPrintable(describe(persons)));
            QVERIFY(p->size > 0.1f && p->size < 0.5f);
            now << p->id;
        }
        if (frame == 0)
            ids = now;
        QCOMPARE(now, ids);
    }
}

// A face that is missing for a moment keeps its id and duration; one that comes back long after is new.
void TestLibAnalyticsFaces::idsAcrossShortMissesAndLongGaps()
{
    const Placement man{QStringLiteral("face_swapped.jpg"), 1.0, {100, 100}};
    const cv::Mat face = scene({man});
    const QString url = video(QStringLiteral("comings"), repeat(face, 5) + repeat(blank(), 5) + repeat(face, 5) +
                                                             repeat(blank(), 25) + repeat(face, 5));
    Camera camera(url);
    QList<QList<Person>> seen;
    for (int frame = 0; frame < 45; ++frame)
        seen << camera.persons();

    QCOMPARE(seen.at(0).size(), 1);
    const int first = seen.at(0).at(0).id;
    // During the short miss the person stays, no longer attentive.
    QCOMPARE(seen.at(7).size(), 1);
    QCOMPARE(seen.at(7).at(0).id, first);
    QCOMPARE(seen.at(7).at(0).attentive, 0);
    QCOMPARE(seen.at(14).size(), 1);
    QCOMPARE(seen.at(14).at(0).id, first);
    QCOMPARE(seen.at(14).at(0).duration, 14 * FrameMs);
    QCOMPARE(seen.at(14).at(0).attentive, 1);
    // 2.5 s without the face: gone.
    QVERIFY2(seen.at(39).isEmpty(), qPrintable(describe(seen.at(39))));
    QCOMPARE(seen.at(40).size(), 1);
    QVERIFY(seen.at(40).at(0).id != first);
    QCOMPARE(seen.at(40).at(0).duration, 0);
    QCOMPARE(seen.at(44).at(0).id, seen.at(40).at(0).id);
}

// Between searches of the whole frame a tracked face is looked for around where it was: a man walking across
// keeps his place and id in every frame, and a face that comes into view meanwhile is found within a second.
void TestLibAnalyticsFaces::walkerFollowedAndNewcomerFound()
{
    constexpr int Frames = 20;
    constexpr int Arrival = 6;
    const Placement astronaut{QStringLiteral("astronaut.png"), 0.6, {400, 150}};
    std::vector<cv::Mat> frames;
    QList<QPointF> walker;
    for (int i = 0; i < Frames; ++i) {
        const Placement man{QStringLiteral("face_swapped.jpg"), 0.8, {20 + 8 * i, 60}};
        walker << inFrame(FaceSwapped, man);
        frames.push_back(i < Arrival ? scene({man}) : scene({man, astronaut}));
    }
    Camera camera(video(QStringLiteral("walk"), frames));
    int id = 0;
    int newcomer = -1;
    for (int i = 0; i < Frames; ++i) {
        const QList<Person> persons = camera.persons();
        const Person *man = nearest(persons, walker.at(i), 0.04);
        QVERIFY2(man, qPrintable(QString::number(i) + ": " + describe(persons)));
        if (i == 0)
            id = man->id;
        QCOMPARE(man->id, id);
        const Person *other = nearest(persons, inFrame(Astronaut, astronaut), 0.04);
        QVERIFY2(i >= Arrival || !other, qPrintable(describe(persons)));
        if (other && newcomer < 0)
            newcomer = i;
        QCOMPARE(persons.size(), newcomer >= 0 ? 2 : 1);
    }
    QVERIFY2(newcomer >= Arrival && newcomer <= Arrival + Fps, qPrintable(QString::number(newcomer)));
}

// An empty room that does not change is not searched again and again; a face that comes into view there, a small
// share of the picture (the mean change of the frame stays below what counts as a changed picture), is still found
// in the very frame it appears in.
void TestLibAnalyticsFaces::arrivalInStillEmptyRoomFoundAtOnce()
{
    constexpr int Arrival = 15;
    const Placement face{QStringLiteral("face_swapped.jpg"), 0.6, {380, 260}, {77, 47, 160, 180}};
    Camera camera(video(QStringLiteral("arrival"), repeat(blank(), Arrival) + repeat(scene({face}), 5)));
    const QPointF where = inFrame(FaceSwapped - QPointF(77, 47), face);
    for (int i = 0; i < Arrival + 5; ++i) {
        const QList<Person> persons = camera.persons();
        if (i < Arrival) {
            QVERIFY2(persons.isEmpty(), qPrintable(QString::number(i) + ": " + describe(persons)));
            continue;
        }
        QVERIFY2(persons.size() == 1 && nearest(persons, where, 0.04),
                 qPrintable(QString::number(i) + ": " + describe(persons)));
    }
}

void TestLibAnalyticsFaces::smallFacesFoundAndKept_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<bool>("classified");

    // The man's face is about 155 pixels wide in his photograph: these are far too small for the search of the
    // whole frame.
    QTest::newRow("45 px in 1280x720") << Placement{QStringLiteral("face_swapped.jpg"), 0.3, {900, 500}}
                                       << QSize(1280, 720) << true;
    QTest::newRow("31 px in 640x480") << Placement{QStringLiteral("face_swapped.jpg"), 0.2, {60, 300}}
                                      << QSize(640, 480) << false;
}

// The sweep over the frame scaled up finds a small face within its first pass; tracking at the face's own scale
// keeps it, and it is classified.
void TestLibAnalyticsFaces::smallFacesFoundAndKept()
{
    QFETCH(Placement, placement);
    QFETCH(QSize, frame);
    QFETCH(bool, classified);

    const cv::Size size(frame.width(), frame.height());
    Camera camera(video(QStringLiteral("far"), repeat(scene({placement}, size), 3 * Fps)));
    const QPointF face = inFrame(FaceSwapped, placement, frame);
    int first = -1;
    QList<Person> persons;
    for (int i = 0; i < 3 * Fps; ++i) {
        persons = camera.persons();
        const Person *p = nearest(persons, face, 0.03);
        if (first < 0 && p)
            first = i;
        QVERIFY2(first < 0 || (p && persons.size() == 1), qPrintable(QString::number(i) + ": " + describe(persons)));
    }
    QVERIFY2(first >= 0 && first <= 2 * Fps, qPrintable(QString::number(first)));
    if (classified) {
        QVERIFY2(persons.front().age >= 0 && persons.front().gender >= 0, qPrintable(describe(persons)));
    }
}

void TestLibAnalyticsFaces::attentionAndCodes_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<QPointF>("face");
    QTest::addColumn<int>("attentive");
    QTest::addColumn<int>("emotion");
    QTest::addColumn<int>("age");
    QTest::addColumn<int>("gender");

    // Two of the four faces in facereg.jpg, each on its own.
    const Placement woman{QStringLiteral("facereg.jpg"), 2.5, {150, 60}, {0, 0, 100, 100}};
    QTest::newRow("young woman, neutral") << woman << inFrame(FaceReg[0], woman) << 1 << 0 << 2 << 0;
    const Placement senior{QStringLiteral("facereg.jpg"), 2.5, {150, 60}, {100, 0, 100, 100}};
    QTest::newRow("older man, smiling") << senior << inFrame(FaceReg[1] - QPointF(100, 0), senior) << 1 << 1 << 3 << 1;
    const Placement man{QStringLiteral("face_swapped.jpg"), 1.0, {100, 100}};
    QTest::newRow("man, smiling") << man << inFrame(FaceSwapped, man) << 1 << 1 << 2 << 1;
    // Turned away: not attentive. The detector network finds it at a finer scale, so its codes are not checked
    // (AnyCode).
    const Placement cameraman{QStringLiteral("camera.png"), 0.9, {100, 0}};
    QTest::newRow("turned away") << cameraman << inFrame(Cameraman, cameraman) << 0 << AnyCode << AnyCode << AnyCode;
}

void TestLibAnalyticsFaces::attentionAndCodes()
{
    QFETCH(Placement, placement);
    QFETCH(QPointF, face);
    QFETCH(int, attentive);
    QFETCH(int, emotion);
    QFETCH(int, age);
    QFETCH(int, gender);

    Camera camera(video(QStringLiteral("look"), repeat(scene({placement}), 4)));
    for (int frame = 0; frame < 4; ++frame) {
        const QList<Person> persons = camera.persons();
        const Person *p = nearest(persons, face, 0.08);
        QVERIFY2(p && persons.size() == 1, qPrintable(describe(persons)));
        QCOMPARE(p->attentive, attentive);
        if (emotion != AnyCode)
            QCOMPARE(p->emotion, emotion);
        if (age != AnyCode)
            QCOMPARE(p->age, age);
        if (gender != AnyCode)
            QCOMPARE(p->gender, gender);
    }
}

// Networks that cannot be used are named in one log line; faces are still found, with the cascades.
void TestLibAnalyticsFaces::unusableModelsFallBack_data()
{
    QTest::addColumn<QString>("file");    // in models/, empty for no data folder at all
    QTest::addColumn<QByteArray>("from"); // replaced in the file, or the whole file when empty
    QTest::addColumn<QByteArray>("to");   // the replacement; the file is removed when both are empty
    QTest::addColumn<QString>("error");

    QTest::newRow("no data folder") << QString() << QByteArray() << QByteArray()
                                    << "No data folder given: faces are found with the cascades";
    QTest::newRow("missing weights") << "age_gender_model.bin" << QByteArray() << QByteArray()
                                     << "cannot open %1/age_gender_model.bin";
    QTest::newRow("truncated weights") << "face_expression_model.bin" << QByteArray() << QByteArray("short")
                                       << "%1/face_expression_model.bin is truncated: 5 bytes";
    QTest::newRow("wrong shape") << "tiny_face_detector_model-weights_manifest.json" << QByteArray("[1,1,512,25]")
                                 << QByteArray("[1,1,25,512]")
                                 << "%1/tiny_face_detector_model-weights_manifest.json: tensor conv8/filters has the "
                                    "shape [1,1,25,512], expected [1,1,512,25]";
    QTest::newRow("bad JSON") << "age_gender_model-weights_manifest.json" << QByteArray("\"weights\"")
                              << QByteArray("\"weights")
                              << "%1/age_gender_model-weights_manifest.json is not valid JSON";
}

void TestLibAnalyticsFaces::unusableModelsFallBack()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QString, error);

    QTemporaryDir data;
    const QString models = data.filePath(QStringLiteral("models"));
    QVERIFY(QDir().mkpath(models));
    const QDir built(builtData() + "/models");
    for (const QString &name : built.entryList(QDir::Files))
        QVERIFY(QFile::copy(built.filePath(name), models + '/' + name));
    if (!file.isEmpty()) {
        QFile broken(models + '/' + file);
        QVERIFY(broken.open(QIODevice::ReadWrite));
        QByteArray content = broken.readAll();
        QVERIFY(from.isEmpty() || content.contains(from));
        content = from.isEmpty() ? to : content.replace(from, to);
        broken.resize(0);
        broken.write(content);
        broken.close();
        if (content.isEmpty())
            QVERIFY(broken.remove());
    }

    // The library's log file (BLCONF_FILE) in the test's folder.
    QFile log(QStringLiteral("analytics.log"));
    const qint64 logged = log.size();
    const Placement man{QStringLiteral("face_swapped.jpg"), 1.0, {280, 80}};
    Camera camera(video(QStringLiteral("fallback"), repeat(scene({man}), 2)), 0, 0, 100,
                  file.isEmpty() ? QString() : data.path());
    const QList<Person> persons = camera.persons();
    QVERIFY2(persons.size() == 1 && nearest(persons, inFrame(FaceSwapped, man)), qPrintable(describe(persons)));
    QCOMPARE(persons.at(0).age, -1);
    QCOMPARE(persons.at(0).gender, -1);
    QVERIFY(log.open(QIODevice::ReadOnly) && log.seek(logged));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n');
    QVERIFY2(lines.filter(error.arg(models)).size() == 1, qPrintable(lines.join('\n')));
}

void TestLibAnalyticsFaces::sizeBoundsAndRotation_data()
{
    QTest::addColumn<int>("turn");     // how the camera is mounted: cv::rotate code, -1 upright
    QTest::addColumn<int>("rotation"); // parameter key 5
    QTest::addColumn<int>("minFace");
    QTest::addColumn<int>("maxFace");
    QTest::addColumn<bool>("found");

    // The face is about 150 px of 480: size about 0.32.
    QTest::newRow("within bounds") << -1 << 0 << 20 << 40 << true;
    QTest::newRow("smaller than the minimum") << -1 << 0 << 40 << 100 << false;
    QTest::newRow("larger than the maximum") << -1 << 0 << 0 << 20 << false;
    QTest::newRow("camera on its side, not turned back")
        << int(cv::ROTATE_90_COUNTERCLOCKWISE) << 0 << 0 << 100 << false;
    QTest::newRow("camera on its side, turned back +90")
        << int(cv::ROTATE_90_COUNTERCLOCKWISE) << 1 << 0 << 100 << true;
    QTest::newRow("camera on its other side, turned back -90") << int(cv::ROTATE_90_CLOCKWISE) << 2 << 0 << 100 << true;
    QTest::newRow("camera upside down, turned back") << int(cv::ROTATE_180) << 3 << 0 << 100 << true;
}

void TestLibAnalyticsFaces::sizeBoundsAndRotation()
{
    QFETCH(int, turn);
    QFETCH(int, rotation);
    QFETCH(int, minFace);
    QFETCH(int, maxFace);
    QFETCH(bool, found);

    const Placement man{QStringLiteral("face_swapped.jpg"), 1.0, {300, 120}};
    cv::Mat frame = scene({man});
    if (turn >= 0)
        cv::rotate(frame, frame, turn);
    Camera camera(video(QStringLiteral("mounted"), repeat(frame, 3)), rotation, minFace, maxFace);
    // The picture and the positions are those of the upright scene.
    const bool sideways = turn == int(cv::ROTATE_90_CLOCKWISE) || turn == int(cv::ROTATE_90_COUNTERCLOCKWISE);
    QCOMPARE(camera.size(), sideways && rotation == 0 ? QSize(480, 640) : QSize(640, 480));
    for (int i = 0; i < 3; ++i) {
        const QList<Person> persons = camera.persons();
        if (!found) {
            QVERIFY2(persons.isEmpty(), qPrintable(describe(persons)));
            continue;
        }
        QVERIFY2(persons.size() == 1 && nearest(persons, inFrame(FaceSwapped, man)), qPrintable(describe(persons)));
        QVERIFY(qAbs(persons.at(0).size - 0.32f) < 0.06f);
    }
}

void TestLibAnalyticsFaces::analysedImageIgnoresTheSizeBounds()
{
    // A face of about 0.2 of the frame, under a minimum of 0.3: not in the audience, but hidden in pictures.
    const Placement man{QStringLiteral("face_swapped.jpg"), 0.6, {300, 200}};
    Camera camera(video(QStringLiteral("small face"), repeat(scene({man}), 3)), 0, 30, 100);
    for (int i = 0; i < 2; ++i) {
        const QList<Person> persons = camera.persons();
        QVERIFY2(persons.isEmpty(), qPrintable(describe(persons)));
        const int w = 640, h = 480;
        std::vector<unsigned char> picture(size_t(w) * h * 3);
        std::vector<std::int32_t> words(9 * 50);
        int count = -1;
        QVERIFY(Analytics_getAnalysedImage(camera.handle, h, w, 1, picture.data(), int(words.size()), words.data(),
                                           &count));
        QList<Person> faces;
        for (int f = 0; f < count; ++f) {
            const std::int32_t *word = &words[size_t(f) * 9];
            faces.append({word[0], word[1], word[2], word[3], word[4], word[5], wordFloat(word[6]), wordFloat(word[7]),
                          wordFloat(word[8])});
        }
        QVERIFY2(faces.size() == 1 && nearest(faces, inFrame(FaceSwapped, man)), qPrintable(describe(faces)));
        QVERIFY2(faces.at(0).size < 0.3f, qPrintable(describe(faces)));
    }
}

void TestLibAnalyticsFaces::urlForms_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens");

    const QString path = QDir::current().absoluteFilePath(QStringLiteral("a video.avi"));
    QTest::newRow("file URL") << QStringLiteral("file://") + QString(path).replace(' ', QStringLiteral("%20")) << true;
    QTest::newRow("file URL with localhost") << QStringLiteral("file://localhost") + path << true;
    QTest::newRow("absolute path") << path << true;
    QTest::newRow("relative path") << QStringLiteral("a video.avi") << true;
    QTest::newRow("missing file") << path + QStringLiteral(".missing") << false;
    QTest::newRow("relative file URL") << QStringLiteral("file://a%20video.avi") << false;
    QTest::newRow("broken escape") << QStringLiteral("file://") + path + QStringLiteral("%2") << false;
    QTest::newRow("unknown scheme") << QStringLiteral("ftp://127.0.0.1/a.avi") << false;
    QTest::newRow("nobody listening") << QStringLiteral("http://127.0.0.1:%1/").arg(1) << false;
}

void TestLibAnalyticsFaces::urlForms()
{
    QFETCH(QString, url);
    QFETCH(bool, opens);
    QVERIFY(!video(QStringLiteral("a video"), repeat(blank(), 2)).isEmpty());
    Camera camera(url);
    QVERIFY(camera.handle);
    QCOMPARE(camera.size().isValid(), opens);
}

// A network camera that goes away is reported closed, and open again once it is back, without a restart.
void TestLibAnalyticsFaces::httpStreamLostAndBack()
{
    qputenv("ANALYTICS_LOCKSTEP", "0");
    qputenv("ANALYTICS_STREAM_TIMEOUT_MS", "1000");
    qputenv("ANALYTICS_REOPEN_MS", "200");
    const Placement man{QStringLiteral("face_swapped.jpg"), 1.0, {280, 80}};
    MjpegServer server(scene({man}));
    QVERIFY(server.listen());
    const quint16 port = server.port();

    Camera camera(QStringLiteral("http://127.0.0.1:%1/video.mjpg").arg(port));
    QTRY_COMPARE_WITH_TIMEOUT(camera.size(), QSize(640, 480), 20000);
    // Analysed on the library's own thread: the face shows up without lockstep.
    QList<Person> persons;
    QTRY_VERIFY_WITH_TIMEOUT((persons = camera.persons()).size() == 1, 20000);
    QVERIFY2(nearest(persons, inFrame(FaceSwapped, man)), qPrintable(describe(persons)));

    server.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!camera.size().isValid(), 20000);
    QVERIFY(camera.persons().isEmpty());

    QVERIFY(server.listen(port));
    QTRY_COMPARE_WITH_TIMEOUT(camera.size(), QSize(640, 480), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(camera.persons().size(), 1, 20000);
    qputenv("ANALYTICS_LOCKSTEP", "1");
}

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// The host calls Analytics_utilize right before it unloads the library: a handle it never deleted must not
// leave threads running in code that is about to disappear.
void TestLibAnalyticsFaces::utilizeStopsRunningAnalytics()
{
    qputenv("ANALYTICS_LOCKSTEP", "0");
    const QString url = video(QStringLiteral("running"), repeat(blank(), 5));
    const int before = threadCount();
    Camera first(url);
    Camera second(url);
    QTRY_VERIFY(second.size().isValid());
    QVERIFY(threadCount() >= before + 4);

    Analytics_utilize();
    QCOMPARE(threadCount(), before);
    // The handles are gone; using or deleting them later is refused, not a crash.
    QVERIFY(!first.size().isValid());
    qputenv("ANALYTICS_LOCKSTEP", "1");
}

QTEST_GUILESS_MAIN(TestLibAnalyticsFaces)
#include "tst_libanalytics_faces.moc"
