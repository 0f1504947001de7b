#include "platform/restartregistration.h"

#include <windows.h>

namespace RestartRegistration {
void unregisterRestart() { UnregisterApplicationRestart(); }
} // namespace RestartRegistration
