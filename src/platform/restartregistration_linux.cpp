#include "platform/restartregistration.h"

namespace RestartRegistration {
// Linux has no per-process restart registration; session managers and autostart cover it.
void unregisterRestart() {}
} // namespace RestartRegistration
