#include "modules/commandmanager/commandmanager.h"

#include "logcapture.h"
#include "memorywebsocketclient.h"
#include "platform/platform.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {
QJsonObject parse(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("Bad JSON in test table: %s", qPrintable(text));
    return doc.object();
}

QString compact(const QJsonObject &msg) { return QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)); }

// "send {json}" compares by content, so the tables may write keys in any order.
QString normalized(QString event)
{
    event.replace(QLatin1String("%PLATFORM%"), Platform::platformName());
    if (event.startsWith(QLatin1String("send ")))
        return QStringLiteral("send ") + compact(parse(event.mid(5)));
    return event;
}

const QString registrationRequest =
    QStringLiteral(R"(send {"id":1,"type":"Request","command":"Registration","PIN":"123456",)"
                   R"("ClientInfo":{"Version":"1.4.1","Platform":"%PLATFORM%"}})");
const QString registrationResponse = QStringLiteral(
    R"(recv {"id":1,"type":"Response","command":"Registration","DeviceName":"Front door","AnalyticsKey":"k-9",)"
    R"("AnalyticsId":42})");
// Without its id, which the rows prepend.
const QString loginRequest = QStringLiteral(R"("type":"Request","command":"Login","AnalyticsKey":"key-1",)"
                                            R"("ClientInfo":{"Version":"1.4.1","Platform":"%PLATFORM%"}})");
} // namespace

// Whole exchanges between a scripted server and the manager, each row one sequence of steps:
//   recv <json> | recvText <text>     the server sends a message
//   call <slot>                       registration, login, version, heartBeat, clear
//   emit <answer> [argument]          the client controller answers through the manager
//   wait <ms> | down | up             time passes, the transport goes down or comes up
// and the events it must produce in order: "send <json>" for each message sent, "signal(args)" for each
// manager signal, plus log lines ("L text") that must have been written.
class TestCommandManager : public QObject
{
    Q_OBJECT

private slots:
    void exchange_data();
    void exchange();
    void destroyingWithOpenCommands();
};

