#include "common/analyticsconfig.h"
#include "common/jsonarraywrapper.h"
#include "common/metatypes.h"
#include "common/usbcameraconfig.h"

#include <QtTest>

class TestConfigRecords : public QObject
{
    Q_OBJECT

private slots:
    void defaultsRoundTrip();
    void fromJson_data();
    void fromJson();
    void toString_data();
    void toString();
    void faceSizeTravelsAsDouble();
    void binaryStreamRoundTrip();
    void arrayWrapperStream_data();
    void arrayWrapperStream();
    void metaTypesTravelByName_data();
    void metaTypesTravelByName();
};

void TestConfigRecords::defaultsRoundTrip()
{
    const AnalyticsConfig defaults;
    AnalyticsConfig read;
    read.fromJson(defaults.toJson());
    QVERIFY(read == defaults);
    QCOMPARE(defaults.toJson().keys(),
             (QStringList{"AllowSendExtraData", "BlurFaces", "BlurPicture", "CameraRotation", "CameraType",
                          "MaxFaceSize", "MinFaceSize", "StreamUrl", "USBCameraConfig", "VideoWorkerConfig"}));
    QCOMPARE(defaults.toJson().value(QStringLiteral("USBCameraConfig")).toObject(),
             (QJsonObject{{"CameraID", 0}, {"CameraWidth", 640}, {"CameraHeight", 480}}));

    AnalyticsConfig unchanged;
    unchanged.cameraType = 4;
    unchanged.fromJson(QJsonObject());
    QCOMPARE(unchanged.cameraType, 4);
}

void TestConfigRecords::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("extra");
    QTest::addColumn<bool>("blur");

    // The record starts as type 4, rotation 2, width 800, url "u", extra data allowed.
    QTest::newRow("negative type kept") << QByteArray(R"({"CameraType": -1})") << 4 << 2 << 800 << "u" << true << true;
    QTest::newRow("string type becomes 0")
        << QByteArray(R"({"CameraType": "abc"})") << 0 << 2 << 800 << "u" << true << true;
    QTest::newRow("negative rotation kept")
        << QByteArray(R"({"CameraRotation": -3})") << 4 << 2 << 800 << "u" << true << true;
    QTest::newRow("nested camera") << QByteArray(R"({"USBCameraConfig": {"CameraWidth": 1280}})") << 4 << 2 << 1280
                                   << "u" << true << true;
    QTest::newRow("nested camera wrong type")
        << QByteArray(R"({"USBCameraConfig": {"CameraWidth": "wide"}})") << 4 << 2 << 0 << "u" << true << true;
    QTest::newRow("wrong types") << QByteArray(R"({"StreamUrl": 5, "AllowSendExtraData": "yes"})") << 4 << 2 << 800
                                 << "" << false << true;
    QTest::newRow("all set") << QByteArray(R"({"CameraType": 1, "CameraRotation": 3, "StreamUrl": "rtsp://x"})") << 1
                             << 3 << 800 << "rtsp://x" << true << true;
    // Only a stored false turns blurring off: a record written before the setting existed blurs.
    QTest::newRow("blur off") << QByteArray(R"({"BlurFaces": false})") << 4 << 2 << 800 << "u" << true << false;
    QTest::newRow("blur not a flag") << QByteArray(R"({"BlurFaces": "no"})") << 4 << 2 << 800 << "u" << true << true;
}

void TestConfigRecords::fromJson()
{
    QFETCH(QByteArray, json);
    AnalyticsConfig config;
    config.cameraType = 4;
    config.cameraRotation = 2;
    config.usbCameraConfig.cameraWidth = 800;
    config.streamUrl = QStringLiteral("u");
    config.allowSendExtraData = true;

    config.fromJson(QJsonDocument::fromJson(json).object());
    QTEST(config.cameraType, "type");
    QTEST(config.cameraRotation, "rotation");
    QTEST(config.usbCameraConfig.cameraWidth, "width");
    QTEST(config.streamUrl, "url");
    QTEST(config.allowSendExtraData, "extra");
    QTEST(config.blurFaces, "blur");
}

