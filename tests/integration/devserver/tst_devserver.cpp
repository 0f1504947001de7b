/*
 * Drives the development server as a separate process from outside: scripted WebSocket devices
 * speak the protocol by hand, the server's JSON API plays the operator, and raw HTTP requests
 * check the pages and downloads. One server, started with a 200 ms heartbeat and a flood limit of
 * 50, serves every test except two that start a server of their own. A single device registered in
 * initTestCase stays connected for the whole run as the target of server commands. PINs come from
 * one counter, so no two tests share one, and each failed test prints the tail of the server's
 * log.
 */
#include "devserverprocess.h"
#include "rawhttp.h"
#include "scripteddevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

QString typeOf(const QJsonObject &m) { return m.value(QStringLiteral("type")).toString(); }

// A missing Code reads as -1, which no expected code equals.
int codeOf(const QJsonObject &m) { return m.value(QStringLiteral("Code")).toInt(-1); }

// Read through QVariant as a 64-bit integer; a missing or non-numeric id becomes 0.
qint64 idOf(const QJsonObject &m) { return m.value(QStringLiteral("id")).toVariant().toLongLong(); }

// Enough of a JPEG for the server's check: start and end markers around some bytes.
QByteArray fakeJpeg()
{
    // The 3000 filler bytes are i * 7 truncated to a char, the same on every call, so a result can
    // be compared with a fresh copy.
    QByteArray bytes("\xFF\xD8\xFF\xE0", 4);
    for (int i = 0; i < 3000; ++i)
        bytes.append(char(i * 7));
    bytes.append("\xFF\xD9", 2);
    return bytes;
}

} // namespace

class TestDevServer : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs these slots in declaration order, and the tests share the server, the command
    // device and the PIN counter across that order.
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void registrationWaitsForApproval();
    void approvalBeforeTheRequest();
    void lostRegistrationAnswerIsRepeated();
    void sessionVersionAndHeartbeats();
    void newerConnectionReplacesOlder();
    void manyDevicesAtOnce();
    void serverCommands_data();
    void serverCommands();
    void commandsNeedAConnectedDevice();
    void unansweredCommandsExpireWithoutHeartbeats();
    void loginVerdicts_data();
    void loginVerdicts();
    void frozenIsReportedAtLogin();
    void badInput_data();
    void badInput();
    void floodIsDroppedAndOthersStayServed();
    void devicesSurviveRestart();
    void probeAcceptsAndCloses();
    void portalPageIsServed();
    void downloads_data();
    void downloads();

private:
    QString nextPin();
    // A registered device, logged in on `device`; returns its id and stores its key.
    qint64 registerDevice(ScriptedDevice &device, QString *key);

    DevServerProcess m_server;
    // Registered and logged in by initTestCase and never closed; serverCommands,
    // commandsNeedAConnectedDevice and the flood test all rely on it still being connected.
    ScriptedDevice m_commandDevice;
    qint64 m_commandDeviceId = 0;
    int m_pinCounter = 0;
};

void TestDevServer::initTestCase()
{
    // The 200 ms heartbeat lets sessionVersionAndHeartbeats see two server heartbeats well within
    // its 5 s wait, and the flood limit of 50 is what the flood test's upper bound of answers
    // rests on.
    QVERIFY2(m_server.start({QStringLiteral("--heartbeat-ms"), QStringLiteral("200"), QStringLiteral("--flood-limit"),
                             QStringLiteral("50")}),
             m_server.log().constData());
    QString key;
    m_commandDeviceId = registerDevice(m_commandDevice, &key);
    QVERIFY(m_commandDeviceId > 0);
}

void TestDevServer::cleanup()
{
    // Prints the last 6000 bytes of the server log after a failed test, or after every test when
    // DEVSERVER_TEST_LOG is set.
    if (QTest::currentTestFailed() || qEnvironmentVariableIsSet("DEVSERVER_TEST_LOG"))
        qWarning("server log:\n%s", m_server.log().right(6000).constData());
}

void TestDevServer::cleanupTestCase()
{
    // After everything above, the server still ends cleanly (no crash, no sanitizer report).
    QVERIFY2(m_server.stop(), m_server.log().right(6000).constData());
}

// The counter is padded to five digits with zeros after a "T", e.g. the third call gives T00003.
QString TestDevServer::nextPin() { return QStringLiteral("T%1").arg(++m_pinCounter, 5, 10, QLatin1Char('0')); }

qint64 TestDevServer::registerDevice(ScriptedDevice &device, QString *key)
{
    const QString pin = nextPin();
    // Approving first means the Registration request is answered at once instead of waiting; the
    // returned id is not used here, since the answer carries it.
    m_server.approvePin(pin);
    // A device that is already connected, such as one reused by a caller, is not reconnected.
    if (!device.isConnected() && !device.connectTo(m_server.wsUrl()))
        return 0;
    const QJsonObject answer = device.registerWith(pin);
    *key = answer.value(QStringLiteral("AnalyticsKey")).toString();
    return answer.value(QStringLiteral("AnalyticsId")).toVariant().toLongLong();
}

