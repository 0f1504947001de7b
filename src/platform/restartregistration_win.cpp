#include "platform/restartregistration.h"

#include <windows.h>

namespace RestartRegistration {
void unregisterRestart() { UnregisterApplicationRestart(); }

// Windows starts a detached copy instead: no service manager follows the process there.
void restartInPlace(const QString &, const QStringList &) {}
} // namespace RestartRegistration
