#pragma once

#include <QString>
#include <QStringList>

namespace Platform {
// Where this user's local sockets live, and what the caller should log about how it was found.
struct SocketFolder
{
    // Empty where local server names are private by themselves (named pipes), or when no folder could be had.
    QString path;
    QStringList warnings;
    QStringList errors;
};

// The folder that holds this user's local sockets, created when missing, in which a socket named with
// `longestName` bytes still fits the system's limit on socket paths. Never a folder another user can enter
// or has prepared.
SocketFolder privateSocketFolder(int longestName);
} // namespace Platform
