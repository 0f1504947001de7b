#pragma once

#include <QString>

// Where the build put programs and shared libraries, as passed to every test by CTest.
namespace TestEnv {
QString buildDir();
QString binDir();
QString libDir();
QString sourceDir();
// Copies the built analytics library with the vision module beside it into `folder`, as a user's library
// folder holds them. False when a file could not be copied.
bool installLibrary(const QString &folder);
// A TCP port on 127.0.0.1 that was free a moment ago.
quint16 freePort();
} // namespace TestEnv
