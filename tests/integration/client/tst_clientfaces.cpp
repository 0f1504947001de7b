// The real program with a video of real people as its camera: the persons the library finds reach the
// local API, in JSON and in the audience XML.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace {

constexpr quint16 ApiPort = 8081;

// Two people side by side on a grey wall, as a looping 25 fps video.
QString writeVideo(const QString &path)
{
    const QString photos = qEnvironmentVariable("KESTRELON_TEST_PHOTOS");
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    const cv::Mat man = cv::imread(QFile::encodeName(photos + QStringLiteral("/face_swapped.jpg")).toStdString());
    cv::Mat astronaut = cv::imread(QFile::encodeName(photos + QStringLiteral("/astronaut.png")).toStdString());
    if (man.empty() || astronaut.empty())
        return {};
    man.copyTo(frame(cv::Rect(0, 80, man.cols, man.rows)));
    cv::resize(astronaut, astronaut, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
    astronaut.copyTo(frame(cv::Rect(330, 60, astronaut.cols, astronaut.rows)));
    cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                           frame.size());
    for (int i = 0; i < 25; ++i)
        writer.write(frame);
    return writer.isOpened() ? path : QString();
}

} // namespace

class TestClientFaces : public QObject
{
    Q_OBJECT

private slots:
    void personsOfAVideoReachTheApi();
};

void TestClientFaces::personsOfAVideoReachTheApi()
{
    QTemporaryDir home;
    const QString dataPath = home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(QDir().mkpath(dataPath + QStringLiteral("/lib")));
    QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/tmp")));
    QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/runtime")));
    QVERIFY(QFile::copy(TestEnv::libDir() + QLatin1Char('/') + Platform::libraryFileName(),
                        dataPath + QStringLiteral("/lib/") + Platform::libraryFileName()));
    const QString video = writeVideo(home.path() + QStringLiteral("/two people.avi"));
    QVERIFY2(!video.isEmpty(), "photographs missing: see fetch-test-photos.sh");
    {
        KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
        config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
        config.analyticsConfig.streamUrl = QStringLiteral("file://") + QString(video).replace(' ', "%20");
        config.save();
    }

    DevServerProcess server;
    QVERIFY(server.start());
    ProgramProcess program(TestEnv::binDir() + QStringLiteral("/kestrelon"));
    program.setEnvironment(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    program.setEnvironment(QStringLiteral("TMPDIR"), home.path() + QStringLiteral("/tmp"));
    program.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
    program.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setEnvironment(QStringLiteral("KESTRELON_SERVER"),
                           QStringLiteral("127.0.0.1:") + QString::number(server.wsPort()));
    QVERIFY(program.start());

    // Analytics starts once the device is registered.
    QString pin;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
            config.load();
            pin = config.PIN;
            return !pin.isEmpty();
        }(),
        30000);
    QTRY_VERIFY_WITH_TIMEOUT(server.api("GET", QStringLiteral("/api/pins"))
                                 .toObject()
                                 .value(QStringLiteral("pending"))
                                 .toArray()
                                 .contains(pin),
                             30000);
    QVERIFY(server.approvePin(pin) > 0);

    QJsonArray persons;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const HttpReply reply = HttpTestClient::get(ApiPort, "/getPersons?format=json", 2000);
            persons = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("persons")).toArray();
            return persons.size() == 2;
        }(),
        60000);
    QList<double> xs;
    for (const QJsonValue &value : qAsConst(persons)) {
        const QJsonObject person = value.toObject();
        QCOMPARE(person.value(QStringLiteral("gender")).toString(), QStringLiteral("undefined"));
        QCOMPARE(person.value(QStringLiteral("age")).toString(), QStringLiteral("undefined"));
        xs << person.value(QStringLiteral("face"))
                  .toObject()
                  .value(QStringLiteral("relative"))
                  .toObject()
                  .value(QStringLiteral("x"))
                  .toDouble();
    }
    std::sort(xs.begin(), xs.end());
    // The man's face is centred at 157 of 640, the astronaut's at 330 + 0.6 * 223.
    QVERIFY2(qAbs(xs.at(0) - 157.0 / 640) < 0.05 && qAbs(xs.at(1) - (330 + 0.6 * 223) / 640) < 0.05,
             qPrintable(QJsonDocument(persons).toJson()));

    const HttpReply xml = HttpTestClient::get(ApiPort, "/", 2000);
    QCOMPARE(xml.status(), 200);
    QVERIFY2(xml.body.contains("<viewers><audienceSize>2</audienceSize>") && xml.body.contains("<unknown>2</unknown>"),
             xml.body.constData());

    program.killAll();
}

QTEST_GUILESS_MAIN(TestClientFaces)
#include "tst_clientfaces.moc"
