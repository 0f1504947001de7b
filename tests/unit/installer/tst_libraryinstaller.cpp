/*
 * Tests of the installer that unpacks a signed library archive into the live lib and data folders
 * under Paths::dataPath(), using the zip, python3, bash, openssl and chattr tools to build or
 * damage archives. Before each test, init clears the data path and writes a known old tree into
 * m_before, so a test can compare liveTree() with it to show a refusal changed nothing. A typical
 * test writes an archive at archivePath(), calls recordOfferedVersion and then
 * installLibraryArchive, and checks the result, the log captured by LogCapture, the staging
 * folders left behind, and the installer's records of rejected versions and failed attempts. Later
 * tests call checkInstalledLibrary and installedLibraryMismatch, which check an installed library
 * and roll it back to lib.previous. Tests that need signatures are skipped when the build trusts
 * no signing key.
 */
#include "archivesigning.h"
#include "modules/installer/libraryinstaller.h"

#include "common/constants.h"
#include "common/paths.h"
#include "logcapture.h"
#include "modules/analytics/analyticslibrary.h"
#include "platform/platform.h"
#include "testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

using Files = QMap<QString, QByteArray>;

// A file that can't be opened reads as a marker rather than as empty, so it never equals expected
// empty content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Parent folders are created first. A failed open is recorded as a test failure and returns only
// from this helper, not from the calling test.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Every file of the live library folders, "lib/..." and "data/..." → content.
Files liveTree();

// Output is forwarded so tool messages show up in the test log. Success means finishing within 60
// s with a normal exit and exit code 0; a crash or timeout counts as failure.
bool run(const QString &program, const QStringList &arguments, const QString &directory = {})
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The version each test offers unless it is testing versions.
const QString Offered = QStringLiteral("1.11.0");

// An archive made by Info-ZIP zip from these files (their paths are the entry names), signed for `version`
// when the build trusts the development key, and not signed for an empty one.
void zipFiles(const Files &files, const QString &archive, const QStringList &options = {},
              const QString &version = Offered)
{
    // The files are written into a temporary folder and zip runs there, so the map keys become the
    // entry names. -q is quiet, -X leaves out extra file attributes, -1 is the fastest
    // compression, and options such as -0 come after them.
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
    // Python's zipfile writes each name as given, so names with "..", backslashes, drive letters
    // or empty segments reach the archive unchanged.
    const QString script = QStringLiteral("import sys, zipfile\n"
                                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                          "    for name in sys.argv[2:]:\n"
                                          "        z.writestr(name, b'payload')\n");
    QFile::remove(archive);
    QVERIFY(run(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script, archive} + names));
    // Signed for the offered version, so any refusal comes from the name checks and not from the
    // signature.
    QVERIFY(ArchiveSigning::sign(archive, Offered));
}

QString live(const QString &relative) { return Paths::dataPath() + QLatin1Char('/') + relative; }

// Keys are "lib/..." or "data/..." paths and include hidden files; staging and rollback folders
// such as lib.new or lib.previous sit beside these two folders and are left out.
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

// The library built with the tests, used wherever the installer or a later check must be able to
// load what it installs.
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
    void initTestCase();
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
    void installsWhicheverTrustedKeySigned_data();
    void installsWhicheverTrustedKeySigned();
    void stopsAtTheFirstBytesTheListDoesNotCover_data();
    void stopsAtTheFirstBytesTheListDoesNotCover();
    void installsOnlyANewerVersionWithItsLibrary_data();
    void installsOnlyANewerVersionWithItsLibrary();
    void installedLibraryIsCheckedAgainstItsList_data();
    void installedLibraryIsCheckedAgainstItsList();
    void rollbackOnAFullDiskStillRestoresThePrevious_data();
    void rollbackOnAFullDiskStillRestoresThePrevious();

private:
    // The live library before the installation: an old library file, data files, and one file of each that
    // no archive brings.
    Files m_before;
};

void TestLibraryInstaller::initTestCase()
{
    // The installer is pointed at the library_start binary built with the tests.
    LibraryInstaller::setTrialProgram(TestEnv::binDir() + QStringLiteral("/library_start"));
}

