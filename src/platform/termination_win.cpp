#include "platform/termination.h"

namespace Termination {
// A GUI program hears of the session's end through its windows (WM_QUERYENDSESSION, which Qt turns into the
// session manager's request); there is no signal to watch.
void watch(QObject *, std::function<void()>) {}
} // namespace Termination
