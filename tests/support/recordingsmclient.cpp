/*
 * Returns the names recorded so far and leaves `calls` empty, by swapping it with a fresh list.
 */
#include "recordingsmclient.h"

QStringList RecordingSMClient::takeCalls()
{
    QStringList taken;
    taken.swap(calls);
    return taken;
}
