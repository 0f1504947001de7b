/*
 * Flushes a file or folder to disk by opening it read-only, which folders allow, and calling
 * fsync.
 */
#include "platform/durability.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace Durability {

bool syncToDisk(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace Durability