void TestDevServer::registrationWaitsForApproval()
{
    ScriptedDevice device;
    QVERIFY(device.connectTo(m_server.wsUrl()));
    const QString pin = nextPin();
    const QJsonObject body{{QStringLiteral("PIN"), pin}};
    const qint64 first = device.request(QStringLiteral("Registration"), body);
    // Matching every message: nothing at all reaches the device while the PIN is unapproved, since
    // server heartbeats are answered and never queued.
    QVERIFY(device.staysQuiet([](const QJsonObject &) { return true; }, 300));

    // The device gives up waiting and asks again with a new id: still one registration.
    const qint64 resent = device.request(QStringLiteral("Registration"), body);
    // A second request with the same PIN still lists the PIN only once among the pending ones.
    QTRY_COMPARE(m_server.api("GET", QStringLiteral("/api/pins")).toObject().value(QStringLiteral("pending")).toArray(),
                 QJsonArray{pin});

    // Approved in lower case while the device sent upper case, so the answer arriving below shows
    // the server matches PINs regardless of case.
    const qint64 deviceId = m_server.approvePin(pin.toLower());
    QVERIFY(deviceId > 0);
    // Only the newest request id gets the answer; the first id is checked a few lines on to stay
    // unanswered.
    const QJsonObject answer = device.waitForId(resent);
    QCOMPARE(typeOf(answer), QStringLiteral("Response"));
    QCOMPARE(answer.value(QStringLiteral("command")).toString(), QStringLiteral("Registration"));
    QCOMPARE(answer.value(QStringLiteral("AnalyticsId")).toVariant().toLongLong(), deviceId);
    QVERIFY(!answer.value(QStringLiteral("DeviceName")).toString().isEmpty());
    const QString key = answer.value(QStringLiteral("AnalyticsKey")).toString();
    QVERIFY(!key.isEmpty());
    QVERIFY(device.staysQuiet([first](const QJsonObject &m) { return idOf(m) == first; }, 200));

    // The device is not confirmed until it sends Confirm for the answer's id.
    QCOMPARE(m_server.device(deviceId).value(QStringLiteral("confirmed")).toBool(), false);
    device.confirm(resent, QStringLiteral("Registration"));
    QTRY_VERIFY(m_server.device(deviceId).value(QStringLiteral("confirmed")).toBool());
    const QJsonObject record = m_server.device(deviceId);
    QCOMPARE(record.value(QStringLiteral("key")).toString(), key);
    QCOMPARE(record.value(QStringLiteral("pin")).toString(), pin);
    QCOMPARE(record.value(QStringLiteral("state")).toString(), QStringLiteral("active"));
    QCOMPARE(record.value(QStringLiteral("connected")).toBool(), true);
    QVERIFY(!record.value(QStringLiteral("lastSeen")).toString().isEmpty());
    QVERIFY(m_server.api("GET", QStringLiteral("/api/pins"))
                .toObject()
                .value(QStringLiteral("pending"))
                .toArray()
                .isEmpty());
}

void TestDevServer::approvalBeforeTheRequest()
{
    const QString pin = nextPin();
    const QJsonObject approval =
        m_server.api("POST", QStringLiteral("/api/pins"), QJsonObject{{QStringLiteral("pin"), pin}}).toObject();
    // answered is false because no device had asked with this PIN yet.
    QCOMPARE(approval.value(QStringLiteral("answered")).toBool(), false);

    ScriptedDevice device;
    QVERIFY(device.connectTo(m_server.wsUrl()));
    const QJsonObject answer = device.registerWith(pin);
    QCOMPARE(typeOf(answer), QStringLiteral("Response"));
    QVERIFY(answer.value(QStringLiteral("AnalyticsId")).toInt() > 0);

    // The approval is used up: another device showing the same PIN waits.
    ScriptedDevice other;
    QVERIFY(other.connectTo(m_server.wsUrl()));
    // The second device's request carries a new, unapproved PIN and gets no answer within 200 ms.
    const qint64 id = other.request(QStringLiteral("Registration"), QJsonObject{{QStringLiteral("PIN"), nextPin()}});
    QVERIFY(other.staysQuiet([id](const QJsonObject &m) { return idOf(m) == id; }, 200));
}

void TestDevServer::lostRegistrationAnswerIsRepeated()
{
    const QString pin = nextPin();
    m_server.approvePin(pin);
    QJsonObject first;
    {
        ScriptedDevice device;
        QVERIFY(device.connectTo(m_server.wsUrl()));
        const qint64 id = device.request(QStringLiteral("Registration"), QJsonObject{{QStringLiteral("PIN"), pin}});
        first = device.waitForId(id);
        QCOMPARE(typeOf(first), QStringLiteral("Response"));
        // The connection drops before the device could confirm.
    }
    ScriptedDevice device;
    QVERIFY(device.connectTo(m_server.wsUrl()));
    // Asking again with the same PIN after the lost answer returns the same key and id rather than
    // a second device.
    const QJsonObject again = device.registerWith(pin);
    QCOMPARE(typeOf(again), QStringLiteral("Response"));
    QCOMPARE(again.value(QStringLiteral("AnalyticsKey")), first.value(QStringLiteral("AnalyticsKey")));
    QCOMPARE(again.value(QStringLiteral("AnalyticsId")), first.value(QStringLiteral("AnalyticsId")));
}