// clang-format off
void TestCommandManager::exchange_data()
{
    QTest::addColumn<int>("serverTimeoutMs");
    QTest::addColumn<int>("clientTimeoutMs");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("logs");

    const int never = CommandTimeouts::ServerCommandMs;

    QTest::newRow("registration response is confirmed once, then reported")
        << never << never
        << QStringList{"call registration", registrationResponse, registrationResponse}
        << QStringList{registrationRequest, R"(send {"id":1,"type":"Confirm","command":"Registration"})",
                       "successfulRegistered(42,k-9,Front door)"}
        << QStringList{"E Recive Response for unknown client request", "D Finished command with id=1"};

    QTest::newRow("login refused as not paid: no confirm, command removed")
        << never << never
        << QStringList{"call login",
                       R"(recv {"id":1,"type":"Error","command":"Login","Code":204,"Error":"Pay"})",
                       R"(recv {"id":1,"type":"Response","command":"Login","AnalyticsId":1,"Frozen":0})"}
        << QStringList{"send {\"id\":1," + loginRequest, "deviceDoesNotPaid()"}
        << QStringList{"E Recive Response for unknown client request"};

    const QList<QPair<QString, QString>> errors{{"201", "deviceDoesNotExists()"},
                                                {"202", "deviceHasBeenRemoved()"},
                                                {"203", "deviceHasBeenUnlinked()"},
                                                {"205", "deviceNotAuthorized(Version)"},
                                                {"2", "commonError(Boom,2)"},
                                                {"500", "commonError(Boom,500)"}};
    for (const auto &error : errors) {
        QTest::addRow("error code %s", qPrintable(error.first))
            << never << never
            << QStringList{"call version", R"(recv {"id":1,"type":"Error","command":"Version","Error":"Boom","Code":)" +
                                               error.first + "}"}
            << QStringList{R"(send {"id":1,"type":"Request","command":"Version"})", error.second} << QStringList{};
    }
    QTest::newRow("error without code")
        << never << never
        << QStringList{"call version", R"(recv {"id":1,"type":"Error","command":"Version","Error":"Boom"})"}
        << QStringList{R"(send {"id":1,"type":"Request","command":"Version"})", "commonError(Boom,0)"}
        << QStringList{};

    QTest::newRow("version response without Url gives an empty URL")
        << never << never
        << QStringList{"call version", R"(recv {"id":1,"type":"Response","command":"Version","Version":"2.0.1"})"}
        << QStringList{R"(send {"id":1,"type":"Request","command":"Version"})",
                       R"(send {"id":1,"type":"Confirm","command":"Version"})", "versionResponse(2.0.1,)"}
        << QStringList{};

    QTest::newRow("login response with frozen flag")
        << never << never
        << QStringList{"call login", R"(recv {"id":1,"type":"Response","command":"Login","DeviceName":"Hall",)"
                                     R"("Frozen":1,"AnalyticsId":77})"}
        << QStringList{"send {\"id\":1," + loginRequest, R"(send {"id":1,"type":"Confirm","command":"Login"})",
                       "successfulAuthorized(77,1,Hall)"}
        << QStringList{};

    QTest::newRow("first ids are 1 and 2; a heartbeat answer needs no confirm")
        << never << never
        << QStringList{"call heartBeat", "call version",
                       R"(recv {"id":1,"type":"Response","command":"HeartBeat"})",
                       R"(recv {"id":1,"type":"Response","command":"HeartBeat"})"}
        << QStringList{R"(send {"id":1,"type":"Request","command":"HeartBeat"})",
                       R"(send {"id":2,"type":"Request","command":"Version"})"}
        << QStringList{"E Recive Response for unknown client request"};

    QTest::newRow("response naming another command leaves the command open")
        << never << never
        << QStringList{"call registration", R"(recv {"id":1,"type":"Response","command":"Login"})",
                       registrationResponse}
        << QStringList{registrationRequest, R"(send {"id":1,"type":"Confirm","command":"Registration"})",
                       "successfulRegistered(42,k-9,Front door)"}
        << QStringList{"E Invalid message in command Registration"};

    QTest::newRow("unanswered login is resent with a new id; the old id is unknown")
        << never << 300
        << QStringList{"call login", "wait 450", R"(recv {"id":1,"type":"Response","command":"Login","AnalyticsId":5})",
                       R"(recv {"id":2,"type":"Response","command":"Login","AnalyticsId":5,"DeviceName":"Hall"})"}
        << QStringList{"send {\"id\":1," + loginRequest, "send {\"id\":2," + loginRequest,
                       R"(send {"id":2,"type":"Confirm","command":"Login"})", "successfulAuthorized(5,0,Hall)"}
        << QStringList{"D Resend command Login", "E Recive Response for unknown client request"};

    QTest::newRow("unanswered heartbeat is dropped, not resent")
        << never << 150
        << QStringList{"call heartBeat", "wait 450", R"(recv {"id":1,"type":"Response","command":"HeartBeat"})"}
        << QStringList{R"(send {"id":1,"type":"Request","command":"HeartBeat"})"}
        << QStringList{"D Command failed but no resend HeartBeat", "E Recive Response for unknown client request"};

    QTest::newRow("no resend while disconnected; the command stays open")
        << never << 150
        << QStringList{"call registration", "down", "wait 450", "up", registrationResponse}
        << QStringList{registrationRequest, R"(send {"id":1,"type":"Confirm","command":"Registration"})",
                       "successfulRegistered(42,k-9,Front door)"}
        << QStringList{"W Socket is not connected. No resend commnad"};

    QTest::newRow("freeze is answered at once")
        << never << never << QStringList{R"(recv {"id":3,"type":"Request","command":"Freeze"})"}
        << QStringList{"freezeRequest()", R"(send {"id":3,"type":"Response","command":"Freeze"})"} << QStringList{};

    QTest::newRow("unfreeze with an id beyond 32 bits")
        << never << never << QStringList{R"(recv {"id":4294967297,"type":"Request","command":"Unfreeze"})"}
        << QStringList{"unfreezeRequest()", R"(send {"id":4294967297,"type":"Response","command":"Unfreeze"})"}
        << QStringList{};

    QTest::newRow("image answered by responseError; a later image answer sends nothing")
        << never << never
        << QStringList{R"(recv {"id":9,"type":"Request","command":"Image"})", "emit responseError No camera",
                       "emit imageResponse cGljdHVyZQ==", R"(recv {"id":9,"type":"Confirm","command":"Image"})",
                       R"(recv {"id":9,"type":"Confirm","command":"Image"})"}
        << QStringList{"imageRequest()",
                       R"(send {"id":9,"type":"Error","command":"Image","Error":"No camera","Code":2})"}
        << QStringList{"E Recive Confirm for unknown server request"};

    QTest::newRow("one responseError errs the waiting requests, not the answered ones")
        << never << never
        << QStringList{R"(recv {"id":20,"type":"Request","command":"Image"})",
                       R"(recv {"id":21,"type":"Request","command":"Restart"})", "emit restartResponse",
                       "emit responseError Busy"}
        << QStringList{"imageRequest()", "restartRequest()", R"(send {"id":21,"type":"Response","command":"Restart"})",
                       R"(send {"id":20,"type":"Error","command":"Image","Error":"Busy","Code":2})"}
        << QStringList{};

    QTest::newRow("logcat answer")
        << never << never
        << QStringList{R"(recv {"id":12,"type":"Request","command":"Logcat"})", "emit logcatResponse bG9n",
                       "emit logcatResponse c2Vjb25k", R"(recv {"id":12,"type":"Confirm","command":"Logcat"})"}
        << QStringList{"logcatRequest()", R"(send {"id":12,"type":"Response","command":"Logcat","Log":"bG9n"})"}
        << QStringList{"D Finished command with id=12"};

    QTest::newRow("settings answer carries only Cams and Current, once")
        << never << never
        << QStringList{R"(recv {"id":11,"type":"Request","command":"Settings"})",
                       R"(emit settingsResponse {"Cams":[{"id":0}],"Current":{"CameraType":0},"Other":1})",
                       R"(emit settingsResponse {"Cams":[],"Current":{}})"}
        << QStringList{"settingsRequest()", R"(send {"id":11,"type":"Response","command":"Settings",)"
                                            R"("Cams":[{"id":0}],"Current":{"CameraType":0}})"}
        << QStringList{};

    QTest::newRow("config passes the four camera fields and answers bare")
        << never << never
        << QStringList{R"(recv {"id":4,"type":"Request","command":"Config","CameraType":1,"CameraWidth":640,)"
                       R"("CameraHeight":480,"CameraRotation":0,"Extra":true})",
                       R"(emit configResponse {"Ignored":1})", R"(recv {"id":4,"type":"Confirm","command":"Config"})"}
        << QStringList{R"(configRequest({"CameraHeight":480,"CameraRotation":0,"CameraType":1,"CameraWidth":640}))",
                       R"(send {"id":4,"type":"Response","command":"Config"})"}
        << QStringList{"D Finished command with id=4"};

    QTest::newRow("config with a string field is not executed")
        << never << never
        << QStringList{R"(recv {"id":4,"type":"Request","command":"Config","CameraType":1,"CameraWidth":"640",)"
                       R"("CameraHeight":480,"CameraRotation":0})",
                       "emit configResponse"}
        << QStringList{} << QStringList{"E Invalid message in command Config"};

    QTest::newRow("server heartbeat is answered and finished at once")
        << never << never
        << QStringList{R"(recv {"id":13,"type":"Request","command":"HeartBeat"})",
                       R"(recv {"id":13,"type":"Confirm","command":"HeartBeat"})"}
        << QStringList{R"(send {"id":13,"type":"Response","command":"HeartBeat"})"}
        << QStringList{"E Recive Confirm for unknown server request"};

    QTest::newRow("server error in place of a confirm is invalid; the command stays open")
        << never << never
        << QStringList{R"(recv {"id":14,"type":"Request","command":"Restart"})", "emit restartResponse",
                       R"(recv {"id":14,"type":"Error","command":"Restart","Code":1,"Error":"x"})",
                       R"(recv {"id":14,"type":"Confirm","command":"Restart"})"}
        << QStringList{"restartRequest()", R"(send {"id":14,"type":"Response","command":"Restart"})"}
        << QStringList{"E Invalid message recived", "D Finished command with id=14"};

    QTest::newRow("duplicate open server id is ignored, accepted again once finished")
        << never << never
        << QStringList{R"(recv {"id":5,"type":"Request","command":"Image"})",
                       R"(recv {"id":5,"type":"Request","command":"Image"})", "emit imageResponse aW1n",
                       R"(recv {"id":5,"type":"Confirm","command":"Image"})",
                       R"(recv {"id":5,"type":"Request","command":"Image"})"}
        << QStringList{"imageRequest()", R"(send {"id":5,"type":"Response","command":"Image","ImageString":"aW1n"})",
                       "imageRequest()"}
        << QStringList{"E Queue alredy contains message with id 5. Ignore message"};

    QTest::newRow("invalid messages are logged and dropped")
        << never << never
        << QStringList{R"(recv {"id":"7","type":"Request","command":"Freeze"})",
                       R"(recv {"id":7,"type":"Response","command":"Freeze"})",
                       R"(recv {"id":7.5,"type":"Request","command":"Freeze"})",
                       R"(recv {"id":7,"type":"Request","command":"Dance"})",
                       R"(recv {"id":7,"type":7,"command":"Freeze"})", "recvText not json at all"}
        << QStringList{} << QStringList{"E Invalid message recived"};

    QTest::newRow("error for an open image is invalid; the image ends by its time-out")
        << 200 << never
        << QStringList{R"(recv {"id":6,"type":"Request","command":"Image"})",
                       R"(recv {"id":6,"type":"Error","command":"Image","Code":2,"Error":"x"})", "wait 500",
                       "emit imageResponse aW1n"}
        << QStringList{"imageRequest()"}
        << QStringList{"E Invalid message recived", "V Server command with id=6 cancaled by timeout"};

    QTest::newRow("confirm after the cancel time-out is for an unknown server request")
        << 200 << never
        << QStringList{R"(recv {"id":4,"type":"Request","command":"Restart"})", "wait 500", "emit restartResponse",
                       R"(recv {"id":4,"type":"Confirm","command":"Restart"})"}
        << QStringList{"restartRequest()"} << QStringList{"E Recive Confirm for unknown server request"};

    QTest::newRow("a reused server id keeps its own time-out")
        << 1000 << never
        << QStringList{R"(recv {"id":4,"type":"Request","command":"Restart"})", "emit restartResponse",
                       R"(recv {"id":4,"type":"Confirm","command":"Restart"})", "wait 500",
                       R"(recv {"id":4,"type":"Request","command":"Restart"})", "wait 750", "emit restartResponse"}
        << QStringList{"restartRequest()", R"(send {"id":4,"type":"Response","command":"Restart"})",
                       "restartRequest()", R"(send {"id":4,"type":"Response","command":"Restart"})"}
        << QStringList{};

    QTest::newRow("emptied tables answer nothing")
        << never << never
        << QStringList{"call registration", R"(recv {"id":8,"type":"Request","command":"Logcat"})", "call clear",
                       "emit logcatResponse bG9n", registrationResponse}
        << QStringList{registrationRequest, "logcatRequest()"}
        << QStringList{"E Recive Response for unknown client request"};
}