void TestLibraryInstaller::init()
{
    // Everything under the data path is removed, hidden entries included, so no rollback folder,
    // version file or refusal record carries over from an earlier test.
    for (const QString &name :
         QDir(Paths::dataPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        QFileInfo info(live(name));
        if (info.isDir())
            QDir(info.filePath()).removeRecursively();
        else
            QFile::remove(info.filePath());
    }
    // The old model file is longer than the new one, so a write that appended instead of replacing
    // would be caught; companion.txt and local.cfg come in no archive and must survive every
    // install.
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

    // Entries under this platform folder land in lib/, and entries under data/ land in data/.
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
    // The prefixes are matched case-sensitively, and another platform's folder is skipped, so only
    // the library changes.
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

    // Old files the archive doesn't bring are expected to stay, and the ones it brings replace
    // them.
    Files expected = m_before;
    for (auto it = expectedChanges.cbegin(); it != expectedChanges.cend(); ++it)
        expected.insert(it.key(), it.value());
    // The installed version goes with the library it names, and so does the signed list it was checked with.
    expected.insert(QStringLiteral("lib/library.version"), Offered.toUtf8());
    const Files actual = liveTree();
    // The list exists only when the archive was signed; its signature bytes vary, so only its
    // prefix is checked and its content is taken from the tree itself.
    if (!ArchiveSigning::key().isEmpty()) {
        QVERIFY(actual.value(QStringLiteral("lib/library.list")).startsWith("ed25519 "));
        expected.insert(QStringLiteral("lib/library.list"), actual.value(QStringLiteral("lib/library.list")));
    }
    // Comparing keys first reports extra or missing files; the loop then names each file whose
    // content differs.
    QCOMPARE(actual.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(actual.value(it.key()) == it.value(), qPrintable(it.key()));

    // The archive is gone; the replaced folders are kept for a rollback, nothing is staged any more.
    QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
    // The previous library is kept in lib.previous with its old content.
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
    // packArguments adds the signing arguments for the offered version, so the script's archive is
    // signed the way this build expects.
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
    // Each bad name goes beside a good entry, and the whole archive must be refused, so the good
    // entry is not installed either.
    QTest::newRow("../ under the data prefix") << QStringList{"data/../../evil"} << false;
    QTest::newRow("../ under the library prefix") << QStringList{"linux_x64/../evil"} << false;
    QTest::newRow("../ at the start") << QStringList{"../evil"} << false;
    QTest::newRow("absolute path") << QStringList{"/tmp/evil"} << false;
    QTest::newRow("drive letter") << QStringList{"C:/evil"} << false;
    QTest::newRow("drive letter below the prefix") << QStringList{"data/C:evil"} << false;
    QTest::newRow("backslashes") << QStringList{"data\\..\\..\\evil"} << false;
    QTest::newRow("backslash below the prefix") << QStringList{"linux_x64/..\\..\\evil"} << false;
    QTest::newRow("empty segment") << QStringList{"data//evil"} << false;
    // With -y, zip stores the link to /etc as a link entry instead of the folder it points to.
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
    // The data path's parent folder is listed before and after, to show nothing was written beside
    // the data path.
    const QString outside = QFileInfo(Paths::dataPath()).absolutePath();
    const QStringList outsideBefore = QDir(outside).entryList();

    LogCapture log;
    QVERIFY(!LibraryInstaller::installLibraryArchive());

    const QString name = symlink ? QStringLiteral("Entry is a symbolic link: data/evil")
                                 : QStringLiteral("Entry would be written outside its folder: ") + names.first();
    QVERIFY2(log.contains('E', QStringLiteral("Can't install analytics library. Reason: ") + name),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Nothing of the archive is installed, nothing is written beside the data path; the archive goes, and its
    // version is tried again later (whoever changed it on the way may be gone then).
    QCOMPARE(liveTree(), m_before);
    QCOMPARE(QDir(outside).entryList(), outsideBefore);
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/evil")));
    QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
    QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
    // The refusal counts as one failed attempt for the offered version, not as a rejection of it.
    QCOMPARE(LibraryInstaller::failedAttempts().version, Offered);
    QCOMPARE(LibraryInstaller::failedAttempts().count, 1);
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
        // XOR with 0x55 changes four bits of the byte in the middle of the archive while its
        // length stays the same.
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
    // A damaged archive (a portal's page, a cut download) is a failed attempt, not a verdict on the version; a
    // missing one is neither.
    QVERIFY(!QFile::exists(archive));
    QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
    // A missing archive counts as no attempt; every damaged one counts as one.
    QCOMPARE(LibraryInstaller::failedAttempts().count, damage == "missing" ? 0 : 1);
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
    // Undone before any check, since a failing QVERIFY returns at once and would leave an
    // unremovable file behind for the next init.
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
    // Entries of 5000 bytes give the script's flip at offset 100 a byte to change.
    const Files files{{QStringLiteral("linux_x64/") + Platform::libraryFileName(), QByteArray(5000, 'l')},
                      {QStringLiteral("data/model.bin"), QByteArray(5000, 'm')},
                      {QStringLiteral("data/other.bin"), "other"}};
    QTemporaryDir work;
    // These two rows are signed properly, but by an untrusted key or for an older version than the
    // one offered.
    if (change == QLatin1String("other key") || change == QLatin1String("older")) {
        // Signed properly, only not as this build wants it.
        QString key = ArchiveSigning::key();
        if (change == QLatin1String("other key")) {
            key = work.filePath(QStringLiteral("other.pem"));
            QVERIFY(run(QStringLiteral("openssl"), {"genpkey", "-algorithm", "ed25519", "-out", key}));
        }
        // Made unsigned first, then signed here with the chosen version and key.
        zipFiles(files, archive, {}, QString());
        QVERIFY(
            ArchiveSigning::sign(archive, change == QLatin1String("older") ? QStringLiteral("1.10.0") : Offered, key));
    } else {
        // A properly signed archive rebuilt entry by entry with one change, its checksums all valid, as someone
        // between the signer and the device would make it.
        zipFiles(files, archive);
        // The script rewrites every entry in order with exactly one change; writestr computes
        // fresh checksums, so only the signed list can reveal the change.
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
        // The change is passed as the script's second argument and picks the branch it takes.
        QVERIFY(run(QStringLiteral("python3"), {QStringLiteral("-c"), script, archive, change}));
    }
    LibraryInstaller::recordOfferedVersion(Offered);

    LogCapture log;
    QVERIFY(!LibraryInstaller::installLibraryArchive());
    QVERIFY2(log.contains('E', QStringLiteral("Can't install analytics library. Reason: ") + reason),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Nothing of it reaches the library; the version is tried again later, not refused for good.
    QCOMPARE(liveTree(), m_before);
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("lib.new"))));
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("data.new"))));
    QVERIFY(!QFile::exists(archive));
    QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
    // Each of these refusals counts as a single failed attempt.
    QCOMPARE(LibraryInstaller::failedAttempts().count, 1);
}