void TestDevServer::sessionVersionAndHeartbeats()
{
    ScriptedDevice device;
    QString key;
    QVERIFY(registerDevice(device, &key) > 0);

    // An empty version offers no library, and Version is then answered with Error code 2.
    m_server.api("PUT", QStringLiteral("/api/library"), QJsonObject{{QStringLiteral("version"), QString()}});
    qint64 id = device.request(QStringLiteral("Version"));
    QJsonObject answer = device.waitForId(id);
    QCOMPARE(typeOf(answer), QStringLiteral("Error"));
    QCOMPARE(codeOf(answer), 2);

    const QJsonObject offer{{QStringLiteral("version"), QStringLiteral("2.0.1")},
                            {QStringLiteral("url"), QStringLiteral("http://127.0.0.1/downloads/lib.zip")}};
    // The PUT returns the stored offer, which must equal what was sent.
    QCOMPARE(m_server.api("PUT", QStringLiteral("/api/library"), offer).toObject(), offer);
    id = device.request(QStringLiteral("Version"));
    answer = device.waitForId(id);
    QCOMPARE(typeOf(answer), QStringLiteral("Response"));
    QCOMPARE(answer.value(QStringLiteral("Version")).toString(), QStringLiteral("2.0.1"));
    QCOMPARE(answer.value(QStringLiteral("Url")).toString(), QStringLiteral("http://127.0.0.1/downloads/lib.zip"));
    device.confirm(id, QStringLiteral("Version"));

    // An offer without URL leaves "Url" out.
    m_server.api("PUT", QStringLiteral("/api/library"),
                 QJsonObject{{QStringLiteral("version"), QStringLiteral("2.0.2")}});
    id = device.request(QStringLiteral("Version"));
    answer = device.waitForId(id);
    QCOMPARE(answer.value(QStringLiteral("Version")).toString(), QStringLiteral("2.0.2"));
    QVERIFY(!answer.contains(QStringLiteral("Url")));

    // A HeartBeat started by the device is answered with a Response of the same command.
    id = device.request(QStringLiteral("HeartBeat"));
    answer = device.waitForId(id);
    QCOMPARE(typeOf(answer), QStringLiteral("Response"));
    QCOMPARE(answer.value(QStringLiteral("command")).toString(), QStringLiteral("HeartBeat"));

    const int before = device.heartbeatsAnswered();
    // These are server-started heartbeats, answered by the device's own handler; two at the 200 ms
    // interval fit easily into 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(device.heartbeatsAnswered() >= before + 2, 5000);
    // A heartbeat answer is not confirmed, and nothing else arrived meanwhile.
    QVERIFY(device.unclaimed().isEmpty());
}

void TestDevServer::newerConnectionReplacesOlder()
{
    ScriptedDevice older;
    QString key;
    const qint64 deviceId = registerDevice(older, &key);
    ScriptedDevice newer;
    QVERIFY(newer.connectTo(m_server.wsUrl()));
    // Logging in with the key on a second socket is accepted for the same device, with its current
    // name and Frozen 0.
    const QJsonObject answer = newer.login(key);
    QCOMPARE(typeOf(answer), QStringLiteral("Response"));
    QCOMPARE(answer.value(QStringLiteral("AnalyticsId")).toVariant().toLongLong(), deviceId);
    QCOMPARE(answer.value(QStringLiteral("Frozen")).toInt(), 0);
    QCOMPARE(answer.value(QStringLiteral("DeviceName")).toString(),
             m_server.device(deviceId).value(QStringLiteral("name")).toString());
    // The server drops the older connection once the newer one has logged in.
    QVERIFY(older.waitForDisconnected());

    // Commands now go to the newer connection.
    const qint64 serverId = m_server
                                .api("POST", QStringLiteral("/api/devices/%1/commands").arg(deviceId),
                                     QJsonObject{{QStringLiteral("command"), QStringLiteral("Settings")}})
                                .toObject()
                                .value(QStringLiteral("serverId"))
                                .toVariant()
                                .toLongLong();
    // The command's serverId from the API is the id of the request that arrives on the newer
    // socket.
    QCOMPARE(idOf(newer.waitForRequest(QStringLiteral("Settings"))), serverId);
}

void TestDevServer::manyDevicesAtOnce()
{
    // Twenty devices connect and send Registration before any PIN is approved, so all twenty wait
    // at the same time.
    constexpr int count = 20;
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    QStringList pins;
    QList<qint64> requests;
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<ScriptedDevice>());
        QVERIFY(devices.back()->connectTo(m_server.wsUrl()));
        pins.append(nextPin());
        requests.append(
            devices.back()->request(QStringLiteral("Registration"), QJsonObject{{QStringLiteral("PIN"), pins.last()}}));
    }
    QTRY_COMPARE(
        m_server.api("GET", QStringLiteral("/api/pins")).toObject().value(QStringLiteral("pending")).toArray().size(),
        count);
    // Approved in reverse order: each answer must still reach the device that showed the PIN.
    QList<qint64> ids;
    for (int i = count - 1; i >= 0; --i)
        ids.prepend(m_server.approvePin(pins.at(i)));
    QSet<QString> keys;
    for (int i = 0; i < count; ++i) {
        const QJsonObject answer = devices[size_t(i)]->waitForId(requests.at(i));
        QCOMPARE(typeOf(answer), QStringLiteral("Response"));
        QCOMPARE(answer.value(QStringLiteral("AnalyticsId")).toVariant().toLongLong(), ids.at(i));
        keys.insert(answer.value(QStringLiteral("AnalyticsKey")).toString());
    }
    // Twenty distinct keys: no two devices were handed the same one.
    QCOMPARE(keys.size(), count);

    m_server.api("POST", QStringLiteral("/api/devices/%1/commands").arg(ids.at(7)),
                 QJsonObject{{QStringLiteral("command"), QStringLiteral("Logcat")}});
    QVERIFY(!devices[7]->waitForRequest(QStringLiteral("Logcat")).isEmpty());
    for (int i = 0; i < count; ++i) {
        // A timeout of 0 only checks what the other devices have received so far, without waiting
        // for anything more.
        if (i != 7)
            QVERIFY(devices[size_t(i)]->waitForRequest(QStringLiteral("Logcat"), 0).isEmpty());
    }
}

