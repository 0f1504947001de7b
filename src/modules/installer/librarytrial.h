#pragma once

#include <QString>

// The trial of a new library before it is swapped in, in a child process (see LibraryInstaller::TrialFlag).
namespace LibraryInstaller {

// Throws BrokenLibrary when the library in `directory` is unusable, crashes or hangs while it loads.
void probeLibrary(const QString &directory);

} // namespace LibraryInstaller
