#include "platform/dlldirectory.h"

namespace DllDirectory {
// The library is loaded by full path and finds its neighbours through its own RUNPATH ($ORIGIN).
void set(const QString &) {}
} // namespace DllDirectory