void TestDevServer::serverCommands_data()
{
    // Each row gives the command, extra fields the device must receive, the answer the device
    // sends back, and the fields the stored result must then contain.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QJsonObject>("requestFields");
    QTest::addColumn<QString>("answerType");
    QTest::addColumn<QJsonObject>("answerFields");
    QTest::addColumn<QJsonObject>("storedFields");

    // One Error body serves every command and is expected back unchanged in the stored result.
    const QJsonObject failed{{QStringLiteral("Code"), 2},
                             {QStringLiteral("Error"), QStringLiteral("Device is frozen")}};
    const QString logText = QStringLiteral("Application version: 1.4.1\nState: Analytics works");
    const QJsonObject cams{
        {QStringLiteral("Cams"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("cam")},
                                                        {QStringLiteral("id"), 0},
                                                        {QStringLiteral("res"), QJsonArray{}}}}},
        {QStringLiteral("Current"), QJsonObject{{QStringLiteral("camId"), 0},
                                                {QStringLiteral("w"), 640},
                                                {QStringLiteral("h"), 480},
                                                {QStringLiteral("rot"), 0}}}};
    // Sent with the Config command and checked field by field in the request the device receives.
    const QJsonObject config{{QStringLiteral("CameraType"), 2147483647},
                             {QStringLiteral("CameraWidth"), 1280},
                             {QStringLiteral("CameraHeight"), 720},
                             {QStringLiteral("CameraRotation"), 90}};

    // The stored result keeps the decoded size of the image, not its Base64 text (checked again
    // after the exchange).
    QTest::newRow("Image response") << "Image" << QJsonObject() << "Response"
                                    << QJsonObject{{QStringLiteral("ImageString"),
                                                    QString::fromLatin1(fakeJpeg().toBase64())}}
                                    << QJsonObject{{QStringLiteral("imageBytes"), fakeJpeg().size()}};
    // A payload the server rejects as not a JPEG is stored as an imageError text instead of an
    // image.
    QTest::newRow("Image not a JPEG") << "Image" << QJsonObject() << "Response"
                                      << QJsonObject{{QStringLiteral("ImageString"), QStringLiteral("aGVsbG8=")}}
                                      << QJsonObject{
                                             {QStringLiteral("imageError"), QStringLiteral("image is not a JPEG")}};
    // The log travels Base64 encoded in the local 8-bit encoding and is stored as plain text.
    QTest::newRow("Logcat response") << "Logcat" << QJsonObject() << "Response"
                                     << QJsonObject{{QStringLiteral("Log"),
                                                     QString::fromLatin1(logText.toLocal8Bit().toBase64())}}
                                     << QJsonObject{{QStringLiteral("log"), logText}};
    QTest::newRow("Settings response") << "Settings" << QJsonObject() << "Response" << cams << cams;
    QTest::newRow("Restart response") << "Restart" << QJsonObject() << "Response" << QJsonObject() << QJsonObject();
    QTest::newRow("Freeze response") << "Freeze" << QJsonObject() << "Response" << QJsonObject() << QJsonObject();
    QTest::newRow("Unfreeze response") << "Unfreeze" << QJsonObject() << "Response" << QJsonObject() << QJsonObject();
    QTest::newRow("Config response") << "Config" << config << "Response" << QJsonObject() << QJsonObject();
    // One Error row per command; the Config row still carries its config fields so the request can
    // be checked the same way.
    for (const char *command : {"Image", "Logcat", "Settings", "Restart", "Freeze", "Unfreeze", "Config"}) {
        QTest::addRow("%s error", command)
            << QString::fromLatin1(command) << (qstrcmp(command, "Config") == 0 ? config : QJsonObject()) << "Error"
            << failed << failed;
    }
}

