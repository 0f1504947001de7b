/*
 * Tries a library in a child process and turns how the child ends into a verdict. probeLibrary
 * starts this program, or the one setTrialProgram set, with TrialFlag and the folder. The child
 * answers through runTrial, which prints unusableReason's text and exits 1 when that text is not
 * empty. The parent throws BrokenLibrary on a timeout, a crash or a non-zero exit, and calls fail
 * when the child cannot start at all. trialProgram holds the one process-wide override; an empty
 * program means this program itself.
 */
#include "modules/installer/librarytrial.h"

#include "common/constants.h"
#include "modules/analytics/analyticsdesktop.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/installer/installerfiles.h"
#include "modules/websocket/analyticstransport.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSharedPointer>

#include <cstdio>
#include <string>

namespace LibraryInstaller {
namespace {

struct TrialProgram
{
    QString program;
    int timeoutMs = TrialTimeoutMs;
};

TrialProgram &trialProgram()
{
    static TrialProgram trial;
    return trial;
}

// Creating or checking the library may throw AnalyticsLibraryException; its text then becomes the
// reason, printed like any other.
QString trialReason(const QString &directory)
{
    try {
        return unusableReason(QSharedPointer<AnalyticsLibrary>::create(directory, Platform::libraryFileName(),
                                                                       Constants::companionLibraryName));
    } catch (const AnalyticsLibraryException &error) {
        return QString::fromUtf8(error.what());
    }
}

} // namespace

// The library's own fault, whichever way the child ends, refuses it; a child that can not start says nothing
// about the library.
void probeLibrary(const QString &directory)
{
    const TrialProgram &trial = trialProgram();
    QProcess child;
    // Separate channels keep what the child writes to standard error out of the reason read from
    // standard output.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(trial.program.isEmpty() ? QCoreApplication::applicationFilePath() : trial.program,
                {TrialFlag, directory});
    if (!child.waitForStarted())
        fail(QStringLiteral("Can not start the library trial. Reason: ") + child.errorString());
    // A hung child is killed and reaped before the throw; e.g. the default 60000 ms reads "60 s"
    // in the message.
    if (!child.waitForFinished(trial.timeoutMs)) {
        child.kill();
        child.waitForFinished();
        throw BrokenLibrary("the new analytics library did not load within " + std::to_string(trial.timeoutMs / 1000) +
                            " s");
    }
    // Checked before the exit code, which says nothing once the child crashed.
    if (child.exitStatus() != QProcess::NormalExit)
        throw BrokenLibrary("the new analytics library crashed while it loaded");
    // The child's whole standard output, trimmed, is quoted as the reason.
    if (child.exitCode() != 0)
        throw BrokenLibrary("the new analytics library can not be loaded: " +
                            QString::fromUtf8(child.readAllStandardOutput()).trimmed().toStdString());
}

void setTrialProgram(const QString &program, int timeoutMs) { trialProgram() = {program, timeoutMs}; }

int runTrial(const QString &directory)
{
    const QString reason = trialReason(directory);
    std::fputs(reason.toUtf8().constData(), stdout);
    std::fflush(stdout);
    return reason.isEmpty() ? 0 : 1;
}

QString unusableReason(const QSharedPointer<AnalyticsLibrary> &library)
{
    // A null pointer reads "no library"; a library that exists but did not load gives the loader's
    // own error.
    if (!library || !library->isLoaded())
        return library ? library->library().errorString() : QStringLiteral("no library");
    AnalyticsDesktop binding(QString(), 0, QString(), QString(), false, 0, library);
    if (!binding.loadLibrary(QString()))
        return binding.resolveError();
    try {
        for (const char *name : AnalyticsTransport::FunctionNames)
            library->resolve(name);
    } catch (const AnalyticsLibraryException &error) {
        return QString::fromUtf8(error.what());
    }
    if (!binding.tryParameterSet())
        return QStringLiteral("the library makes no parameter set");
    return QString();
}

} // namespace LibraryInstaller
