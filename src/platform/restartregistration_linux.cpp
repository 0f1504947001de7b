#include "platform/restartregistration.h"

#include <QByteArray>

#include <unistd.h>
#include <vector>

namespace RestartRegistration {
// Linux has no per-process restart registration; session managers and autostart cover it.
void unregisterRestart() {}

void restartInPlace(const QString &program, const QStringList &arguments)
{
    std::vector<QByteArray> storage;
    storage.reserve(size_t(arguments.size()) + 1);
    storage.push_back(program.toLocal8Bit());
    for (const QString &argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv.front(), argv.data());
}
} // namespace RestartRegistration