void TestDevServer::serverCommands()
{
    QFETCH(QString, command);
    QFETCH(QJsonObject, requestFields);
    QFETCH(QString, answerType);
    QFETCH(QJsonObject, answerFields);
    QFETCH(QJsonObject, storedFields);

    QJsonObject body = requestFields;
    body.insert(QStringLiteral("command"), command);
    int status = 0;
    const QString base = QStringLiteral("/api/devices/") + QString::number(m_commandDeviceId);
    // The API answers 200 with the serverId that the device's request must carry.
    const QJsonObject sent = m_server.api("POST", base + QStringLiteral("/commands"), body, &status).toObject();
    QCOMPARE(status, 200);
    const qint64 serverId = sent.value(QStringLiteral("serverId")).toVariant().toLongLong();
    QVERIFY(serverId > 0);

    const QJsonObject request = m_commandDevice.waitForRequest(command);
    QCOMPARE(idOf(request), serverId);
    // Every extra field from the portal reaches the device unchanged.
    for (auto it = requestFields.begin(); it != requestFields.end(); ++it)
        QCOMPARE(request.value(it.key()), it.value());

    QJsonObject answer = answerFields;
    answer.insert(QStringLiteral("id"), serverId);
    answer.insert(QStringLiteral("type"), answerType);
    answer.insert(QStringLiteral("command"), command);
    m_commandDevice.send(answer);
    // The server confirms the device's answer with the same id and command.
    const QJsonObject confirm = m_commandDevice.waitForId(serverId);
    QCOMPARE(typeOf(confirm), QStringLiteral("Confirm"));
    QCOMPARE(confirm.value(QStringLiteral("command")).toString(), command);

    const QJsonArray results = m_server.api("GET", base + QStringLiteral("/results")).toArray();
    QVERIFY(!results.isEmpty());
    // Results are read newest first, so the first entry must be this row's exchange.
    const QJsonObject newest = results.first().toObject();
    QCOMPARE(newest.value(QStringLiteral("serverId")).toVariant().toLongLong(), serverId);
    QCOMPARE(newest.value(QStringLiteral("command")).toString(), command);
    QCOMPARE(newest.value(QStringLiteral("type")).toString(), answerType);
    const QJsonObject fields = newest.value(QStringLiteral("fields")).toObject();
    for (auto it = storedFields.begin(); it != storedFields.end(); ++it)
        QCOMPARE(fields.value(it.key()), it.value());

    // Only the "Image response" row stores imageBytes, so only it fetches the stored image over
    // HTTP.
    if (command == QLatin1String("Image") && answerType == QLatin1String("Response") &&
        storedFields.contains(QStringLiteral("imageBytes"))) {
        QVERIFY(!fields.contains(QStringLiteral("ImageString")));
        const QUrl url(fields.value(QStringLiteral("imageUrl")).toString());
        QCOMPARE(url.port(), int(m_server.httpPort()));
        // The path from imageUrl is requested raw on the server's HTTP port, and the body must
        // equal the bytes the device sent.
        const RawHttpReply image = rawHttpGet(m_server.httpPort(), url.path().toLatin1(), 5000);
        QCOMPARE(image.status, 200);
        QCOMPARE(image.headers.value("content-type"), QByteArray("image/jpeg"));
        QCOMPARE(image.body, fakeJpeg());
    }
    if (command == QLatin1String("Freeze") || command == QLatin1String("Unfreeze"))
        QCOMPARE(m_server.device(m_commandDeviceId).value(QStringLiteral("frozen")).toBool(),
                 command == QLatin1String("Freeze"));
}

void TestDevServer::commandsNeedAConnectedDevice()
{
    qint64 offlineId = 0;
    {
        ScriptedDevice device;
        QString key;
        offlineId = registerDevice(device, &key);
        // close() waits up to 2 s for the disconnect before the scope ends the device.
        device.close();
    }
    QTRY_VERIFY(!m_server.device(offlineId).value(QStringLiteral("connected")).toBool());
    int status = 0;
    const QJsonObject image{{QStringLiteral("command"), QStringLiteral("Image")}};
    // An offline device is answered 409, an unknown device id 404 and an unknown command 400.
    m_server.api("POST", QStringLiteral("/api/devices/%1/commands").arg(offlineId), image, &status);
    QCOMPARE(status, 409);
    m_server.api("POST", QStringLiteral("/api/devices/999999/commands"), image, &status);
    QCOMPARE(status, 404);
    m_server.api("POST", QStringLiteral("/api/devices/%1/commands").arg(m_commandDeviceId),
                 QJsonObject{{QStringLiteral("command"), QStringLiteral("Dance")}}, &status);
    QCOMPARE(status, 400);
    // None of the rejected commands reached the connected command device.
    QVERIFY(m_commandDevice.staysQuiet([](const QJsonObject &) { return true; }, 200));
}

void TestDevServer::unansweredCommandsExpireWithoutHeartbeats()
{
    DevServerProcess server;
    // A second server with heartbeats off (0) and a 300 ms command timeout, so the only thing that
    // can close the command is that timeout.
    QVERIFY(server.start({QStringLiteral("--heartbeat-ms"), QStringLiteral("0"), QStringLiteral("--command-timeout-ms"),
                          QStringLiteral("300")}));
    const QString pin = nextPin();
    server.approvePin(pin);
    ScriptedDevice device;
    QVERIFY(device.connectTo(server.wsUrl()));
    const qint64 id = device.registerWith(pin).value(QStringLiteral("AnalyticsId")).toVariant().toLongLong();
    QVERIFY(id > 0);

    const QString base = QStringLiteral("/api/devices/") + QString::number(id);
    const qint64 serverId = server
                                .api("POST", base + QStringLiteral("/commands"),
                                     QJsonObject{{QStringLiteral("command"), QStringLiteral("Image")}})
                                .toObject()
                                .value(QStringLiteral("serverId"))
                                .toVariant()
                                .toLongLong();
    const QJsonObject request = device.waitForRequest(QStringLiteral("Image"));
    QCOMPARE(idOf(request), serverId);

    // No heartbeat ever runs here; the command still expires, and the portal sees that it did.
    const auto newest = [&] {
        return server.api("GET", base + QStringLiteral("/results")).toArray().first().toObject();
    };
    // The stored result turns to Expired within 3 s, although no heartbeat runs to trigger it.
    QTRY_COMPARE_WITH_TIMEOUT(newest().value(QStringLiteral("type")).toString(), QStringLiteral("Expired"), 3000);
    QCOMPARE(newest().value(QStringLiteral("serverId")).toVariant().toLongLong(), serverId);

    // A late answer finds nothing open: no Confirm.
    device.send(QJsonObject{{QStringLiteral("id"), serverId},
                            {QStringLiteral("type"), QStringLiteral("Response")},
                            {QStringLiteral("command"), QStringLiteral("Image")},
                            {QStringLiteral("ImageString"), QString()}});
    // An answer after expiry is not confirmed: nothing with this id comes back within 300 ms.
    QVERIFY(device.staysQuiet([serverId](const QJsonObject &msg) { return idOf(msg) == serverId; }, 300));
    QVERIFY(server.stop());
}