void TestLibraryInstaller::installsWhicheverTrustedKeySigned_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("installs");
    // The "next" key alone is trusted, an untrusted signature beside a trusted one doesn't stop
    // the install, and an untrusted key alone does.
    QTest::newRow("the key a rotation moves to") << QStringList{"next"} << true;
    QTest::newRow("both keys, during a rotation") << QStringList{"current", "next"} << true;
    QTest::newRow("an untrusted key beside a trusted one") << QStringList{"other", "next"} << true;
    QTest::newRow("an untrusted key alone") << QStringList{"other"} << false;
}

void TestLibraryInstaller::installsWhicheverTrustedKeySigned()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, installs);
    if (ArchiveSigning::key().isEmpty())
        QSKIP("this build trusts no signing key");
    QTemporaryDir work;
    const QString other = work.filePath(QStringLiteral("other.pem"));
    QVERIFY(run(QStringLiteral("openssl"), {"genpkey", "-algorithm", "ed25519", "-out", other}));
    QStringList paths;
    // The labels stand for the build's current key, its next key, or the freshly made untrusted
    // key.
    for (const QString &key : keys)
        paths << (key == QLatin1String("current") ? ArchiveSigning::key()
                  : key == QLatin1String("next")  ? ArchiveSigning::nextKey()
                                                  : other);
    zipFiles({{QStringLiteral("linux_x64/") + Platform::libraryFileName(), buildLibrary()}},
             LibraryInstaller::archivePath(), {}, QString());
    // signWith signs the archive once with each key in the list.
    QVERIFY(ArchiveSigning::signWith(LibraryInstaller::archivePath(), Offered, paths));
    LibraryInstaller::recordOfferedVersion(Offered);
    LogCapture log;
    QCOMPARE(LibraryInstaller::installLibraryArchive(), installs);
    if (!installs)
        QVERIFY(log.contains('E', QStringLiteral("The archive is not signed by a trusted key")));
    // The library checks against its list at the next start whichever key signed it.
    QCOMPARE(LibraryInstaller::installedLibraryMismatch(), QString());
}

