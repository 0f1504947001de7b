// What leaves the device, end to end: the real program on a video of real people, commanded by the development
// server. Screenshots hide the faces (checked with the library's own detector), and every answer is audited.
#include "analytics_api.h"
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "photoscene.h"
#include "platform/platform.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const QString Frozen = QStringLiteral("Device is frozen");

// The faces the analytics library finds in a picture, played to it as a short video in lockstep.
int facesFoundIn(const QString &picture, const QString &folder)
{
    const QString video = PhotoScene::writePictureVideo(picture, folder + QStringLiteral("/picture.avi"));
    if (video.isEmpty())
        return -1;
    // Every person list reads and analyses the next frame; only this test's own analytics run so.
    qputenv("ANALYTICS_LOCKSTEP", "1");
    void *params = create_params_analytics();
    set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4);
    // The face networks the program uses, from the build's data folder.
    set_param_analytics_str(params, ANALYTICS_KEY_DATA_DIR,
                            (TestEnv::buildDir() + QStringLiteral("/data")).toUtf8().constData());
    set_param_analytics_str(params, ANALYTICS_KEY_STREAM_URL, PhotoScene::fileUrl(video).toUtf8().constData());
    void *handle = new_Analytics_params(params);
    delete_params_analytics(params);
    qunsetenv("ANALYTICS_LOCKSTEP");
    int most = 0;
    std::vector<std::int32_t> words(9 * 20);
    for (int frame = 0; frame < 3; ++frame) {
        int count = 0;
        Analytics_getPersons(handle, int(words.size()), words.data(), &count);
        most = std::max(most, count);
    }
    delete_Analytics(handle);
    return most;
}

// The boxes of the persons the local API reports, in pixels of the 640x480 scene.
QVector<QRect> reportedFaces()
{
    const HttpReply reply = HttpTestClient::get(RunningDevice::ApiPort, "/getPersons?format=json", 2000);
    QVector<QRect> boxes;
    for (const QJsonValue &value :
         QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("persons")).toArray()) {
        const QJsonObject relative =
            value.toObject().value(QStringLiteral("face")).toObject().value(QStringLiteral("relative")).toObject();
        const double side = relative.value(QStringLiteral("size")).toDouble() * PhotoScene::Height;
        const QPointF centre(relative.value(QStringLiteral("x")).toDouble() * PhotoScene::Width,
                             relative.value(QStringLiteral("y")).toDouble() * PhotoScene::Height);
        boxes.append(QRectF(centre - QPointF(side / 2, side / 2), QSizeF(side, side)).toRect());
    }
    return boxes;
}

double meanDifference(const QImage &a, const QImage &b, const QRect &box)
{
    double sum = 0;
    int count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            sum += qAbs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
            ++count;
        }
    }
    return count ? sum / count : 0;
}

// The configuration file keeps its settings as one JSON text.
const QString SettingsKey = QStringLiteral("jsonSettings");

QJsonObject storedJson(const QString &path)
{
    const QSettings settings(path, QSettings::IniFormat);
    return QJsonDocument::fromJson(settings.value(SettingsKey).toString().toUtf8()).object();
}

void storeJson(const QString &path, const QJsonObject &json)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(SettingsKey, QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)));
}

// Both files of the audit, the pictures' and the rest, oldest first.
QList<QJsonObject> auditLines(const QString &dataPath)
{
    QList<QJsonObject> lines;
    for (const QString &name : {QStringLiteral("/audit.jsonl"), QStringLiteral("/audit-pictures.jsonl")}) {
        QFile file(dataPath + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                lines.append(QJsonDocument::fromJson(line).object());
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(QStringLiteral("time")).toString() < b.value(QStringLiteral("time")).toString();
    });
    return lines;
}

} // namespace

class TestClientPrivacy : public QObject
{
    Q_OBJECT

private slots:
    void screenshotsHideFacesAndEverythingSentIsAudited();

private:
    QString takeScreenshot(RunningDevice &device, DevServerProcess &server, QJsonObject *answer = nullptr);
};

QString TestClientPrivacy::takeScreenshot(RunningDevice &device, DevServerProcess &server, QJsonObject *answer)
{
    const QJsonObject image = device.command(QStringLiteral("Image"));
    if (answer)
        *answer = image;
    if (image.value(QStringLiteral("type")).toString() != QLatin1String("Response"))
        return {};
    const QString file = image.value(QStringLiteral("fields")).toObject().value(QStringLiteral("imageFile")).toString();
    return server.dataDir() + QStringLiteral("/screenshots/") + file;
}