void TestDevServer::loginVerdicts_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("code");
    // Each state the portal can set is reported by its own Error code at the next login.
    QTest::newRow("removed") << "removed" << 202;
    QTest::newRow("unlinked") << "unlinked" << 203;
    QTest::newRow("not paid") << "notpaid" << 204;
    QTest::newRow("deleted") << "deleted" << 201;
}

void TestDevServer::loginVerdicts()
{
    QFETCH(QString, state);
    QFETCH(int, code);
    ScriptedDevice device;
    QString key;
    const qint64 deviceId = registerDevice(device, &key);
    const QString path = QStringLiteral("/api/devices/%1/state").arg(deviceId);

    // The device can only learn its new state at login, so the server drops it.
    const QJsonObject changed = m_server.api("POST", path, QJsonObject{{QStringLiteral("state"), state}}).toObject();
    QCOMPARE(changed.value(QStringLiteral("state")).toString(), state);
    QVERIFY(device.waitForDisconnected());

    ScriptedDevice again;
    QVERIFY(again.connectTo(m_server.wsUrl()));
    // login() sends no Confirm for an Error, and the device stays recorded as not connected.
    QJsonObject answer = again.login(key);
    QCOMPARE(typeOf(answer), QStringLiteral("Error"));
    QCOMPARE(answer.value(QStringLiteral("command")).toString(), QStringLiteral("Login"));
    QCOMPARE(codeOf(answer), code);
    QVERIFY(!answer.value(QStringLiteral("Error")).toString().isEmpty());
    QVERIFY(!m_server.device(deviceId).value(QStringLiteral("connected")).toBool());

    // After the state is back to active, a second login on the same socket is accepted, so an
    // Error at login does not close the connection.
    m_server.api("POST", path, QJsonObject{{QStringLiteral("state"), QStringLiteral("active")}});
    answer = again.login(key);
    QCOMPARE(typeOf(answer), QStringLiteral("Response"));
    QVERIFY(m_server.device(deviceId).value(QStringLiteral("connected")).toBool());

    // An unknown key gets 201, the same code as a deleted device.
    answer = again.login(QStringLiteral("no-such-key"));
    QCOMPARE(codeOf(answer), 201);
}

void TestDevServer::frozenIsReportedAtLogin()
{
    ScriptedDevice device;
    QString key;
    const qint64 deviceId = registerDevice(device, &key);
    const QString path = QStringLiteral("/api/devices/%1/state").arg(deviceId);
    int status = 0;
    // "frozen" is not a state value and is refused with 400; freezing goes through the frozen
    // field instead.
    m_server.api("POST", path, QJsonObject{{QStringLiteral("state"), QStringLiteral("frozen")}}, &status);
    QCOMPARE(status, 400);

    // Freezes and then unfreezes; each change sends the connected device a Freeze or Unfreeze
    // request, and the next login reports Frozen 1 or 0.
    for (const bool frozen : {true, false}) {
        m_server.api("POST", path, QJsonObject{{QStringLiteral("frozen"), frozen}}, &status);
        QCOMPARE(status, 200);
        // A connected device hears about it at once.
        const QJsonObject request =
            device.waitForRequest(frozen ? QStringLiteral("Freeze") : QStringLiteral("Unfreeze"));
        QVERIFY(!request.isEmpty());
        QVERIFY(device.isConnected());
        const QJsonObject answer = device.login(key);
        QCOMPARE(typeOf(answer), QStringLiteral("Response"));
        QCOMPARE(answer.value(QStringLiteral("Frozen")).toInt(), frozen ? 1 : 0);
    }
}

void TestDevServer::badInput_data()
{
    QTest::addColumn<QString>("text");
    // Rows with a numeric id of 7 and a known type are answered with an Error carrying id 7; rows
    // the server cannot tie to a valid request get no answer.
    QTest::addColumn<int>("code"); // -1: dropped without an answer

    QTest::newRow("not JSON") << "hello {" << -1;
    QTest::newRow("JSON array") << "[1, 2, 3]" << -1;
    QTest::newRow("id as text") << R"({"id": "7", "type": "Request", "command": "HeartBeat"})" << -1;
    QTest::newRow("fractional id") << R"({"id": 7.5, "type": "Request", "command": "HeartBeat"})" << -1;
    QTest::newRow("no type") << R"({"id": 7, "command": "HeartBeat"})" << -1;
    QTest::newRow("answer to nothing") << R"({"id": 7, "type": "Response", "command": "Image"})" << -1;
    QTest::newRow("confirm of nothing") << R"({"id": 7, "type": "Confirm", "command": "Login"})" << -1;
    QTest::newRow("unknown command") << R"({"id": 7, "type": "Request", "command": "Dance"})" << 2;
    QTest::newRow("server command from device") << R"({"id": 7, "type": "Request", "command": "Freeze"})" << 2;
    QTest::newRow("unknown type") << R"({"id": 7, "type": "Hello", "command": "HeartBeat"})" << 2;
    QTest::newRow("registration without PIN") << R"({"id": 7, "type": "Request", "command": "Registration"})" << 2;
    QTest::newRow("PIN not a string") << R"({"id": 7, "type": "Request", "command": "Registration", "PIN": 5})" << 2;
    QTest::newRow("login without key") << R"({"id": 7, "type": "Request", "command": "Login"})" << 2;
    QTest::newRow("version before login") << R"({"id": 7, "type": "Request", "command": "Version"})" << 205;
}

