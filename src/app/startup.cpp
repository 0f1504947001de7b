/*
 * Runs the start and the end of the process around the event loop: the single-instance lock, the
 * data folders, and the installation, trial and loading of the analytics library. It also starts
 * the program again when the loop ends. loadLibrary first settles an interrupted or requested
 * installation and seeds a first start from the packaged copy. It then creates the library and
 * lets the installer roll back a fresh one that fails. finish reads the exit code through
 * RestartPolicy and either returns it or releases the lock and starts the program again.
 */
#include "app/startup.h"

#include "app/restartpolicy.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/installer/libraryinstaller.h"
#include "modules/metrics/metrics.h"
#include "platform/descriptors.h"
#include "platform/platform.h"
#include "platform/restartregistration.h"
#include "platform/servicemanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>

#include <stdexcept>

namespace Startup {

bool acquireSingleInstance(QLockFile &lock, quint16 probePort, int probeTimeoutMs)
{
    // Each round tries the lock once without waiting, then probes the holder's listener; the
    // connection alone tells the holder to show itself. There are at most MaxInstanceProbes
    // rounds, each waiting up to probeTimeoutMs.
    for (int probes = 0;; ++probes) {
        if (lock.tryLock(0))
            return true;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, probePort);
        if (socket.waitForConnected(probeTimeoutMs)) {
            socket.close();
            return false;
        }
        // Counts this round. When the last round finds neither the lock nor a listener, this
        // process still gives up.
        if (probes >= MaxInstanceProbes - 1)
            return false;
    }
}

void createDirectories()
{
    // The data path is made with all its parents; the three directories after it use mkdir, which
    // makes one level only.
    if (!QDir().mkpath(Paths::dataPath()))
        throw std::runtime_error(Paths::dataPath().toStdString());
    for (const QString &dir : {Paths::dataDir(), Paths::tempDir(), Paths::libraryDir()}) {
        if (!QDir(dir).exists() && !QDir().mkdir(dir))
            throw std::runtime_error(dir.toStdString());
    }
}

namespace {

// Copies through a .part file and renames it into place, so target never holds a partial copy
// under its own name. A failed rename removes the leftover part, leaving target absent.
bool copyFile(const QString &source, const QString &target)
{
    const QString partial = target + QStringLiteral(".part");
    QFile::remove(partial);
    if (!QFile::copy(source, partial))
        return false;
    QFile::remove(target);
    if (QFile::rename(partial, target))
        return true;
    QFile::remove(partial);
    return false;
}

} // namespace

// The build may set this folder as a macro; otherwise it is ../lib/kestrelon beside the program's
// folder.
QString packagedLibraryDir()
{
#ifdef KESTRELON_PACKAGED_LIBRARY_DIR
    return QStringLiteral(KESTRELON_PACKAGED_LIBRARY_DIR);
#else
    return QStringLiteral("../lib/kestrelon");
#endif
}

bool provideDefaultLibrary(const QString &programDir, const QString &libraryDir, const QString &dataDir)
{
    const QString name = Platform::libraryFileName();
    // An existing library file means the folder is already set up, so nothing is overwritten.
    if (QFileInfo::exists(libraryDir + QLatin1Char('/') + name))
        return false;
    const QDir packaged(QDir::cleanPath(programDir + QLatin1Char('/') + packagedLibraryDir()));
    if (!packaged.exists(name))
        return false;

    const QDir models(packaged.filePath(QStringLiteral("models")));
    const QString modelsTarget = dataDir + QStringLiteral("/models");
    // Models are copied first. Their target folder is created only when there is at least one file
    // to copy.
    for (const QString &file : models.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (!QDir().mkpath(modelsTarget) || !copyFile(models.filePath(file), modelsTarget + QLatin1Char('/') + file)) {
            LOG_ERROR(QStringLiteral("Could not copy the default analytics library file ") + models.filePath(file) +
                      QStringLiteral(" to ") + modelsTarget);
            return false;
        }
    }

    // removeAll and append move the library name to the end of the name-sorted list: [a.so,
    // lib.so, z.dat] becomes [a.so, z.dat, lib.so].
    QStringList files = packaged.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    files.removeAll(name);
    files.append(name);
    for (const QString &file : qAsConst(files)) {
        if (!copyFile(packaged.filePath(file), libraryDir + QLatin1Char('/') + file)) {
            LOG_ERROR(QStringLiteral("Could not copy the default analytics library file ") + packaged.filePath(file) +
                      QStringLiteral(" to ") + libraryDir);
            return false;
        }
    }
    LOG_INFO(QStringLiteral("Default analytics library copied from ") + packaged.path());
    return true;
}

