#include "modules/installer/entryname.h"

#include <QStringList>

namespace LibraryInstaller {

bool isUnsafeEntryName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return true;
    for (const QChar c : name) {
        // A backslash is a separator on Windows; ':' names a drive or a stream there.
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    QStringList segments = name.split(QLatin1Char('/'));
    // A directory entry ends with '/', which leaves one empty last segment.
    if (segments.size() > 1 && segments.last().isEmpty())
        segments.removeLast();
    for (const QString &segment : qAsConst(segments)) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return true;
    }
    return false;
}

EntryTarget mapEntryName(const QString &name, const QString &prefix)
{
    EntryTarget target;
    if (isUnsafeEntryName(name)) {
        target.kind = EntryTarget::Unsafe;
        return target;
    }
    if (!name.startsWith(prefix))
        return target;
    QString rest = name.mid(prefix.size());
    if (rest.isEmpty() || rest.endsWith(QLatin1Char('/'))) {
        target.kind = EntryTarget::Directory;
        rest.chop(rest.endsWith(QLatin1Char('/')) ? 1 : 0);
    } else {
        target.kind = EntryTarget::File;
    }
    target.relativePath = rest;
    return target;
}

} // namespace LibraryInstaller