// Bytes this process has written so far, to the disk or anywhere.
qint64 writtenBytes()
{
    // wchar in /proc/self/io counts all bytes this process passed to write calls, log output and
    // pipes included; -1 means the line was not found.
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/io")).split('\n')) {
        if (line.startsWith("wchar: "))
            return line.mid(7).toLongLong();
    }
    return -1;
}

void TestLibraryInstaller::stopsAtTheFirstBytesTheListDoesNotCover_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a changed first entry")
        << "first" << QStringLiteral("Entry differs from the signed list: data/a.bin");
    QTest::newRow("a bomb in a folder entry declared 2^64-1 bytes long")
        << "bomb" << QStringLiteral("Entry size differs from the signed list: data/dir/");
}

void TestLibraryInstaller::stopsAtTheFirstBytesTheListDoesNotCover()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    if (ArchiveSigning::key().isEmpty())
        QSKIP("this build trusts no signing key");
    // The installer is allowed to write the 1 MiB first entry and at most one more 1 MiB chunk.
    constexpr int FirstBytes = 1 << 20;
    constexpr int ChunkBytes = 1 << 20;
    const QString archive = LibraryInstaller::archivePath();
    // A 1 MB first entry, a 4 MB second one, and a folder: signed, then changed on the way.
    const QString make = QStringLiteral("import sys, zipfile\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                        "    z.writestr('data/a.bin', bytes(range(256)) * 4096)\n"
                                        "    z.writestr('data/b.bin', bytes(range(256)) * 16384)\n"
                                        "    z.writestr('data/dir/', b'')\n"
                                        "    z.writestr(sys.argv[2], b'l' * 5000)\n");
    QFile::remove(archive);
    QVERIFY(run(QStringLiteral("python3"),
                {QStringLiteral("-c"), make, archive, QStringLiteral("linux_x64/") + Platform::libraryFileName()}));
    QVERIFY(ArchiveSigning::sign(archive, Offered));
    // 'first' changes byte 100 of a.bin. 'bomb' fills the folder entry with 16 MiB of zeros, then
    // walks the central directory from the offset in the end record to that entry, sets its 4-byte
    // uncompressed size to 0xffffffff, and appends a ZIP64 extra field (id 1, 8 bytes) declaring
    // 2^64 - 1. The entry's extra length and the end record's directory size both grow by the 12
    // added bytes.
    const QString alter = QStringLiteral(
        "import struct, sys, zipfile\n"
        "path, change = sys.argv[1:3]\n"
        "with zipfile.ZipFile(path) as z:\n"
        "    entries = [(i, z.read(i)) for i in z.infolist()]\n"
        "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for info, data in entries:\n"
        "        if change == 'first' and info.filename == 'data/a.bin': data = data[:100] + b'x' + data[101:]\n"
        "        if change == 'bomb' and info.filename == 'data/dir/': data = bytes(16 << 20)\n"
        "        info.compress_type = zipfile.ZIP_DEFLATED\n"
        "        z.writestr(info, data)\n"
        "if change == 'bomb':\n"
        "    raw = bytearray(open(path, 'rb').read())\n"
        "    eocd = raw.rfind(b'PK\\x05\\x06')\n"
        "    at, = struct.unpack('<I', raw[eocd + 16:eocd + 20])\n"
        "    while raw[at + 46:at + 46 + 9] != b'data/dir/': at = raw.find(b'PK\\x01\\x02', at + 4)\n"
        "    name_len, extra_len = struct.unpack('<HH', raw[at + 28:at + 32])\n"
        "    raw[at + 24:at + 28] = struct.pack('<I', 0xffffffff)\n"
        "    raw[at + 30:at + 32] = struct.pack('<H', extra_len + 12)\n"
        "    end = at + 46 + name_len + extra_len\n"
        "    raw[end:end] = struct.pack('<HHQ', 1, 8, 2**64 - 1)\n"
        "    eocd = raw.rfind(b'PK\\x05\\x06')\n"
        "    size, = struct.unpack('<I', raw[eocd + 12:eocd + 16])\n"
        "    raw[eocd + 12:eocd + 16] = struct.pack('<I', size + 12)\n"
        "    open(path, 'wb').write(raw)\n");
    QVERIFY(run(QStringLiteral("python3"), {QStringLiteral("-c"), alter, archive, change}));
    LibraryInstaller::recordOfferedVersion(Offered);

    LogCapture log;
    const qint64 before = writtenBytes();
    // The write counter is read around the install alone, so the bound measures only what the
    // installer wrote.
    QVERIFY(!LibraryInstaller::installLibraryArchive());
    const qint64 written = writtenBytes() - before;
    QVERIFY2(log.contains('E', QStringLiteral("Can't install analytics library. Reason: ") + reason),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    // At most the first entry and one chunk more (the log's lines aside).
    QVERIFY2(written <= FirstBytes + ChunkBytes + 64 * 1024, qPrintable(QString::number(written)));
    QCOMPARE(liveTree(), m_before);
}

