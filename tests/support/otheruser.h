#pragma once

#include <QString>

// Acting as another local user ("nobody") from a forked child; needs root.
namespace OtherUser {
// True when this process may become the other user.
bool available();
// errno of a connect to the local socket at `path` made as the other user, 0 when it got through.
int connectTo(const QString &path);
} // namespace OtherUser