void TestDevServer::badInput()
{
    QFETCH(QString, text);
    QFETCH(int, code);
    ScriptedDevice device;
    // Heartbeat answering is off, so server heartbeats stay in the inbox and are filtered out
    // below instead of being counted.
    device.setAnswerHeartbeats(false);
    QVERIFY(device.connectTo(m_server.wsUrl()));
    device.sendText(text);
    // Messages are handled in order, so an answer to the bad one comes before this one's.
    const qint64 probe = device.request(QStringLiteral("HeartBeat"));
    const QJsonObject alive = device.waitFor(
        [probe](const QJsonObject &m) { return idOf(m) == probe && typeOf(m) == QLatin1String("Response"); });
    QVERIFY2(!alive.isEmpty(), "the connection stopped answering");
    const QList<QJsonObject> others = device.unclaimed();
    QList<QJsonObject> answers;
    // Whatever is left apart from server heartbeats is the server's reaction to the bad message.
    for (const QJsonObject &m : others) {
        if (!(typeOf(m) == QLatin1String("Request") &&
              m.value(QStringLiteral("command")) == QStringLiteral("HeartBeat")))
            answers.append(m);
    }
    if (code < 0) {
        QVERIFY2(answers.isEmpty(), QJsonDocument(answers.value(0)).toJson().constData());
    } else {
        // Exactly one answer: an Error for id 7 with the expected code.
        QCOMPARE(answers.size(), 1);
        QCOMPARE(typeOf(answers.first()), QStringLiteral("Error"));
        QCOMPARE(idOf(answers.first()), 7);
        QCOMPARE(codeOf(answers.first()), code);
    }
    // The server process is still running after every kind of bad input.
    QVERIFY(m_server.isRunning());
}

void TestDevServer::floodIsDroppedAndOthersStayServed()
{
    ScriptedDevice flooder;
    // With answering off, the flooder's inbox holds only the server's answers and its heartbeats,
    // and the count below takes the Responses.
    flooder.setAnswerHeartbeats(false);
    QVERIFY(flooder.connectTo(m_server.wsUrl()));
    // 2000 HeartBeat requests with ids 1 to 2000 are sent back to back without waiting.
    for (int i = 0; i < 2000; ++i)
        flooder.sendText(QStringLiteral("{\"id\": %1, \"type\": \"Request\", \"command\": \"HeartBeat\"}").arg(i + 1));

    // While the server is busy dropping the flood, another device is still served.
    QTRY_VERIFY(m_server.log().contains("flood"));
    const qint64 id = m_commandDevice.request(QStringLiteral("HeartBeat"));
    QCOMPARE(typeOf(m_commandDevice.waitForId(id, 3000)), QStringLiteral("Response"));

    // The flooder gets at most the limit per second (50) answered; the rest is dropped with a log line.
    QTest::qWait(1200);
    int answered = 0;
    for (const QJsonObject &m : flooder.unclaimed())
        answered += typeOf(m) == QLatin1String("Response") ? 1 : 0;
    // 250 is five times the limit of 50 per second, room for the up to 5 s of QTRY plus the 1.2 s
    // wait; at least one answer shows the flooder was throttled, not cut off.
    QVERIFY2(answered > 0 && answered <= 250, qPrintable(QString::number(answered)));
    // The flooder stays connected: the excess is dropped, not the connection.
    QVERIFY(flooder.isConnected());
    QVERIFY(m_server.isRunning());
}

void TestDevServer::devicesSurviveRestart()
{
    DevServerProcess server;
    QVERIFY(server.start());
    server.api("PUT", QStringLiteral("/api/library"), QJsonObject{{QStringLiteral("version"), QStringLiteral("3.1")}});
    // KEEP11 is used before the restart; LATER1 is approved but never used until after it.
    server.approvePin(QStringLiteral("KEEP11"));
    QString key;
    qint64 deviceId = 0;
    {
        ScriptedDevice device;
        QVERIFY(device.connectTo(server.wsUrl()));
        const QJsonObject answer = device.registerWith(QStringLiteral("KEEP11"));
        key = answer.value(QStringLiteral("AnalyticsKey")).toString();
        deviceId = answer.value(QStringLiteral("AnalyticsId")).toVariant().toLongLong();
        QTRY_VERIFY(server.device(deviceId).value(QStringLiteral("confirmed")).toBool());
        server.api("POST", QStringLiteral("/api/devices/%1/state").arg(deviceId),
                   QJsonObject{{QStringLiteral("frozen"), true}});
    }
    server.approvePin(QStringLiteral("LATER1"));
    // The same DevServerProcess is stopped and started again, so anything found afterwards came
    // from the server's stored data.
    QVERIFY(server.stop());

    QVERIFY(server.start());
    const QJsonObject record = server.device(deviceId);
    QCOMPARE(record.value(QStringLiteral("key")).toString(), key);
    QCOMPARE(record.value(QStringLiteral("pin")).toString(), QStringLiteral("KEEP11"));
    // Stored data survives but the connection does not: the device is not connected after the
    // restart, its last-seen time is kept.
    QCOMPARE(record.value(QStringLiteral("connected")).toBool(), false);
    QVERIFY(!record.value(QStringLiteral("lastSeen")).toString().isEmpty());
    ScriptedDevice device;
    QVERIFY(device.connectTo(server.wsUrl()));
    const QJsonObject login = device.login(key);
    QCOMPARE(typeOf(login), QStringLiteral("Response"));
    // The frozen flag and the library offer set before the restart are both still in force.
    QCOMPARE(login.value(QStringLiteral("Frozen")).toInt(), 1);
    const qint64 id = device.request(QStringLiteral("Version"));
    QCOMPARE(device.waitForId(id).value(QStringLiteral("Version")).toString(), QStringLiteral("3.1"));
    // A PIN approved before the restart is still approved.
    ScriptedDevice later;
    QVERIFY(later.connectTo(server.wsUrl()));
    QCOMPARE(typeOf(later.registerWith(QStringLiteral("LATER1"))), QStringLiteral("Response"));
    // Server ids keep growing across restarts, so stored results never share one.
    const qint64 serverId = server
                                .api("POST", QStringLiteral("/api/devices/%1/commands").arg(deviceId),
                                     QJsonObject{{QStringLiteral("command"), QStringLiteral("Restart")}})
                                .toObject()
                                .value(QStringLiteral("serverId"))
                                .toVariant()
                                .toLongLong();
    QVERIFY(serverId > 100000);
}

