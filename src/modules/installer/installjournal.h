#pragma once

#include <QString>

// The journal of an installation: the folder swap, its completion or undoing after a kill, the new library's
// first load and the rollback of one that fails it.
namespace LibraryInstaller {

// Swaps the staged folders in for the live ones, keeping these for a rollback; the new library then waits for
// its first load.
void swapIn(const QString &version);

} // namespace LibraryInstaller
