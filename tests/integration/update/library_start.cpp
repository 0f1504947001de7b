// The library part of the program's start, alone: recovery, installation on "-update", loading and the
// settling of a fresh installation. Prints "loaded <version>", "not loaded" or "restart".
// With LIBRARY_START_FAIL_STEP=n the n-th journal write or folder rename of an installation fails, as on a
// full disk; every step is named on the error output as "step: <name>". LIBRARY_START_TRIAL_MS shortens the
// time a new library's trial may take.
#include "app/startup.h"
#include "common/logger.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/installer/libraryinstaller.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (const int trial = Startup::runLibraryTrial(argc, argv); trial >= 0)
        return trial;
    QCoreApplication app(argc, argv);
    if (const int trialMs = qEnvironmentVariableIntValue("LIBRARY_START_TRIAL_MS"))
        LibraryInstaller::setTrialProgram(QCoreApplication::applicationFilePath(), trialMs);
    Startup::createDirectories();
    Logger::instance();
    bool ok = false;
    const int failing = qEnvironmentVariableIntValue("LIBRARY_START_FAIL_STEP", &ok);
    int step = 0;
    LibraryInstaller::setStepCheck([&](const QString &name) {
        std::fprintf(stderr, "step: %s\n", qPrintable(name));
        return !ok || step++ != failing;
    });
    bool restart = false;
    const QSharedPointer<AnalyticsLibrary> library = Startup::loadLibrary(QCoreApplication::arguments(), &restart);
    if (restart)
        std::puts("restart");
    else if (library && library->isLoaded())
        std::printf("loaded %s\n", qPrintable(library->version()));
    else
        std::puts("not loaded");
    return 0;
}
