#include "app/restartpolicy.h"
#include "app/startup.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/metatypes.h"
#include "common/paths.h"
#include "common/supervision.h"
#include "core/kestrelonclient.h"
#include "gui/resources/guiresources.h"
#include "gui/uicontroller/uicontrollerdesktop.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analytics/analyticsparameters.h"
#include "platform/platform.h"
#include "platform/termination.h"

#include <QApplication>
#include <QLockFile>
#include <QRemoteObjectNode>
#include <QSessionManager>
#include <QSharedPointer>
#include <QTimer>

#include <exception>
#include <memory>

namespace {

// The parts that live only while the event loop runs.
struct RunningParts
{
    QSharedPointer<KestrelonClient> client;
    QSharedPointer<QRemoteObjectNode> node;
    QSharedPointer<UIControllerDesktop> ui;
};

void createRunningParts(RunningParts &parts, const QSharedPointer<AnalyticsLibrary> &library)
{
    // The client hosts the sources the node's replicas need, so it comes first.
    parts.client = QSharedPointer<KestrelonClient>::create(library, nullptr);
    parts.node = QSharedPointer<QRemoteObjectNode>::create();
    parts.node->connectToNode(QUrl(Paths::remoteObjectsUrl()));
    parts.ui = QSharedPointer<UIControllerDesktop>::create(parts.node);
}

} // namespace

int main(int argc, char *argv[])
{
    if (const int trial = Startup::runLibraryTrial(argc, argv); trial >= 0)
        return trial;
    QLockFile lock(Paths::lockFile());
    if (!Startup::acquireSingleInstance(lock, Constants::singleInstancePort))
        return 0;

    registerCommonMetaTypes();
    AnalyticsParameters::registerMetaType();

    auto app = QSharedPointer<QApplication>::create(argc, argv);
    QApplication::setApplicationVersion(Constants::applicationVersion);
    QApplication::setApplicationName(Constants::applicationName);

    Paths::init(QApplication::applicationFilePath());
    try {
        Startup::createDirectories();
    } catch (const std::exception &error) {
        LOG_ERROR(QStringLiteral("Could not create file or directory (") + QString::fromStdString(error.what()) +
                  QLatin1Char(')'));
        return 1;
    }
    // The logger sets the analytics library's log variables, which must exist before the library loads.
    Logger::instance();
    // The first window's text needs the font configuration; it loads while the library, the client, the node
    // and the user interface's link are prepared (the user interface waits for it before its first widget).
    // Started only now: fontconfig reads the environment, which must not change under it.
    GuiResources::FontPreparation fonts;

    const QStringList arguments = QApplication::arguments();
    bool restartForLibrary = false;
    QSharedPointer<AnalyticsLibrary> library = Startup::loadLibrary(arguments, &restartForLibrary);
    if (restartForLibrary) {
        QStringList restartArguments = arguments;
        restartArguments.removeAll(Constants::flagUpdate);
        return Startup::finish(KestrelonClient::RestartCodeBits, lock, restartArguments,
                               QApplication::applicationFilePath());
    }

    LOG_INFO("Application registered to restart");
    GuiResources::init();
    QApplication::setWindowIcon(GuiResources::icon(Constants::windowIcon));

    // The session or the system ends the program: a normal end, which no restart code may turn into a restart.
    bool askedToEnd = false;
    Termination::watch(app.data(), [&askedToEnd] {
        LOG_INFO("Asked to end: quit");
        askedToEnd = true;
        QApplication::exit(0);
    });
    QObject::connect(app.data(), &QGuiApplication::commitDataRequest, app.data(),
                     [&askedToEnd](QSessionManager &) { askedToEnd = true; });

    // Under a service manager: ready once every part works, and proof of life only while each advances.
    std::unique_ptr<SupervisionPinger> pinger;
    if (SupervisionPinger::supervised())
        pinger = std::make_unique<SupervisionPinger>(SupervisionPinger::fromEnvironment());

    RunningParts parts;
    QTimer::singleShot(0, app.data(), [&parts, &library] {
        try {
            createRunningParts(parts, library);
            return;
        } catch (const std::exception &error) {
            LOG_ERROR(QString::fromStdString(error.what()));
        } catch (...) {
        }
        // Without a window, tray or listener nobody could reach this process, yet it would hold the lock and
        // turn every later start away: end, and let the next start try afresh.
        LOG_ERROR("Critcal error. No signal host.");
        // Queued: an end already asked for (a restart that broke off the waits above) keeps its own code.
        QTimer::singleShot(0, [] { QApplication::exit(Startup::StartFailedExitCode); });
    });

    LOG_INFO("Start application");
    int code = QApplication::exec();
    if (askedToEnd && code != 0) {
        LOG_INFO(QStringLiteral("Asked to end; exit code ") + QString::number(code) + QStringLiteral(" ignored"));
        code = 0;
    }

    LOG_INFO("Stop application");
    if (pinger && (code & RestartPolicy::RestartMask) == 0)
        pinger->stopping();
    pinger.reset();
    // The GUI goes before the client it talks to; the node stays until the application object goes.
    parts.ui.reset();
    parts.client.reset();
    library.reset();
    LOG_INFO(QStringLiteral("Exit with code ") + QString::number(code));
    return Startup::finish(code, lock, arguments, QApplication::applicationFilePath());
}
