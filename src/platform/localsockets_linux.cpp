#include "platform/localsockets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket's path must fit sun_path with its terminating zero, or listen() and connect() fail.
constexpr int MaxSocketPath = int(sizeof(sockaddr_un::sun_path)) - 1;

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

// A name of our own in a folder others may write to, unless someone else got there first; then a fresh one.
bool claimSharedFolder(const QByteArray &base, int longestName, Platform::SocketFolder &result)
{
    const auto fits = [longestName](const QByteArray &folder) {
        return folder.size() + 1 + longestName <= MaxSocketPath;
    };
    if (fits(base) && makePrivateFolder(base)) {
        result.path = QFile::decodeName(base);
        return true;
    }
    QByteArray pattern = base + "-XXXXXX";
    if (fits(pattern) && ::mkdtemp(pattern.data()) && isPrivateFolder(pattern)) {
        result.warnings.append(QStringLiteral("Local socket folder ") + QFile::decodeName(base) +
                               QStringLiteral(" is not ours; using ") + QFile::decodeName(pattern));
        result.path = QFile::decodeName(pattern);
        return true;
    }
    return false;
}

} // namespace

namespace Platform {

SocketFolder privateSocketFolder(int longestName)
{
    SocketFolder result;
    const auto fits = [longestName](const QByteArray &folder) {
        return folder.size() + 1 + longestName <= MaxSocketPath;
    };
    // The first folder we would have used but whose socket paths are too long.
    QByteArray tooLong;

    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime)) {
        const QByteArray folder = runtime + "/Kestrelon";
        if (!fits(folder))
            tooLong = folder;
        else if (makePrivateFolder(folder)) {
            result.path = QFile::decodeName(folder);
            return result;
        }
    }

    const auto tooLongWarning = [&tooLong, &result] {
        if (!tooLong.isEmpty())
            result.warnings.append(QStringLiteral("Local socket folder ") + QFile::decodeName(tooLong) +
                                   QStringLiteral(" is too long for socket paths; using ") + result.path);
    };

    const QByteArray user = QByteArray::number(::geteuid());
    const QByteArray temp = QFile::encodeName(QDir::tempPath()) + "/kestrelon-" + user;
    if (claimSharedFolder(temp, longestName, result)) {
        tooLongWarning();
        return result;
    }
    if (tooLong.isEmpty() && !fits(temp + "-XXXXXX"))
        tooLong = temp;

    if (!tooLong.isEmpty()) {
        // Named after the folder it stands in for, so that processes sharing an environment meet in it and
        // those with different ones (parallel test runs) stay apart.
        const QByteArray tag = QCryptographicHash::hash(tooLong, QCryptographicHash::Sha1).toHex().left(12);
        if (claimSharedFolder("/tmp/kestrelon-" + user + "-" + tag, longestName, result)) {
            tooLongWarning();
            return result;
        }
    }
    result.errors.append(QStringLiteral("No private folder for local sockets under ") + QDir::tempPath());
    return result;
}

} // namespace Platform