void TestLibraryInstaller::installsOnlyANewerVersionWithItsLibrary_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("downgrade");
    QTest::addColumn<bool>("withLibrary");
    // Empty when it installs.
    QTest::addColumn<QString>("reason");

    // Installed: 1.11.0.
    QTest::newRow("an older version with a valid archive")
        << "1.10.0" << false << true << QStringLiteral("Version 1.10.0 is not newer than the installed 1.11.0");
    QTest::newRow("the same version") << "1.11.0" << false << true
                                      << QStringLiteral("Version 1.11.0 is not newer than the installed 1.11.0");
    QTest::newRow("an older version signed as a downgrade") << "1.10.0" << true << true << QString();
    QTest::newRow("a newer version") << "1.12.0" << false << true << QString();
    QTest::newRow("a newer version without this platform's library")
        << "1.12.0" << false << false
        << QStringLiteral("The archive holds no library for this platform: linux_x64/") + Platform::libraryFileName();
}

void TestLibraryInstaller::installsOnlyANewerVersionWithItsLibrary()
{
    QFETCH(QString, version);
    QFETCH(bool, downgrade);
    QFETCH(bool, withLibrary);
    QFETCH(QString, reason);
    if (ArchiveSigning::key().isEmpty())
        QSKIP("this build trusts no signing key");

    writeFile(live(QStringLiteral("lib/library.version")), "1.11.0");
    // Added to m_before too, so the unchanged-tree check covers the version file.
    m_before.insert(QStringLiteral("lib/library.version"), "1.11.0");
    Files files{{QStringLiteral("data/model.bin"), "new model"}};
    if (withLibrary)
        files.insert(QStringLiteral("linux_x64/") + Platform::libraryFileName(), buildLibrary());
    const QString archive = LibraryInstaller::archivePath();
    zipFiles(files, archive, {}, QString());
    // The last argument marks the signature as allowing a downgrade.
    QVERIFY(ArchiveSigning::sign(archive, version, ArchiveSigning::key(), downgrade));
    LibraryInstaller::recordOfferedVersion(version);

    LogCapture log;
    // The install succeeds only in the rows with no reason.
    QCOMPARE(LibraryInstaller::installLibraryArchive(), reason.isEmpty());
    if (reason.isEmpty()) {
        QCOMPARE(LibraryInstaller::installedVersion(), version);
        QCOMPARE(readFile(live(QStringLiteral("data/model.bin"))), QByteArray("new model"));
        return;
    }
    QVERIFY2(log.contains('E', QStringLiteral("Can't install analytics library. Reason: ") + reason),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(!log.contains('I', QStringLiteral("Analytics library is sucessfuly installed")));
    QCOMPARE(liveTree(), m_before);
    QCOMPARE(LibraryInstaller::installedVersion(), QStringLiteral("1.11.0"));
    QVERIFY(!QFile::exists(archive));
    // A refused version counts as one failed attempt, and the archive is removed.
    QCOMPARE(LibraryInstaller::failedAttempts().count, 1);
}

void TestLibraryInstaller::installedLibraryIsCheckedAgainstItsList_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("mismatch");
    QTest::newRow("as installed") << QString() << QString();
    QTest::newRow("one changed byte in the library") << "library"
                                                     << QStringLiteral("a file differs from its signed list: ") +
                                                            live(QStringLiteral("lib/")) + Platform::libraryFileName();
    QTest::newRow("a removed plugin") << "plugin"
                                      << QStringLiteral("a file of its signed list is missing: ") +
                                             live(QStringLiteral("lib/plugins/extra.so"));
    QTest::newRow("a list changed to match a changed library")
        << "list" << QStringLiteral("its list is not signed by a trusted key");
}