void TestClientPrivacy::screenshotsHideFacesAndEverythingSentIsAudited()
{
    QTemporaryDir home;
    const QString dataPath = home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(PhotoScene::prepareHome(home.path()));
    const QString video = PhotoScene::writeVideo(home.path() + QStringLiteral("/two people.avi"));
    QVERIFY2(!video.isEmpty(), "photographs missing: see fetch-test-photos.sh");

    // A configuration stored before blurring existed: no BlurFaces field at all.
    const QString configPath = dataPath + QStringLiteral("/kestrelon.conf");
    {
        KestrelonClientConfig config(configPath);
        config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
        config.analyticsConfig.streamUrl = PhotoScene::fileUrl(video);
        config.analyticsConfig.allowSendExtraData = true;
        config.save();
    }
    QJsonObject stored = storedJson(configPath);
    QJsonObject analytics = stored.value(QStringLiteral("AnalyticsConfig")).toObject();
    QVERIFY(analytics.contains(QStringLiteral("BlurFaces")));
    analytics.remove(QStringLiteral("BlurFaces"));
    stored.insert(QStringLiteral("AnalyticsConfig"), analytics);
    storeJson(configPath, stored);

    DevServerProcess server;
    QVERIFY(server.start());
    RunningDevice device(home.path());
    device.server = &server;
    device.startRegistered(QStringLiteral("I"));
    QVector<QRect> faces;
    QTRY_VERIFY_WITH_TIMEOUT((faces = reportedFaces()).size() == 2, 60000);
    QVERIFY(device.storedConfig().analyticsConfig.blurFaces);

    // Blurred: our own detector finds nobody in what the server got.
    QTRY_VERIFY_WITH_TIMEOUT(device.analyticsRunning(), 30000);
    QJsonObject answer;
    QString blurredFile;
    QTRY_VERIFY2_WITH_TIMEOUT(!(blurredFile = takeScreenshot(device, server, &answer)).isEmpty(),
                              qPrintable(QJsonDocument(answer).toJson()), 15000);
    // A camera that was still settling may have refused pictures before this one: they are audited too.
    const int first = auditLines(dataPath).size() - 1;
    // So small that a face the library could not find is too small to recognise: a quarter of 640x480.
    const QImage blurred(blurredFile, "JPEG");
    QCOMPARE(blurred.size(), QSize(PhotoScene::Width / 4, PhotoScene::Height / 4));
    QCOMPARE(facesFoundIn(blurredFile, home.path()), 0);

    // Everything else that carries data off the device, and a refused picture.
    // The IP camera it already has, so the analytics restart on the same video.
    const QJsonObject camera{{QStringLiteral("CameraType"), 2147483647},
                             {QStringLiteral("CameraWidth"), 640},
                             {QStringLiteral("CameraHeight"), 480},
                             {QStringLiteral("CameraRotation"), 0}};
    for (const QString &name : {QStringLiteral("Logcat"), QStringLiteral("Settings"), QStringLiteral("Config")}) {
        const QJsonObject result = device.command(name, name == QLatin1String("Config") ? camera : QJsonObject());
        QVERIFY2(result.value(QStringLiteral("type")).toString() == QLatin1String("Response"),
                 qPrintable(QJsonDocument(result).toJson()));
    }
    device.setFrozen(true);
    QTRY_COMPARE_WITH_TIMEOUT(RunningDevice::errorText(device.command(QStringLiteral("Image"))), Frozen, 10000);
    device.setFrozen(false);

    // One line an answer, field by field; a refusal before the freeze arrived may add Image lines of its own.
    const QList<QJsonObject> lines = auditLines(dataPath).mid(first);
    QVERIFY2(lines.size() >= 5, qPrintable(QString::number(lines.size())));
    const QJsonObject image = lines.at(0);
    QCOMPARE(image.value(QStringLiteral("command")).toString(), QStringLiteral("Image"));
    QCOMPARE(image.value(QStringLiteral("result")).toString(), QStringLiteral("sent"));
    QVERIFY(image.value(QStringLiteral("id")).toInt() > 0);
    QVERIFY(image.value(QStringLiteral("bytes")).toInt() > QFileInfo(blurredFile).size());
    QCOMPARE(image.value(QStringLiteral("picture")).toObject(),
             (QJsonObject{{"width", 160}, {"height", 120}, {"faces", 2}, {"blurred", true}, {"scaled", true}}));
    QVERIFY(QDateTime::fromString(image.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
                .secsTo(QDateTime::currentDateTimeUtc()) < 300);
    QStringList ids{image.value(QStringLiteral("id")).toVariant().toString()};
    for (int i = 1; i < 4; ++i) {
        const QJsonObject line = lines.at(i);
        QCOMPARE(line.value(QStringLiteral("command")).toString(),
                 (QStringList{"Image", "Logcat", "Settings", "Config"}).at(i));
        QCOMPARE(line.value(QStringLiteral("result")).toString(), QStringLiteral("sent"));
        QVERIFY(line.value(QStringLiteral("bytes")).toInt() > 0);
        QVERIFY(!line.contains(QStringLiteral("picture")));
        ids << line.value(QStringLiteral("id")).toVariant().toString();
    }
    ids.removeDuplicates();
    QCOMPARE(ids.size(), 4);
    const QJsonObject refused = lines.last();
    QCOMPARE(refused.value(QStringLiteral("command")).toString(), QStringLiteral("Image"));
    QCOMPARE(refused.value(QStringLiteral("result")).toString(), QStringLiteral("refused"));
    QCOMPARE(refused.value(QStringLiteral("reason")).toString(), Frozen);
    QVERIFY(!refused.contains(QStringLiteral("picture")));

    // The local API serves the same record, newest first, and nothing that was sent.
    const HttpReply audit = HttpTestClient::get(RunningDevice::ApiPort, "/getAudit?format=json", 2000);
    QCOMPARE(audit.status(), 200);
    const QJsonArray served = QJsonDocument::fromJson(audit.body).array();
    QCOMPARE(served.size(), lines.size() + first);
    QCOMPARE(served.first().toObject(), lines.last());
    QCOMPARE(served.at(served.size() - 1 - first).toObject(), lines.first());
    QVERIFY(!audit.body.contains("Application version"));
    QCOMPARE(HttpTestClient::get(RunningDevice::ApiPort, "/getAudit?format=xml", 2000).status(), 400);

    // The stored configuration now says so, and turning it off survives a restart.
    QCOMPARE(
        storedJson(configPath).value(QStringLiteral("AnalyticsConfig")).toObject().value(QStringLiteral("BlurFaces")),
        QJsonValue(true));
    device.program.killAll();
    {
        KestrelonClientConfig config = device.storedConfig();
        config.analyticsConfig.blurFaces = false;
        config.save();
    }
    device.startRegistered(QStringLiteral("I"));
    QTRY_VERIFY_WITH_TIMEOUT(reportedFaces().size() == 2, 60000);
    QString plainFile;
    QTRY_VERIFY_WITH_TIMEOUT(!(plainFile = takeScreenshot(device, server)).isEmpty(), 15000);
    QCOMPARE(facesFoundIn(plainFile, home.path()), 2);
    const QList<QJsonObject> after = auditLines(dataPath);
    QCOMPARE(after.last().value(QStringLiteral("picture")).toObject(),
             (QJsonObject{{"width", 640}, {"height", 480}, {"faces", 2}, {"blurred", false}}));

    // Inside every face the two pictures differ strongly; on the wall only by the JPEG's and the scaling's noise.
    const QImage plain =
        QImage(plainFile, "JPEG").scaled(blurred.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (const QRect &face : qAsConst(faces)) {
        const QRect small(face.topLeft() / 4, face.size() / 4);
        const double inside = meanDifference(blurred, plain, small.intersected(plain.rect()));
        QVERIFY2(inside > 12.0, qPrintable(QString::number(inside)));
    }
    // The wall below the faces: the top corner can lie inside the margin blurred around a face found large.
    const double wall = meanDifference(blurred, plain, QRect(0, blurred.height() - 15, 15, 15));
    QVERIFY2(wall < 4.0, qPrintable(QString::number(wall)));
    device.program.killAll();
}

QTEST_GUILESS_MAIN(TestClientPrivacy)
#include "tst_clientprivacy.moc"
