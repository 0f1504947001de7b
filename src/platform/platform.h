#pragma once

#include <QString>

// Names that differ between operating systems.
namespace Platform {
// File name of the analytics library inside the library directory.
QString libraryFileName();
// Folder inside a library archive that holds this platform's files.
QString archivePrefix();
// Platform name as reported to the server.
QString platformName();
} // namespace Platform
