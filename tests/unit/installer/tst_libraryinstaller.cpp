#include "archivesigning.h"
#include "modules/installer/libraryinstaller.h"

#include "common/constants.h"
#include "common/paths.h"
#include "logcapture.h"
#include "modules/analytics/analyticslibrary.h"
#include "platform/platform.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

using Files = QMap<QString, QByteArray>;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Every file of the live library folders, "lib/..." and "data/..." → content.
Files liveTree();

bool run(const QString &program, const QStringList &arguments, const QString &directory = {})
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

const QString Offered = QStringLiteral("1.11.0");

// An archive made by Info-ZIP zip from these files (their paths are the entry names), signed for `version`
// when the build trusts the development key, and not signed for an empty one.
void zipFiles(const Files &files, const QString &archive, const QStringList &options = {},
              const QString &version = Offered)
{
    QTemporaryDir dir;
    QStringList names;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        writeFile(dir.filePath(it.key()), it.value());
        names << it.key();
    }
    QFile::remove(archive);
    QVERIFY(
        run(QStringLiteral("zip"), QStringList{"-q", "-X", "-1"} + options + QStringList{archive} + names, dir.path()));
    if (!version.isEmpty())
        QVERIFY(ArchiveSigning::sign(archive, version));
}

// An archive with names exactly as given, which zip would clean up.
void zipRawNames(const QStringList &names, const QString &archive)
{
    const QString script = QStringLiteral("import sys, zipfile\n"
                                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                          "    for name in sys.argv[2:]:\n"
                                          "        z.writestr(name, b'payload')\n");
    QFile::remove(archive);
    QVERIFY(run(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script, archive} + names));
    QVERIFY(ArchiveSigning::sign(archive, Offered));
}

QString live(const QString &relative) { return Paths::dataPath() + QLatin1Char('/') + relative; }

Files liveTree()
{
    Files files;
    for (const QString &folder : {QStringLiteral("lib"), QStringLiteral("data")}) {
        const QString root = live(folder);
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files.insert(folder + QLatin1Char('/') + QDir(root).relativeFilePath(path), readFile(path));
        }
    }
    return files;
}

QByteArray buildLibrary() { return readFile(TestEnv::libDir() + QLatin1Char('/') + Platform::libraryFileName()); }

QSharedPointer<AnalyticsLibrary> loadLiveLibrary()
{
    return QSharedPointer<AnalyticsLibrary>::create(Paths::libraryDir(), Platform::libraryFileName(),
                                                    Constants::companionLibraryName);
}

} // namespace

class TestLibraryInstaller : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void installsTheArchive_data();
    void installsTheArchive();
    void installsAnArchivePackedByTheScript();
    void refusesNamesThatLeaveTheirFolder_data();
    void refusesNamesThatLeaveTheirFolder();
    void damagedOrMissingArchiveChangesNothing_data();
    void damagedOrMissingArchiveChangesNothing();
    void readOnlyLiveFileFailsAndKeepsTheArchive();
    void refusesWhatDiffersFromTheSignedList_data();
    void refusesWhatDiffersFromTheSignedList();

private:
    // The live library before the installation: an old library file, data files, and one file of each that
    // no archive brings.
    Files m_before;
};

