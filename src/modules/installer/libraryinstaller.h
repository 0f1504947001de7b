#pragma once

namespace LibraryInstaller {
// Installs a downloaded library archive from the temporary directory into the library directory.
// Reads the process-wide paths and never throws.
void installDownloadedLibrary();
} // namespace LibraryInstaller