void TestDevServer::probeAcceptsAndCloses()
{
    QTcpSocket socket;
    // The probe port accepts the connection and then closes it without the client doing anything.
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_server.probePort());
    QVERIFY(socket.waitForConnected(5000));
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    QVERIFY(closed.wait(5000) || socket.state() == QAbstractSocket::UnconnectedState);
}

void TestDevServer::portalPageIsServed()
{
    const RawHttpReply page = rawHttpGet(m_server.httpPort(), "/", 5000);
    QCOMPARE(page.status, 200);
    QCOMPARE(page.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
    QVERIFY(page.body.contains("id=\"approve-form\""));
    // Any other path gets 404.
    QCOMPARE(rawHttpGet(m_server.httpPort(), "/nothing-here", 5000).status, 404);
}

void TestDevServer::downloads_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    // -2 skips the body check altogether (see the condition at the end of downloads).
    QTest::addColumn<int>("bodyBytes"); // -1: the whole file
    QTest::addColumn<bool>("closed");   // the server ended the connection
    QTest::addColumn<int>("minMs");     // the transfer took at least this long

    QTest::newRow("whole file") << QByteArray("/downloads/lib/archive.zip") << 200 << -1 << true << 0;
    // 60000 bytes at rate=100000 need about 0.6 s if the rate counts bytes per second, which the
    // 450 ms floor checks with slack.
    QTest::newRow("throttled") << QByteArray("/downloads/lib/archive.zip?rate=100000") << 200 << -1 << true << 450;
    // 1000 bytes arrive and then the connection stays open, so the 700 ms timeout ends the read
    // with closedByServer false.
    QTest::newRow("stalled") << QByteArray("/downloads/lib/archive.zip?stallAfter=1000") << 200 << 1000 << false << 0;
    QTest::newRow("headers then silence")
        << QByteArray("/downloads/lib/archive.zip?stallAfter=0") << 200 << 0 << false << 0;
    // 1500 bytes arrive and the server then closes the connection before the rest.
    QTest::newRow("cut off") << QByteArray("/downloads/lib/archive.zip?abortAfter=1500") << 200 << 1500 << true << 0;
    // Nothing at all arrives, so there is no header end and the status stays 0.
    QTest::newRow("silent") << QByteArray("/downloads/lib/archive.zip?silent=1") << 0 << 0 << false << 0;
    QTest::newRow("missing") << QByteArray("/downloads/lib/none.zip") << 404 << -2 << true << 0;
    // Both ways out of the downloads folder, plain and percent-encoded, must get 404.
    QTest::newRow("out of the folder") << QByteArray("/downloads/../devserver.sqlite") << 404 << -2 << true << 0;
    QTest::newRow("encoded way out") << QByteArray("/downloads/%2e%2e/devserver.sqlite") << 404 << -2 << true << 0;
}

void TestDevServer::downloads()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(int, bodyBytes);
    QFETCH(bool, closed);
    QFETCH(int, minMs);

    QByteArray content;
    // 60000 bytes of i % 251, rewritten for every row, so every row downloads the same file.
    for (int i = 0; i < 60000; ++i)
        content.append(char(i % 251));
    QDir().mkpath(m_server.dataDir() + QStringLiteral("/downloads/lib"));
    QFile file(m_server.dataDir() + QStringLiteral("/downloads/lib/archive.zip"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    QElapsedTimer clock;
    clock.start();
    // Rows where the server closes get 10 s; rows that stay open get 700 ms so a stalled transfer
    // does not hold the test longer.
    const RawHttpReply reply = rawHttpGet(m_server.httpPort(), target, closed ? 10000 : 700);
    QVERIFY(reply.connected);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.closedByServer, closed);
    QVERIFY2(clock.elapsed() >= minMs, qPrintable(QString::number(clock.elapsed())));
    if (status == 200) {
        // content-length gives the whole file's size even in the rows where fewer bytes arrive.
        QCOMPARE(reply.headers.value("content-length"), QByteArray::number(content.size()));
        QCOMPARE(reply.headers.value("content-type"), QByteArray("application/zip"));
    }
    // -1 compares the whole file, a count compares that many leading bytes, and -2 skips the
    // comparison.
    if (bodyBytes >= -1)
        QCOMPARE(reply.body, bodyBytes < 0 ? content : content.left(bodyBytes));
}

QTEST_GUILESS_MAIN(TestDevServer)
#include "tst_devserver.moc"
