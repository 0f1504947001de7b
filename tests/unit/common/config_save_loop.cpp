// Saves the configuration over and over with alternating large contents until it is killed.
#include "common/kestrelonclientconfig.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    KestrelonClientConfig config(QString::fromLocal8Bit(argv[1]));
    for (unsigned i = 0;; ++i) {
        config.deviceName = QString(20000, (i % 2) ? QLatin1Char('B') : QLatin1Char('A'));
        config.PIN = (i % 2) ? QStringLiteral("BBBBBB") : QStringLiteral("AAAAAA");
        config.save();
        if (i == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
