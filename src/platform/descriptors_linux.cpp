/*
 * Marks this process's open descriptors, listed from /proc/self/fd, close-on-exec: those open on
 * one file, matched by device and inode, or all above the standard three.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<int> openDescriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    // The directory stream holds a descriptor of its own, which closes with it, so it is left out
    // of the list.
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Only entries that are whole numbers count, which drops "." and "..".
        if (end != entry->d_name && *end == '\0' && fd != own)
            fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return fds;
}

void markCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    // A failed flag read, as for a descriptor closed meanwhile, is skipped; an already set flag is
    // left as is.
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace

namespace Descriptors {

void setCloseOnExec(const std::string &path)
{
    struct stat file
    {
    };
    if (stat(path.c_str(), &file) != 0)
        return;
    for (const int fd : openDescriptors()) {
        struct stat open
        {
        };
        if (fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino)
            markCloseOnExec(fd);
    }
}

void setCloseOnExecAboveStandard()
{
    for (const int fd : openDescriptors()) {
        if (fd > 2)
            markCloseOnExec(fd);
    }
}

bool syncFile(const std::string &path)
{
    // fsync writes out the file's pages whichever descriptor wrote them.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

} // namespace Descriptors