void TestLibraryInstaller::init()
{
    for (const QString &name :
         QDir(Paths::dataPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        QFileInfo info(live(name));
        if (info.isDir())
            QDir(info.filePath()).removeRecursively();
        else
            QFile::remove(info.filePath());
    }
    m_before = {{QStringLiteral("lib/") + Platform::libraryFileName(), QByteArray("an old library, never loaded here")},
                {QStringLiteral("lib/companion.txt"), "kept by the installer"},
                {QStringLiteral("data/model.bin"), "old model data, longer than the new"},
                {QStringLiteral("data/sub/old.txt"), "old"},
                {QStringLiteral("data/local.cfg"), "written by the library at run time"}};
    for (auto it = m_before.cbegin(); it != m_before.cend(); ++it)
        writeFile(live(it.key()), it.value());
}

void TestLibraryInstaller::installsTheArchive_data()
{
    QTest::addColumn<Files>("archive");
    QTest::addColumn<Files>("expectedChanges");

    const QString lib = QStringLiteral("linux_x64/") + Platform::libraryFileName();
    QTest::newRow("library and data: replaced, not appended; sub-folders created")
        << Files{{lib, buildLibrary()},
                 {"data/model.bin", "new"},
                 {"data/deep/er/file.txt", "deep"},
                 {"linux_x64/plugins/extra.so", "plugin"}}
        << Files{{"lib/" + Platform::libraryFileName(), buildLibrary()},
                 {"data/model.bin", "new"},
                 {"data/deep/er/file.txt", "deep"},
                 {"lib/plugins/extra.so", "plugin"}};
    QTest::newRow("only the library prefix: data untouched")
        << Files{{lib, buildLibrary()}} << Files{{"lib/" + Platform::libraryFileName(), buildLibrary()}};
    QTest::newRow("prefixes in other letter case are ignored")
        << Files{{lib, buildLibrary()},
                 {"Data/model.bin", "ignored"},
                 {"LINUX_X64/other.so", "ignored"},
                 {"windows_x32/analytics_shared.dll", "another platform"}}
        << Files{{"lib/" + Platform::libraryFileName(), buildLibrary()}};
}

void TestLibraryInstaller::installsTheArchive()
{
    QFETCH(Files, archive);
    QFETCH(Files, expectedChanges);

    zipFiles(archive, LibraryInstaller::archivePath());
    LibraryInstaller::recordOfferedVersion(Offered);
    LogCapture log;
    QVERIFY(LibraryInstaller::installLibraryArchive());

    Files expected = m_before;
    for (auto it = expectedChanges.cbegin(); it != expectedChanges.cend(); ++it)
        expected.insert(it.key(), it.value());
    const Files actual = liveTree();
    QCOMPARE(actual.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(actual.value(it.key()) == it.value(), qPrintable(it.key()));

    // The archive is gone; the replaced folders are kept for a rollback, nothing is staged any more.
    QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
    QCOMPARE(readFile(live(QStringLiteral("lib.previous/")) + Platform::libraryFileName()),
             m_before.value(QStringLiteral("lib/") + Platform::libraryFileName()));
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("lib.new"))));
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("data.new"))));
    QVERIFY(log.contains('I', QStringLiteral("Installing analytics library")));
    QVERIFY(log.contains('V', QStringLiteral("Extract files from: ") + LibraryInstaller::archivePath() +
                                  QStringLiteral("/data\nto ") + Paths::dataDir()));
    QVERIFY(log.contains('V', QStringLiteral("Extract files from ") + LibraryInstaller::archivePath() +
                                  QStringLiteral("/linux_x64/\nto ") + Paths::libraryDir()));
    QVERIFY(log.contains('I', QStringLiteral("Analytics library is sucessfuly installed")));

    // The first load settles it: nothing is rolled back after that.
    QCOMPARE(LibraryInstaller::checkInstalledLibrary(loadLiveLibrary()), LibraryInstaller::LoadCheck::Kept);
    QCOMPARE(LibraryInstaller::checkInstalledLibrary(nullptr), LibraryInstaller::LoadCheck::Kept);
    QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
}

void TestLibraryInstaller::installsAnArchivePackedByTheScript()
{
    QTemporaryDir source;
    writeFile(source.filePath(QStringLiteral("data/models/face.bin")), "face model");
    writeFile(source.filePath(QStringLiteral("data/labels.txt")), "labels");
    QStringList arguments{TestEnv::sourceDir() + QStringLiteral("/scripts/pack-library.sh"),
                          QStringLiteral("--library"),
                          TestEnv::libDir() + QLatin1Char('/') + Platform::libraryFileName(),
                          QStringLiteral("--data"),
                          source.filePath(QStringLiteral("data")),
                          QStringLiteral("--output"),
                          LibraryInstaller::archivePath()};
    arguments << ArchiveSigning::packArguments(Offered);
    QVERIFY(run(QStringLiteral("bash"), arguments));
    LibraryInstaller::recordOfferedVersion(Offered);
    QVERIFY(LibraryInstaller::installLibraryArchive());
    QVERIFY(readFile(live(QStringLiteral("lib/")) + Platform::libraryFileName()) == buildLibrary());
    QCOMPARE(readFile(live(QStringLiteral("data/models/face.bin"))), QByteArray("face model"));
    QCOMPARE(readFile(live(QStringLiteral("data/labels.txt"))), QByteArray("labels"));
}

void TestLibraryInstaller::refusesNamesThatLeaveTheirFolder_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("symlink");
    QTest::newRow("../ under the data prefix") << QStringList{"data/../../evil"} << false;
    QTest::newRow("../ under the library prefix") << QStringList{"linux_x64/../evil"} << false;
    QTest::newRow("../ at the start") << QStringList{"../evil"} << false;
    QTest::newRow("absolute path") << QStringList{"/tmp/evil"} << false;
    QTest::newRow("drive letter") << QStringList{"C:/evil"} << false;
    QTest::newRow("drive letter below the prefix") << QStringList{"data/C:evil"} << false;
    QTest::newRow("backslashes") << QStringList{"data\\..\\..\\evil"} << false;
    QTest::newRow("backslash below the prefix") << QStringList{"linux_x64/..\\..\\evil"} << false;
    QTest::newRow("empty segment") << QStringList{"data//evil"} << false;
    QTest::newRow("symbolic link entry (zip -y)") << QStringList() << true;
}

