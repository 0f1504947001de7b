// Input: a first byte that chooses the target, then the rest.
//   even: the rest is an entry name, mapped under both archive prefixes; a name that is not refused must
//         stay below its destination.
//   odd:  the rest is an archive, extracted under "data/"; whatever it holds, nothing may appear outside
//         the destination.
#include "modules/installer/entryname.h"
#include "modules/installer/libraryinstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <exception>

namespace {
void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void mapName(const QString &name)
{
    const QString destination = QStringLiteral("/dest/lib");
    for (const QString &prefix : {QStringLiteral("data/"), QStringLiteral("linux_x64/")}) {
        const LibraryInstaller::EntryTarget target = LibraryInstaller::mapEntryName(name, prefix);
        if (target.kind == LibraryInstaller::EntryTarget::Unsafe) {
            check(LibraryInstaller::isUnsafeEntryName(name));
            continue;
        }
        if (target.kind == LibraryInstaller::EntryTarget::Outside) {
            check(!name.startsWith(prefix));
            continue;
        }
        check(name.startsWith(prefix));
        const QString joined = destination + QLatin1Char('/') + target.relativePath;
        const QString cleaned = QDir::cleanPath(joined);
        // Below the destination, and spelled the same once cleaned: nothing for a file system to reinterpret.
        check(cleaned == destination || cleaned.startsWith(destination + QLatin1Char('/')));
        check(target.kind == LibraryInstaller::EntryTarget::Directory || cleaned == joined);
        check(!target.relativePath.contains(QLatin1Char('\\')) && !target.relativePath.contains(QLatin1Char(':')));
    }
}

void extractArchive(const QByteArray &bytes)
{
    static QTemporaryDir root(QStringLiteral("/dev/shm/fuzz_installer-XXXXXX"));
    static const QString base = root.isValid() ? root.path() : QDir::tempPath();
    const QString archive = base + QStringLiteral("/input.zip");
    const QString destination = base + QStringLiteral("/out");
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(bytes);
    file.close();
    try {
        LibraryInstaller::extractArchivePrefix(archive, QStringLiteral("data/"), destination + QLatin1Char('/'));
    } catch (const std::exception &) {
    }
    // Only the archive and the destination may exist beside each other; no link may point anywhere.
    for (const QString &entry :
         QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        check(entry == QLatin1String("input.zip") || entry == QLatin1String("out"));
    QDirIterator it(destination, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        check(!it.fileInfo().isSymLink());
    }
    QDir(destination).removeRecursively();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(dropMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    if (data[0] % 2 == 0)
        mapName(QString::fromUtf8(rest));
    else
        extractArchive(rest);
    return 0;
}
