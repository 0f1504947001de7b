#include "platform/localsockets.h"

#include "common/logger.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A real directory (not a link to one) that belongs to us and that nobody else may enter.
bool isPrivateFolder(const QByteArray &path)
{
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

bool makePrivateFolder(const QByteArray &path)
{
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(path);
}

} // namespace

namespace Platform {

QString privateSocketFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime)) {
        const QByteArray folder = runtime + "/Kestrelon";
        if (makePrivateFolder(folder))
            return QFile::decodeName(folder);
    }

    // The shared temp folder: a name of our own, unless someone else got there first; then a fresh one.
    const QByteArray base = QFile::encodeName(QDir::tempPath()) + "/kestrelon-" + QByteArray::number(::geteuid());
    if (makePrivateFolder(base))
        return QFile::decodeName(base);
    QByteArray pattern = base + "-XXXXXX";
    if (::mkdtemp(pattern.data()) && isPrivateFolder(pattern)) {
        LOG_WARNING(QStringLiteral("Local socket folder ") + QFile::decodeName(base) +
                    QStringLiteral(" is not ours; using ") + QFile::decodeName(pattern));
        return QFile::decodeName(pattern);
    }
    LOG_ERROR(QStringLiteral("No private folder for local sockets under ") + QDir::tempPath());
    return {};
}

} // namespace Platform
