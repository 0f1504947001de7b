// The library part of the program's start, alone: recovery, installation on "-update", loading and the
// settling of a fresh installation. Prints "loaded <version>", "not loaded" or "restart".
#include "app/startup.h"
#include "common/logger.h"
#include "modules/analytics/analyticslibrary.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Startup::createDirectories();
    Logger::instance();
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
