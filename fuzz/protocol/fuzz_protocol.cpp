// Input: received texts, one per line. Lines before the first empty line arrive first; then the client
// answers every open server request once; then the remaining lines arrive.
#include "modules/commandmanager/commandmanager.h"
#include "modules/websocket/analyticstransport.h"

#include "memorywebsocketclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {
void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

void answerEverything(CommandManager &manager)
{
    emit manager.imageResponse(QStringLiteral("aW1n"));
    emit manager.logcatResponse(QStringLiteral("bG9n"));
    emit manager.settingsResponse({{QStringLiteral("Cams"), QJsonArray{1}}, {QStringLiteral("Current"), 1}});
    emit manager.configResponse();
    emit manager.restartResponse();
    emit manager.responseError(QStringLiteral("busy"));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The logger writes every line; send its file to /dev/null so a long run does not fill the disk.
    const QByteArray home = QDir::tempPath().toUtf8() + "/kestrelon-fuzz-protocol";
    qputenv("XDG_DATA_HOME", home);
    QDir().mkpath(QString::fromUtf8(home) + QStringLiteral("/Kestrelon"));
    QFile::link(QStringLiteral("/dev/null"), QString::fromUtf8(home) + QStringLiteral("/Kestrelon/kestrelon.log"));
    qInstallMessageHandler(dropMessage);
    // Log time stamps would otherwise look up the local zone file on every line.
    qputenv("TZ", "UTC");
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> lines =
        QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)).split('\n');
    {
        const auto replies = QSharedPointer<MemoryWebSocketClient>::create();
        replies->setConnected(true);
        AnalyticsTransport transport{QSharedPointer<AnalyticsLibrary>()};
        CommandManager manager(replies);
        QObject::connect(&transport, &WebSocketClient::recive, &manager, &CommandManager::processMessage);

        // Open device commands (ids 1 to 4) so that answers to them find a command.
        manager.registration(QStringLiteral("123456"));
        manager.login(QStringLiteral("key"), QStringLiteral("123456"));
        manager.version();
        manager.heartBeat();

        bool answered = false;
        for (const QByteArray &line : lines) {
            if (line.isEmpty() && !answered) {
                answerEverything(manager);
                answered = true;
                continue;
            }
            // The library hands over NUL-terminated text; a NUL inside the line ends it early, as it would.
            transport.reciveSlot(line.constData());
        }
        if (!answered)
            answerEverything(manager);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