QSharedPointer<AnalyticsLibrary> loadLibrary(const QStringList &arguments, bool *restart)
{
    *restart = false;
    LibraryInstaller::recoverInterruptedInstallation();
    // Installation is tried only when the command line carries the update flag, and its outcome is
    // counted either way.
    if (arguments.contains(Constants::flagUpdate))
        Metrics::countInstall(LibraryInstaller::installLibraryArchive() ? Metrics::InstallOutcome::Installed
                                                                        : Metrics::InstallOutcome::Failed);
    // Its result is not used; the library is loaded below whether or not anything was copied.
    provideDefaultLibrary(QCoreApplication::applicationDirPath(), Paths::libraryDir(), Paths::dataDir());

    // A fresh library that did not finish its first load at an earlier start does not get another.
    if (LibraryInstaller::markTrialLoad())
        Metrics::countInstall(Metrics::InstallOutcome::RolledBack);

    // Stays null when the mismatch check or the constructor throws, and the installer's check
    // below is given that null too.
    QSharedPointer<AnalyticsLibrary> library;
    try {
        // A library changed since its signed list was checked is not run: nothing could vouch for it.
        if (const QString mismatch = LibraryInstaller::installedLibraryMismatch(); !mismatch.isEmpty())
            throw std::runtime_error("the installed library does not match its signed list: " + mismatch.toStdString());
        library = QSharedPointer<AnalyticsLibrary>::create(Paths::libraryDir(), Platform::libraryFileName(),
                                                           Constants::companionLibraryName);
        LOG_ERROR(QStringLiteral("AnalyticsLibrary created. Version: ") + library->version());
    } catch (const std::exception &error) {
        LOG_ERROR(QStringLiteral("Could not create AnalyticsLibrary. Reason: ") + QString::fromStdString(error.what()));
    }
    // A roll-back resets the pointer so the caller never runs the replaced library, and sets
    // *restart so that the caller starts again.
    if (LibraryInstaller::checkInstalledLibrary(library) == LibraryInstaller::LoadCheck::RolledBack) {
        Metrics::countInstall(Metrics::InstallOutcome::RolledBack);
        library.reset();
        *restart = true;
    }
    return library;
}

int runLibraryTrial(int argc, char *argv[])
{
    // Only the form "program TrialFlag ARG" is a trial; any other command line returns -1 and the
    // normal start goes on.
    if (argc != 3 || QString::fromLocal8Bit(argv[1]) != LibraryInstaller::TrialFlag)
        return -1;
    // A core application only: the trial needs no GUI, and it sets up the paths itself because
    // main's setup has not run.
    QCoreApplication app(argc, argv);
    Paths::init(QCoreApplication::applicationFilePath());
    return LibraryInstaller::runTrial(QString::fromLocal8Bit(argv[2]));
}

int finish(int exitCode, QLockFile &lock, const QStringList &arguments, const QString &programPath)
{
    const RestartDecision decision = RestartPolicy::decide(exitCode, arguments, programPath);
    for (const QString &line : decision.logLines)
        LOG_INFO(line);
    if (decision.unregisterRestart)
        RestartRegistration::unregisterRestart();
    if (!decision.restart)
        return exitCode;

    // Counted while the lock is still held, so the copy reads the new count.
    Metrics::recordRestart(exitCode);
    // Unlocked before the copy starts, so the new process can take the lock instead of probing
    // this one.
    lock.unlock();
    // The copy opens what it needs itself; whatever it inherited would stay open in it for good, one more
    // set with every restart.
    Descriptors::setCloseOnExecAboveStandard();
    if (ServiceManager::supervised()) {
        // A detached copy would leave the service manager's main process, and end with it: start anew in
        // place. The new start gets the manager's whole watchdog time to send its first proof of life.
        LOG_INFO("Restart in place under the service manager");
        ServiceManager::notify("WATCHDOG=1");
        RestartRegistration::restartInPlace(programPath, decision.arguments);
        // Still here: the manager restarts a program that ends with an error code.
        LOG_ERROR("Somthing failed when going to restart");
        return exitCode;
    }
    // On success this process ends with 0 and the copy carries on; on failure the original exit
    // code is returned.
    if (QProcess::startDetached(programPath, decision.arguments))
        return 0;
    LOG_ERROR("Somthing failed when going to restart");
    return exitCode;
}

} // namespace Startup