// clang-format on

void TestCommandManager::exchange()
{
    QFETCH(int, serverTimeoutMs);
    QFETCH(int, clientTimeoutMs);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, events);
    QFETCH(QStringList, logs);

    const LogCapture log;
    const auto transport = QSharedPointer<MemoryWebSocketClient>::create();
    transport->setConnected(true);
    CommandTimeouts timeouts;
    timeouts.serverCommandMs = serverTimeoutMs;
    timeouts.clientAnswerMs = clientTimeoutMs;
    CommandManager manager(transport, nullptr, timeouts);

    QStringList seen;
    connect(transport.data(), &MemoryWebSocketClient::messageSent, this,
            [&seen](const QJsonObject &msg) { seen << QStringLiteral("send ") + compact(msg); });
    const auto record = [&seen](const QString &event) { seen << event; };
    connect(&manager, &CommandManager::successfulRegistered, this,
            [&](int id, const QString &key, const QString &name) {
                record(QStringLiteral("successfulRegistered(%1,%2,%3)").arg(id).arg(key, name));
            });
    connect(&manager, &CommandManager::successfulAuthorized, this, [&](int id, int frozen, const QString &name) {
        record(QStringLiteral("successfulAuthorized(%1,%2,%3)").arg(id).arg(frozen).arg(name));
    });
    connect(&manager, &CommandManager::deviceDoesNotExists, this, [&] { record("deviceDoesNotExists()"); });
    connect(&manager, &CommandManager::deviceHasBeenRemoved, this, [&] { record("deviceHasBeenRemoved()"); });
    connect(&manager, &CommandManager::deviceHasBeenUnlinked, this, [&] { record("deviceHasBeenUnlinked()"); });
    connect(&manager, &CommandManager::deviceDoesNotPaid, this, [&] { record("deviceDoesNotPaid()"); });
    connect(&manager, &CommandManager::deviceNotAuthorized, this,
            [&](const QString &command) { record("deviceNotAuthorized(" + command + ")"); });
    connect(&manager, &CommandManager::commonError, this, [&](const QString &text, ErrorCode::Code code) {
        record(QStringLiteral("commonError(%1,%2)").arg(text).arg(static_cast<int>(code)));
    });
    connect(&manager, &CommandManager::versionResponse, this, [&](const QString &version, const QString &url) {
        record("versionResponse(" + version + "," + url + ")");
    });
    connect(&manager, &CommandManager::freezeRequest, this, [&] { record("freezeRequest()"); });
    connect(&manager, &CommandManager::unfreezeRequest, this, [&] { record("unfreezeRequest()"); });
    connect(&manager, &CommandManager::restartRequest, this, [&] { record("restartRequest()"); });
    connect(&manager, &CommandManager::settingsRequest, this, [&] { record("settingsRequest()"); });
    connect(&manager, &CommandManager::imageRequest, this, [&] { record("imageRequest()"); });
    connect(&manager, &CommandManager::logcatRequest, this, [&] { record("logcatRequest()"); });
    connect(&manager, &CommandManager::configRequest, this,
            [&](const QJsonObject &params) { record("configRequest(" + compact(params) + ")"); });

    for (const QString &step : qAsConst(steps)) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString arg = step.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("recv")) {
            transport->receive(parse(arg));
        } else if (verb == QLatin1String("recvText")) {
            transport->receiveText(arg.toUtf8());
        } else if (step == QLatin1String("call registration")) {
            manager.registration(QStringLiteral("123456"));
        } else if (step == QLatin1String("call login")) {
            manager.login(QStringLiteral("key-1"), QStringLiteral("123456"));
        } else if (step == QLatin1String("call version")) {
            manager.version();
        } else if (step == QLatin1String("call heartBeat")) {
            manager.heartBeat();
        } else if (step == QLatin1String("call clear")) {
            manager.clearCommands();
        } else if (verb == QLatin1String("emit")) {
            const QString answer = arg.section(QLatin1Char(' '), 0, 0);
            const QString value = arg.section(QLatin1Char(' '), 1);
            if (answer == QLatin1String("imageResponse"))
                emit manager.imageResponse(value);
            else if (answer == QLatin1String("logcatResponse"))
                emit manager.logcatResponse(value);
            else if (answer == QLatin1String("responseError"))
                emit manager.responseError(value);
            else if (answer == QLatin1String("restartResponse"))
                emit manager.restartResponse();
            else if (answer == QLatin1String("settingsResponse"))
                emit manager.settingsResponse(parse(value));
            else if (answer == QLatin1String("configResponse"))
                emit manager.configResponse(value.isEmpty() ? QJsonObject() : parse(value));
            else
                QFAIL(qPrintable("Unknown answer in table: " + step));
        } else if (verb == QLatin1String("wait")) {
            QTest::qWait(arg.toInt());
        } else if (step == QLatin1String("down")) {
            transport->setConnected(false);
        } else if (step == QLatin1String("up")) {
            transport->setConnected(true);
        } else {
            QFAIL(qPrintable("Unknown step in table: " + step));
        }
    }

    QStringList expected;
    for (const QString &event : qAsConst(events))
        expected << normalized(event);
    QVERIFY2(seen == expected,
             qPrintable("\nActual:\n  " + seen.join("\n  ") + "\nExpected:\n  " + expected.join("\n  ")));
    for (const QString &line : qAsConst(logs)) {
        if (!log.contains(line.at(0).toLatin1(), line.mid(2)))
            QFAIL(qPrintable("Missing log line: " + line + "\nLog:\n" + log.lines().join(QLatin1Char('\n'))));
    }
}

// Pending time-outs hold commands after the manager is gone; they must not reach back into it.
void TestCommandManager::destroyingWithOpenCommands()
{
    const auto transport = QSharedPointer<MemoryWebSocketClient>::create();
    transport->setConnected(true);
    CommandTimeouts timeouts;
    timeouts.serverCommandMs = 50;
    timeouts.clientAnswerMs = 50;
    {
        CommandManager manager(transport, nullptr, timeouts);
        manager.login(QStringLiteral("k"), QStringLiteral("p"));
        transport->receive(parse(R"({"id":1,"type":"Request","command":"Image"})"));
        transport->receive(parse(R"({"id":2,"type":"Request","command":"Settings"})"));
    }
    QTest::qWait(150);
    emit transport->recive(parse(R"({"id":1,"type":"Response","command":"Login"})"));
    QTest::qWait(10);
    QCOMPARE(transport->sentMessages().size(), 1);
}

QTEST_GUILESS_MAIN(TestCommandManager)
#include "tst_commandmanager.moc"
