// The real program with a video of real people as its camera: the persons the library finds reach the
// local API, in JSON and in the audience XML.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "photoscene.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Port of the program's local HTTP API; the JSON persons query and the audience XML at its root
// are both read from it.
constexpr quint16 ApiPort = 8081;

} // namespace

class TestClientFaces : public QObject
{
    Q_OBJECT

private slots:
    void personsOfAVideoReachTheApi();
};

void TestClientFaces::personsOfAVideoReachTheApi()
{
    // Everything the program writes (data, temp files, runtime sockets) goes under this directory,
    // which is removed when it goes out of scope at the end of the test.
    QTemporaryDir home;
    const QString dataPath = home.path() + QStringLiteral("/data/Kestrelon");
    // The library, and the face networks where an update archive's data/ puts them.
    QVERIFY(PhotoScene::prepareHome(home.path()));
    // An empty path means the test photographs the video is built from are not there.
    const QString video = PhotoScene::writeVideo(home.path() + QStringLiteral("/two people.avi"));
    QVERIFY2(!video.isEmpty(), "photographs missing: see fetch-test-photos.sh");
    {
        // The config is saved before the program starts, so its first load already points the
        // camera at the video file.
        KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
        config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
        config.analyticsConfig.streamUrl = PhotoScene::fileUrl(video);
        config.save();
    }

    DevServerProcess server;
    QVERIFY(server.start());
    // Data, temp and runtime paths are moved into the temporary home, the program draws offscreen,
    // and the server address names the development server's websocket port.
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
    // The lambda is called on each retry and reloads the file, so this polls until the program has
    // written its PIN, which shows that it is asking to be registered.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
            config.load();
            pin = config.PIN;
            return !pin.isEmpty();
        }(),
        30000);
    // The PIN has to be pending on the server before it can be approved.
    QTRY_VERIFY_WITH_TIMEOUT(server.api("GET", QStringLiteral("/api/pins"))
                                 .toObject()
                                 .value(QStringLiteral("pending"))
                                 .toArray()
                                 .contains(pin),
                             30000);
    QVERIFY(server.approvePin(pin) > 0);

    QJsonArray persons;
    // Polls until exactly two persons are reported; on timeout the failure message shows the last
    // list that was read.
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            const HttpReply reply = HttpTestClient::get(ApiPort, "/getPersons?format=json", 2000);
            persons = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("persons")).toArray();
            return persons.size() == 2;
        }(),
        QJsonDocument(persons).toJson().constData(), 60000);
    // Left to right: the man (face centred at 60 + 2 * 50 of 640), the woman (at 400 + 1.6 * 48). The networks
    // put her age near 18, on the edge between two groups.
    QList<QJsonObject> people;
    for (const QJsonValue &value : qAsConst(persons))
        people << value.toObject();
    // The face's horizontal position as a fraction of the frame width. Sorting by it puts the
    // persons in the same order as xs and expected.
    const auto x = [](const QJsonObject &p) {
        return p[QStringLiteral("face")][QStringLiteral("relative")]["x"].toDouble();
    };
    std::sort(people.begin(), people.end(), [&x](const QJsonObject &a, const QJsonObject &b) { return x(a) < x(b); });
    const QString all = QString::fromUtf8(QJsonDocument(persons).toJson());
    // Worked numbers: the man is at 160 / 640 = 0.25 and the woman at (400 + 76.8) / 640 ≈ 0.745.
    // With the 0.05 tolerance, the man must lie between 0.20 and 0.30.
    const QList<double> xs{160.0 / 640, (400 + 1.6 * 48) / 640};
    const QList<QStringList> expected{
        {QStringLiteral("male"), QStringLiteral("senior"), QStringLiteral("happy")},
        {QStringLiteral("female"), QStringLiteral("young|adult"), QStringLiteral("neutral")}};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject &person = people.at(i);
        QVERIFY2(qAbs(x(person) - xs.at(i)) < 0.05, qPrintable(all));
        QVERIFY2(person.value(QStringLiteral("gender")).toString() == expected.at(i).at(0), qPrintable(all));
        QVERIFY2(expected.at(i).at(1).split('|').contains(person.value(QStringLiteral("age")).toString()),
                 qPrintable(all));
        QVERIFY2(person.value(QStringLiteral("emotion")).toString() == expected.at(i).at(2), qPrintable(all));
    }

    const HttpReply xml = HttpTestClient::get(ApiPort, "/", 2000);
    QCOMPARE(xml.status(), 200);
    // The XML must count two viewers, one male and one female, with one of them in the senior age
    // group.
    QVERIFY2(xml.body.contains("<viewers><audienceSize>2</audienceSize><gender><males>1</males><females>1</females>"
                               "<unknown>0</unknown></gender>") &&
                 xml.body.contains("<seniors>1</seniors></ageGroup>"),
             xml.body.constData());

    // Stops the program before the temporary home it writes to is removed.
    program.killAll();
}

QTEST_GUILESS_MAIN(TestClientFaces)
#include "tst_clientfaces.moc"