void TestLibraryInstaller::refusesNamesThatLeaveTheirFolder()
{
    QFETCH(QStringList, names);
    QFETCH(bool, symlink);
    if (symlink) {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("data/good.txt")), "good");
        QVERIFY(QFile::link(QStringLiteral("/etc"), dir.filePath(QStringLiteral("data/evil"))));
        QFile::remove(LibraryInstaller::archivePath());
        QVERIFY(run(QStringLiteral("zip"), {"-q", "-r", "-y", LibraryInstaller::archivePath(), "data"}, dir.path()));
        QVERIFY(ArchiveSigning::sign(LibraryInstaller::archivePath(), Offered));
    } else {
        zipRawNames(QStringList{"data/good.txt"} + names, LibraryInstaller::archivePath());
    }
    LibraryInstaller::recordOfferedVersion(Offered);
    const QString outside = QFileInfo(Paths::dataPath()).absolutePath();
    const QStringList outsideBefore = QDir(outside).entryList();

    LogCapture log;
    QVERIFY(!LibraryInstaller::installLibraryArchive());

    const QString name = symlink ? QStringLiteral("Entry is a symbolic link: data/evil")
                                 : QStringLiteral("Entry would be written outside its folder: ") + names.first();
    QVERIFY2(log.contains('E', QStringLiteral("Can't install analytics library. Reason: ") + name),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Nothing of the archive is installed, nothing is written beside the data path; the archive goes and its
    // version is not fetched again.
    QCOMPARE(liveTree(), m_before);
    QCOMPARE(QDir(outside).entryList(), outsideBefore);
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/evil")));
    QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
    QCOMPARE(LibraryInstaller::rejectedVersion(), Offered);
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("lib.new"))));
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("data.new"))));
}

void TestLibraryInstaller::damagedOrMissingArchiveChangesNothing_data()
{
    QTest::addColumn<QByteArray>("damage");
    QTest::newRow("missing archive") << QByteArray("missing");
    QTest::newRow("not a zip") << QByteArray("garbage");
    QTest::newRow("cut short") << QByteArray("truncated");
    QTest::newRow("flipped bytes in an entry") << QByteArray("corrupt");
}

void TestLibraryInstaller::damagedOrMissingArchiveChangesNothing()
{
    QFETCH(QByteArray, damage);
    const QString archive = LibraryInstaller::archivePath();
    // Stored, not compressed, so a flipped byte is caught by the checksum rather than by inflate.
    zipFiles({{QStringLiteral("linux_x64/") + Platform::libraryFileName(), QByteArray(100000, 'l')},
              {QStringLiteral("data/model.bin"), QByteArray(100000, 'm')}},
             archive, {QStringLiteral("-0")});
    QByteArray bytes = readFile(archive);
    if (damage == "missing")
        QFile::remove(archive);
    else if (damage == "garbage")
        writeFile(archive, "this is not a zip archive");
    else if (damage == "truncated")
        writeFile(archive, bytes.left(bytes.size() / 2));
    else {
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x55);
        writeFile(archive, bytes);
    }
    LibraryInstaller::recordOfferedVersion(Offered);

    LogCapture log;
    QVERIFY(!LibraryInstaller::installLibraryArchive());
    QVERIFY(log.contains('E', QStringLiteral("Can't install analytics library. Reason: ")));
    QCOMPARE(readFile(live(QStringLiteral("lib/")) + Platform::libraryFileName()),
             m_before.value(QStringLiteral("lib/") + Platform::libraryFileName()));
    QCOMPARE(readFile(live(QStringLiteral("data/model.bin"))), m_before.value(QStringLiteral("data/model.bin")));
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("lib.new"))));
    // A damaged archive is refused for good; a missing one is no verdict on the version.
    QVERIFY(!QFile::exists(archive));
    QCOMPARE(LibraryInstaller::rejectedVersion(), damage == "missing" ? QString() : Offered);
}

void TestLibraryInstaller::readOnlyLiveFileFailsAndKeepsTheArchive()
{
    const QString library = live(QStringLiteral("lib/")) + Platform::libraryFileName();
    // As root a file's mode does not stop its removal; an immutable file stops it for anyone.
    if (!QFile::setPermissions(library, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther) ||
        (::geteuid() == 0 && !run(QStringLiteral("chattr"), {QStringLiteral("+i"), library})))
        QSKIP("no way to make a file unremovable here");
    // Refused before the new library would be tried, so any content does.
    zipFiles({{QStringLiteral("linux_x64/") + Platform::libraryFileName(), "new"}}, LibraryInstaller::archivePath());
    LibraryInstaller::recordOfferedVersion(Offered);
    LogCapture log;
    const bool installed = LibraryInstaller::installLibraryArchive();
    if (::geteuid() == 0)
        run(QStringLiteral("chattr"), {QStringLiteral("-i"), library});
    QFile::setPermissions(library, QFile::ReadOwner | QFile::WriteOwner);

    QVERIFY(!installed);
    QVERIFY(
        log.contains('E', QStringLiteral("Can't install analytics library. Reason: Can not remove file ") + library));
    // The device's own trouble, not the archive's: it is tried again at the next update start.
    QVERIFY(QFile::exists(LibraryInstaller::archivePath()));
    QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
    QCOMPARE(readFile(library), m_before.value(QStringLiteral("lib/") + Platform::libraryFileName()));
}

