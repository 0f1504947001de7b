/*
 * Tests whether a local socket lets in another user. It forks a child that drops to the "nobody"
 * user and group and tries to connect, and the child's exit code carries the result back.
 */
#include "otheruser.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OtherUser {

bool available() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr; }

int connectTo(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        return -1;
    const uid_t otherUid = nobody->pw_uid;
    const gid_t otherGid = nobody->pw_gid;
    const QByteArray endpoint = QFile::encodeName(path);
    // Nothing but plain system calls may run in the forked child.
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups come first, then the gid, then the uid, because after setuid the process can no
        // longer change its groups. Exit code 255 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setgid(otherGid) != 0 || ::setuid(otherUid) != 0)
            ::_exit(255);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, endpoint.constData(),
                    std::min(size_t(endpoint.size()), sizeof(address.sun_path) - 1));
        // errno is masked to 7 bits so it fits an exit code below 128 and cannot clash with 255.
        const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::_exit(rc == 0 ? 0 : (errno & 0x7f));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace OtherUser