void TestConfigRecords::toString_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");

    QTest::newRow("usb") << 1 << 0 << "sim://persons=3"
                         << "CameraType: USB(1)\nCameraID: 2 Resolution: 1280x720\nCameraRotation: Normal(0)\n"
                            "AllowSendExtraData: 1\nMinimum face size: 0.25 Maximum face size: 1";
    QTest::newRow("ip") << 4 << 3 << "sim://persons=3"
                        << "CameraType: IP(4)\nStream url: sim://persons=3\nCameraRotation: +180(3)\n"
                           "AllowSendExtraData: 1\nMinimum face size: 0.25 Maximum face size: 1";
    QTest::newRow("ip with login") << 4 << 0 << "rtsp://u:secret@10.0.0.5:554/live"
                                   << "CameraType: IP(4)\nStream url: rtsp://u:***@10.0.0.5:554/live\n"
                                      "CameraRotation: Normal(0)\nAllowSendExtraData: 1\n"
                                      "Minimum face size: 0.25 Maximum face size: 1";
    QTest::newRow("undefined") << 2 << 7 << "sim://persons=3"
                               << "CameraType: Undefined(2)\nCameraRotation: Undefined(7)\n"
                                  "AllowSendExtraData: 1\nMinimum face size: 0.25 Maximum face size: 1";
}

void TestConfigRecords::toString()
{
    QFETCH(int, type);
    QFETCH(int, rotation);
    QFETCH(QString, url);
    AnalyticsConfig config;
    config.cameraType = type;
    config.cameraRotation = rotation;
    config.usbCameraConfig = USBCameraConfig(2, 1280, 720);
    config.streamUrl = url;
    config.allowSendExtraData = true;
    config.minFaceSize = 0.25F;
    QTEST(config.toString(), "expected");
}

void TestConfigRecords::faceSizeTravelsAsDouble()
{
    AnalyticsConfig config;
    config.minFaceSize = 0.25F;
    const QJsonValue written = config.toJson().value(QStringLiteral("MinFaceSize"));
    QVERIFY(written.isDouble());
    QCOMPARE(written.toDouble(), 0.25);
    AnalyticsConfig read;
    read.fromJson(config.toJson());
    QCOMPARE(read.minFaceSize, 0.25F);
}

void TestConfigRecords::binaryStreamRoundTrip()
{
    AnalyticsConfig config;
    config.cameraType = 4;
    config.streamUrl = QStringLiteral("rtsp://kamera/straße");
    config.usbCameraConfig = USBCameraConfig(1, 1920, 1080);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << config;
    }
    QDataStream in(bytes);
    AnalyticsConfig read;
    in >> read;
    QVERIFY(read == config);
}

void TestConfigRecords::arrayWrapperStream_data()
{
    QTest::addColumn<bool>("valid");
    QTest::newRow("valid") << true;
    QTest::newRow("not binary json") << false;
}

void TestConfigRecords::arrayWrapperStream()
{
    QFETCH(bool, valid);
    const JsonArrayWrapper wrapper(QJsonArray{QJsonObject{{"CameraID", 0}}, QJsonObject{{"CameraID", 1}}});
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        if (valid)
            out << wrapper;
        else
            out << QByteArray("garbage bytes that are not binary json");
    }
    QDataStream in(bytes);
    JsonArrayWrapper read(QJsonArray{1, 2, 3});
    in >> read;
    QCOMPARE(read.array, valid ? wrapper.array : QJsonArray());
}

void TestConfigRecords::metaTypesTravelByName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("streamable");

    QTest::newRow("status") << QByteArray("KestrelonStatus::Status") << true;
    QTest::newRow("status list") << QByteArray("KestrelonStatus::StatusList") << true;
    QTest::newRow("usb camera") << QByteArray("USBCameraConfig") << true;
    QTest::newRow("analytics") << QByteArray("AnalyticsConfig") << true;
    QTest::newRow("array") << QByteArray("JsonArrayWrapper") << true;
    QTest::newRow("client config") << QByteArray("KestrelonClientConfig") << true;
    QTest::newRow("persons") << QByteArray("std::vector<PersonInfo>") << false;
}

// Queued connections and the remote-object link look the types up by these names.
void TestConfigRecords::metaTypesTravelByName()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, streamable);
    registerCommonMetaTypes();
    const int type = QMetaType::type(name.constData());
    QVERIFY2(type != QMetaType::UnknownType, name.constData());
    if (!streamable)
        return;
    const QVariant value(type, nullptr);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    QVERIFY(QMetaType::save(out, type, value.constData()));
}

QTEST_GUILESS_MAIN(TestConfigRecords)
#include "tst_configrecords.moc"