void TestLibraryInstaller::installedLibraryIsCheckedAgainstItsList()
{
    QFETCH(QString, change);
    QFETCH(QString, mismatch);
    if (ArchiveSigning::key().isEmpty())
        QSKIP("this build trusts no signing key");
    zipFiles({{QStringLiteral("linux_x64/") + Platform::libraryFileName(), buildLibrary()},
              {QStringLiteral("linux_x64/plugins/extra.so"), "plugin"}},
             LibraryInstaller::archivePath());
    LibraryInstaller::recordOfferedVersion(Offered);
    QVERIFY(LibraryInstaller::installLibraryArchive());

    const QString library = live(QStringLiteral("lib/")) + Platform::libraryFileName();
    const QString list = live(QStringLiteral("lib/library.list"));
    QByteArray bytes = readFile(library);
    // A copy of the installed library with byte 1000 flipped; only the library and list rows write
    // it back.
    bytes[1000] = char(bytes.at(1000) ^ 1);
    if (change == QLatin1String("library")) {
        writeFile(library, bytes);
    } else if (change == QLatin1String("plugin")) {
        QVERIFY(QFile::remove(live(QStringLiteral("lib/plugins/extra.so"))));
    } else if (change == QLatin1String("list")) {
        // The digest of the changed library put in the list, whose signature then no longer matches.
        writeFile(library, bytes);
        // Swapping the old digest's hex for the changed library's makes the list match the file,
        // so what fails is the list's signature.
        const QByteArray oldDigest = QCryptographicHash::hash(buildLibrary(), QCryptographicHash::Sha256).toHex();
        const QByteArray newDigest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        writeFile(list, readFile(list).replace(oldDigest, newDigest));
    }
    QCOMPARE(LibraryInstaller::installedLibraryMismatch(), mismatch);
    // A library that fails no longer counts as that version, so the same version installs over it again.
    QCOMPARE(LibraryInstaller::installedVersion(), mismatch.isEmpty() ? Offered : QString());
}

void TestLibraryInstaller::rollbackOnAFullDiskStillRestoresThePrevious_data()
{
    QTest::addColumn<QString>("failing");
    QTest::newRow("nothing fails") << QString();
    // Two ways to fail writing during rollback: the journal step refused by the step hook, or a
    // folder put where the refusal record would go, so that file cannot be written.
    QTest::newRow("the rollback journal can not be written") << "journal";
    QTest::newRow("the refused version can not be written") << "refusal";
}

void TestLibraryInstaller::rollbackOnAFullDiskStillRestoresThePrevious()
{
    QFETCH(QString, failing);
    zipFiles({{QStringLiteral("linux_x64/") + Platform::libraryFileName(), buildLibrary()}},
             LibraryInstaller::archivePath());
    LibraryInstaller::recordOfferedVersion(Offered);
    QVERIFY(LibraryInstaller::installLibraryArchive());

    if (failing == QLatin1String("journal"))
        LibraryInstaller::setStepCheck([](const QString &step) { return step != QLatin1String("journal rollback"); });
    else if (failing == QLatin1String("refusal"))
        QVERIFY(QDir().mkpath(live(QStringLiteral("library.rejected"))));
    // The new library did not load at its first start.
    const LibraryInstaller::LoadCheck check = LibraryInstaller::checkInstalledLibrary(nullptr);
    // Cleared before the checks, since a failing check returns at once and the hook would
    // otherwise stay set for later tests.
    LibraryInstaller::setStepCheck({});

    // The previous library is live again, and the caller is told to restart to load it.
    QCOMPARE(check, LibraryInstaller::LoadCheck::RolledBack);
    QCOMPARE(liveTree(), m_before);
    // The version is recorded as rejected unless that record could not be written; the rollback
    // happens either way.
    QCOMPARE(LibraryInstaller::rejectedVersion(), failing == QLatin1String("refusal") ? QString() : Offered);
    // A second check finds nothing left to roll back and keeps what is live.
    QCOMPARE(LibraryInstaller::checkInstalledLibrary(nullptr), LibraryInstaller::LoadCheck::Kept);
}

QTEST_GUILESS_MAIN(TestLibraryInstaller)
#include "tst_libraryinstaller.moc"
