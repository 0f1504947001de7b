#include "modules/installer/libraryinstaller.h"

namespace LibraryInstaller {
void installDownloadedLibrary()
{
    // The archive installation arrives with the library update work; until then an update start installs nothing.
}
} // namespace LibraryInstaller
