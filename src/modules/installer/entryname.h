#pragma once

#include <QString>

namespace LibraryInstaller {

// Where an archive entry goes, decided from its name alone.
struct EntryTarget
{
    enum Kind {
        // Not under the prefix: ignored.
        Outside,
        // Would leave its destination, or cannot be named safely on every platform: the archive is refused.
        Unsafe,
        Directory,
        File,
    };
    Kind kind = Outside;
    // Below the destination, '/'-separated, never empty for a file.
    QString relativePath;
};

// Whether a name could land outside any destination it is extracted to: absolute, with a drive letter or
// a backslash, with "." / ".." / empty segments, or with control characters.
bool isUnsafeEntryName(const QString &name);

// Maps an entry name to its place below the destination of `prefix` (compared case-sensitively).
EntryTarget mapEntryName(const QString &name, const QString &prefix);

} // namespace LibraryInstaller
