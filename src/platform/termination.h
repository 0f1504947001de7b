#pragma once

#include <functional>

class QObject;

// The system asks the program to end (the desktop session ends, the service manager stops it).
namespace Termination {
// Calls `onRequest` in the thread of `context`'s event loop, never in a signal handler, each time the
// system asks. Once per process.
void watch(QObject *context, std::function<void()> onRequest);
} // namespace Termination
