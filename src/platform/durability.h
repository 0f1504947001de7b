#pragma once

#include <QString>

// Making what was written survive a power cut.
namespace Durability {
// Flushes the file or folder at `path` (a folder: its entries, as renames left them) to the disk. False when it
// could not be opened or flushed.
bool syncToDisk(const QString &path);
} // namespace Durability
