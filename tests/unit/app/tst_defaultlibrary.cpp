/*
 * Runs Startup::provideDefaultLibrary against a throwaway tree under a QTemporaryDir: a "bin"
 * program folder, a packaged folder found from it through Startup::packagedLibraryDir(), a user
 * library folder and a user data folder. Each row chooses which files exist beforehand, makes one
 * call, then checks the returned flag, the library's content, whether the companion file and the
 * model file arrived, and that no ".part" file is left.
 */
#include "app/startup.h"
#include "platform/platform.h"

#include <QTemporaryDir>
#include <QtTest>

// A first start of an installed program: the packaged library reaches an empty user library folder.
class TestDefaultLibrary : public QObject
{
    Q_OBJECT

private slots:
    void copiesOnlyIntoAFolderWithoutLibrary_data();
    void copiesOnlyIntoAFolderWithoutLibrary();
};

namespace {

// Makes the parent folders first, because packaged files such as models/net.bin sit in subfolders;
// a failed QVERIFY here only returns from this helper, though the test is still marked failed.
void write(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Gives "(missing)" for a file that cannot be opened, so a row can expect absence as an ordinary
// byte value.
QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

void TestDefaultLibrary::copiesOnlyIntoAFolderWithoutLibrary_data()
{
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<QByteArray>("userLibrary");
    QTest::addColumn<bool>("leftoverPart");
    QTest::addColumn<bool>("copied");
    QTest::addColumn<QByteArray>("libraryAfter");

    // Columns in order: packaged files exist, user library content (empty writes none), leftover
    // ".part" file, expected return value, expected library content afterwards.
    QTest::newRow("first start") << true << QByteArray() << false << true << QByteArray("packaged");
    QTest::newRow("user has a library") << true << QByteArray("updated") << false << false << QByteArray("updated");
    QTest::newRow("copy cut short last time") << true << QByteArray() << true << true << QByteArray("packaged");
    QTest::newRow("build tree, nothing packaged") << false << QByteArray() << false << false << QByteArray("(missing)");
}

void TestDefaultLibrary::copiesOnlyIntoAFolderWithoutLibrary()
{
    QFETCH(bool, packaged);
    QFETCH(QByteArray, userLibrary);
    QFETCH(bool, leftoverPart);
    QFETCH(bool, copied);
    QFETCH(QByteArray, libraryAfter);

    QTemporaryDir prefix;
    const QString name = Platform::libraryFileName();
    const QString programDir = prefix.filePath(QStringLiteral("bin"));
    // cleanPath normalises the joined path, so the packaged folder is given relative to the
    // program folder.
    const QString packagedDir = QDir::cleanPath(programDir + QLatin1Char('/') + Startup::packagedLibraryDir());
    const QString userDir = prefix.filePath(QStringLiteral("user/lib"));
    const QString dataDir = prefix.filePath(QStringLiteral("user/data"));
    QDir().mkpath(programDir);
    QDir().mkpath(userDir);
    if (packaged) {
        write(packagedDir + QLatin1Char('/') + name, "packaged");
        write(packagedDir + QStringLiteral("/companion.dat"), "companion");
        write(packagedDir + QStringLiteral("/models/net.bin"), "weights");
    }
    if (!userLibrary.isEmpty())
        write(userDir + QLatin1Char('/') + name, userLibrary);
    if (leftoverPart)
        write(userDir + QLatin1Char('/') + name + QStringLiteral(".part"), "pack");

    QCOMPARE(Startup::provideDefaultLibrary(programDir, userDir, dataDir), copied);
    QCOMPARE(read(userDir + QLatin1Char('/') + name), libraryAfter);
    // Extra packaged files are expected only when the library itself was copied; in "user has a
    // library" they stay behind.
    QCOMPARE(read(userDir + QStringLiteral("/companion.dat")),
             copied ? QByteArray("companion") : QByteArray("(missing)"));
    // The library's networks land where an update archive's data/models/ would put them.
    QCOMPARE(read(dataDir + QStringLiteral("/models/net.bin")),
             copied ? QByteArray("weights") : QByteArray("(missing)"));
    QVERIFY(!QFile::exists(userDir + QLatin1Char('/') + name + QStringLiteral(".part")));
}

QTEST_GUILESS_MAIN(TestDefaultLibrary)
#include "tst_defaultlibrary.moc"
