#include "platform/localsockets.h"

namespace Platform {
// Named pipes take the bare names; the pipe's own security descriptor keeps other users out.
SocketFolder privateSocketFolder(int) { return {}; }
} // namespace Platform
