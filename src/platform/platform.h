#pragma once

#include <QString>

// Names that differ between operating systems.
namespace Platform {
// File name of the analytics library inside the library directory.
QString libraryFileName();
// Folder inside a library archive that holds this platform's files.
QString archivePrefix();
// libcrypto of OpenSSL 3, loaded when a library archive is first checked.
QString cryptoLibraryName();
// Platform name as reported to the server.
QString platformName();
// Whether the device node of the USB camera with this id is there; true where cameras have no such node.
bool cameraNodePresent(int cameraId);
} // namespace Platform