void TestLibraryInstaller::refusesWhatDiffersFromTheSignedList_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("one changed byte in the library")
        << "library" << QStringLiteral("Entry differs from the signed list: linux_x64/") + Platform::libraryFileName();
    QTest::newRow("one changed byte in a data file")
        << "data" << QStringLiteral("Entry differs from the signed list: data/model.bin");
    QTest::newRow("an added entry") << "add" << QStringLiteral("Entry is not in the signed list: data/added.bin");
    QTest::newRow("a removed entry") << "remove"
                                     << QStringLiteral("Entry of the signed list is missing: data/model.bin");
    QTest::newRow("another key's signature")
        << "other key" << QStringLiteral("The archive is not signed by a trusted key");
    QTest::newRow("no signature") << "unsigned" << QStringLiteral("The archive is not signed");
    QTest::newRow("an older signed archive announced as newer")
        << "older" << QStringLiteral("The archive is signed for version 1.10.0, not for 1.11.0");
    QTest::newRow("a signature entry that is not one")
        << "garbage" << QStringLiteral("The archive's signature is malformed");
}

void TestLibraryInstaller::refusesWhatDiffersFromTheSignedList()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    if (ArchiveSigning::key().isEmpty())
        QSKIP("this build trusts no signing key");

    const QString archive = LibraryInstaller::archivePath();
    const Files files{{QStringLiteral("linux_x64/") + Platform::libraryFileName(), QByteArray(5000, 'l')},
                      {QStringLiteral("data/model.bin"), QByteArray(5000, 'm')},
                      {QStringLiteral("data/other.bin"), "other"}};
    QTemporaryDir work;
    if (change == QLatin1String("other key") || change == QLatin1String("older")) {
        // Signed properly, only not as this build wants it.
        QString key = ArchiveSigning::key();
        if (change == QLatin1String("other key")) {
            key = work.filePath(QStringLiteral("other.pem"));
            QVERIFY(run(QStringLiteral("openssl"), {"genpkey", "-algorithm", "ed25519", "-out", key}));
        }
        zipFiles(files, archive, {}, QString());
        QVERIFY(
            ArchiveSigning::sign(archive, change == QLatin1String("older") ? QStringLiteral("1.10.0") : Offered, key));
    } else {
        // A properly signed archive rebuilt entry by entry with one change, its checksums all valid, as someone
        // between the signer and the device would make it.
        zipFiles(files, archive);
        const QString script = QStringLiteral(
            "import sys, zipfile\n"
            "path, change = sys.argv[1:3]\n"
            "with zipfile.ZipFile(path) as z:\n"
            "    entries = [(i.filename, z.read(i)) for i in z.infolist()]\n"
            "def flip(data): return data[:100] + bytes([data[100] ^ 1]) + data[101:]\n"
            "out = []\n"
            "for name, data in entries:\n"
            "    if change == 'library' and name.startswith('linux_x64/'): data = flip(data)\n"
            "    if change == 'data' and name == 'data/model.bin': data = flip(data)\n"
            "    if change == 'remove' and name == 'data/model.bin': continue\n"
            "    if change == 'unsigned' and name == 'kestrelon-signature': continue\n"
            "    if change == 'garbage' and name == 'kestrelon-signature': data = b'ed25519 x\\nversion 1.11.0\\n'\n"
            "    out.append((name, data))\n"
            "if change == 'add': out.insert(1, ('data/added.bin', b'added'))\n"
            "with zipfile.ZipFile(path, 'w') as z:\n"
            "    for name, data in out: z.writestr(name, data)\n");
        QVERIFY(run(QStringLiteral("python3"), {QStringLiteral("-c"), script, archive, change}));
    }
    LibraryInstaller::recordOfferedVersion(Offered);

    LogCapture log;
    QVERIFY(!LibraryInstaller::installLibraryArchive());
    QVERIFY2(log.contains('E', QStringLiteral("Can't install analytics library. Reason: ") + reason),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Nothing of it reaches the library; it is not fetched again.
    QCOMPARE(liveTree(), m_before);
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("lib.new"))));
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("data.new"))));
    QVERIFY(!QFile::exists(archive));
    QCOMPARE(LibraryInstaller::rejectedVersion(), Offered);
}

QTEST_GUILESS_MAIN(TestLibraryInstaller)
#include "tst_libraryinstaller.moc"
