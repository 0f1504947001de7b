#pragma once

#include <QString>

// Makes the library directory the place where the analytics library's own dependencies are found.
namespace DllDirectory {
void set(const QString &directory);
} // namespace DllDirectory
