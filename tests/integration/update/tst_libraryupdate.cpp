// Library updates through the program's own start steps: installations killed at many points, and new
// libraries that do not load.
#include "common/paths.h"
#include "modules/installer/libraryinstaller.h"
#include "platform/platform.h"
#include "testenv.h"
#include "tiedprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

constexpr int DataFiles = 20;
const QString OldVersion = QStringLiteral("1.10.0");
const QString NewVersion = QStringLiteral("1.11.0");

QString live(const QString &relative) { return Paths::dataPath() + QLatin1Char('/') + relative; }

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(source, target))
            return false;
    }
    return true;
}

QByteArray dataFile(const char *generation, int index)
{
    return QByteArray(generation) + ' ' + QByteArray::number(index) + QByteArray(100 * 1000, generation[0]);
}

// Runs the program's library start steps in a process of its own; returns its one line of output.
QString startProgram(const QStringList &arguments = {})
{
    TiedProcess process;
    process.start(TestEnv::binDir() + QStringLiteral("/library_start"), arguments);
    if (!process.waitForFinished(60000))
        return QStringLiteral("<hung>");
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString programLog() { return QString::fromUtf8(readFile(Paths::logFile())); }

} // namespace

class TestLibraryUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void killedInstallationLeavesOldOrNewComplete();
    void newLibraryThatDoesNotLoadIsNeverKept_data();
    void newLibraryThatDoesNotLoadIsNeverKept();

private:
    void putArchive(const QString &archive, const QString &version);
    // The library version now in use and whether every data file belongs to that same generation.
    // Loading the library in a program start proves it loadable; without, its file is compared with the two
    // known libraries (much faster, so most kills are checked that way).
    QString consistentGeneration(bool load = true);

    QTemporaryDir m_work;
    QString m_oldLib;
    QString m_oldData;
    QString m_newArchive;
    QString m_brokenArchive;
    QByteArray m_oldLibrary;
    QByteArray m_newLibrary;
};

void TestLibraryUpdate::initTestCase()
{
    QVERIFY(m_work.isValid());
    m_oldLib = m_work.filePath(QStringLiteral("old/lib"));
    m_oldData = m_work.filePath(QStringLiteral("old/data"));
    QVERIFY(writeFile(m_oldLib + QLatin1Char('/') + Platform::libraryFileName(),
                      readFile(TestEnv::libDir() + QLatin1Char('/') + Platform::libraryFileName())));
    QVERIFY(writeFile(m_oldLib + QStringLiteral("/old-only.txt"), "kept"));
    const QString newData = m_work.filePath(QStringLiteral("new/data"));
    for (int i = 0; i < DataFiles; ++i) {
        QVERIFY(writeFile(m_oldData + QStringLiteral("/f%1").arg(i), dataFile("old", i)));
        QVERIFY(writeFile(newData + QStringLiteral("/f%1").arg(i), dataFile("new", i)));
    }
    QVERIFY(writeFile(m_oldData + QStringLiteral("/local.cfg"), "kept"));

    const auto pack = [&](const QString &libraryDir, const QString &data, const QString &output) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral("bash"),
                      {TestEnv::sourceDir() + QStringLiteral("/scripts/pack-library.sh"), QStringLiteral("--library"),
                       libraryDir + QLatin1Char('/') + Platform::libraryFileName(), QStringLiteral("--data"), data,
                       QStringLiteral("--output"), output});
        return process.waitForFinished(60000) && process.exitCode() == 0;
    };
    m_oldLibrary = readFile(m_oldLib + QLatin1Char('/') + Platform::libraryFileName());
    m_newLibrary = readFile(TestEnv::libDir() + QStringLiteral("/variants/next/") + Platform::libraryFileName());
    m_newArchive = m_work.filePath(QStringLiteral("next.zip"));
    m_brokenArchive = m_work.filePath(QStringLiteral("broken.zip"));
    QVERIFY(pack(TestEnv::libDir() + QStringLiteral("/variants/next"), newData, m_newArchive));
    QVERIFY(pack(TestEnv::libDir() + QStringLiteral("/variants/no_Analytics_utilize"), newData, m_brokenArchive));
}

void TestLibraryUpdate::init()
{
    for (const char *folder : {"lib", "data", "lib.new", "data.new", "lib.previous", "data.previous"})
        QDir(live(QString::fromLatin1(folder))).removeRecursively();
    for (const char *file : {"library.install", "analytics.zip", "analytics.zip.version", "library.rejected"})
        QFile::remove(live(QString::fromLatin1(file)));
    QVERIFY(copyTree(m_oldLib, live(QStringLiteral("lib"))));
    QVERIFY(copyTree(m_oldData, live(QStringLiteral("data"))));
}

void TestLibraryUpdate::putArchive(const QString &archive, const QString &version)
{
    QFile::remove(LibraryInstaller::archivePath());
    QVERIFY(QFile::copy(archive, LibraryInstaller::archivePath()));
    QVERIFY(writeFile(live(QStringLiteral("analytics.zip.version")), version.toUtf8()));
}

QString TestLibraryUpdate::consistentGeneration(bool load)
{
    QString generation;
    QString output;
    if (load) {
        output = startProgram();
        generation = output == QStringLiteral("loaded ") + OldVersion   ? QStringLiteral("old")
                     : output == QStringLiteral("loaded ") + NewVersion ? QStringLiteral("new")
                                                                        : QString();
    } else {
        // What a start does before it loads; the library file must then be one of the two whole files.
        LibraryInstaller::recoverInterruptedInstallation();
        const QByteArray library = readFile(live(QStringLiteral("lib/")) + Platform::libraryFileName());
        output = QStringLiteral("a library file of %1 bytes").arg(library.size());
        generation = library == m_oldLibrary   ? QStringLiteral("old")
                     : library == m_newLibrary ? QStringLiteral("new")
                                               : QString();
    }
    if (generation.isEmpty())
        return QStringLiteral("library: ") + output;
    for (int i = 0; i < DataFiles; ++i) {
        if (readFile(live(QStringLiteral("data/f%1").arg(i))) !=
            dataFile(generation == QLatin1String("old") ? "old" : "new", i))
            return QStringLiteral("library %1 with data/f%2 of another generation").arg(output).arg(i);
    }
    if (readFile(live(QStringLiteral("data/local.cfg"))) != "kept" ||
        readFile(live(QStringLiteral("lib/old-only.txt"))) != "kept")
        return QStringLiteral("a file the archive does not bring is lost");
    return generation;
}

void TestLibraryUpdate::killedInstallationLeavesOldOrNewComplete()
{
    // How long an installation takes from the program's start, to spread the kills over it.
    putArchive(m_newArchive, NewVersion);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(startProgram({QStringLiteral("-update")}), QStringLiteral("loaded ") + NewVersion);
    const qint64 duration = clock.elapsed();

    constexpr int Runs = 50;
    QMap<QString, int> outcomes;
    for (int run = 0; run < Runs; ++run) {
        init();
        putArchive(m_newArchive, NewVersion);
        TiedProcess process;
        process.start(TestEnv::binDir() + QStringLiteral("/library_start"), {QStringLiteral("-update")});
        QVERIFY(process.waitForStarted());
        QThread::usleep(static_cast<unsigned long>(duration * 1100 * run / Runs));
        process.kill();
        QVERIFY(process.waitForFinished(10000));

        const QString generation = consistentGeneration(false);
        QVERIFY2(generation == QLatin1String("old") || generation == QLatin1String("new"),
                 qPrintable(QStringLiteral("run %1: %2").arg(run).arg(generation)));
        // Every fifth state, and the first of each kind, is also loaded by a real start.
        const bool load = run % 5 == 0 || !outcomes.contains(generation);
        if (load)
            QCOMPARE(startProgram(),
                     QStringLiteral("loaded ") + (generation == QLatin1String("old") ? OldVersion : NewVersion));
        ++outcomes[generation];
        // Nothing is left half-done: no staging, no journal once the library has loaded.
        QVERIFY(!QFileInfo::exists(live(QStringLiteral("lib.new"))));
        if (load)
            QVERIFY(!QFileInfo::exists(live(QStringLiteral("library.install"))));
        // An archive that was not installed stays for the next update start.
        QCOMPARE(QFile::exists(LibraryInstaller::archivePath()), generation == QLatin1String("old"));
    }
    const QString log = programLog();
    qInfo("installation %lld ms; %d kills: old library %d times, new %d times; recovery completed %d swaps and "
          "undid %d",
          duration, Runs, outcomes.value(QStringLiteral("old")), outcomes.value(QStringLiteral("new")),
          log.count(QStringLiteral("An interrupted library installation was completed")),
          log.count(QStringLiteral("An interrupted library installation was undone")));
    QVERIFY(outcomes.value(QStringLiteral("old")) > 0);
    QVERIFY(outcomes.value(QStringLiteral("new")) > 0);
    // The archive a kill left behind installs at the next update start.
    if (consistentGeneration() == QLatin1String("old"))
        QCOMPARE(startProgram({QStringLiteral("-update")}), QStringLiteral("loaded ") + NewVersion);
}

void TestLibraryUpdate::newLibraryThatDoesNotLoadIsNeverKept_data()
{
    QTest::addColumn<bool>("swappedIn");
    QTest::newRow("refused before it is swapped in") << false;
    QTest::newRow("rolled back at the next start") << true;
}

void TestLibraryUpdate::newLibraryThatDoesNotLoadIsNeverKept()
{
    QFETCH(bool, swappedIn);
    if (swappedIn) {
        // The state right after a swap whose library then fails at the first start: the new folders in
        // place, the old ones kept, the journal waiting for the first load.
        QVERIFY(QDir().rename(live(QStringLiteral("lib")), live(QStringLiteral("lib.previous"))));
        QVERIFY(QDir().rename(live(QStringLiteral("data")), live(QStringLiteral("data.previous"))));
        QVERIFY(writeFile(live(QStringLiteral("lib/")) + Platform::libraryFileName(),
                          readFile(TestEnv::libDir() + QStringLiteral("/variants/no_Analytics_utilize/") +
                                   Platform::libraryFileName())));
        for (int i = 0; i < DataFiles; ++i)
            QVERIFY(writeFile(live(QStringLiteral("data/f%1").arg(i)), dataFile("new", i)));
        QVERIFY(writeFile(live(QStringLiteral("library.install")), "trial\n" + NewVersion.toUtf8() + '\n'));
        QCOMPARE(startProgram(), QStringLiteral("restart"));
        QVERIFY(programLog().contains(
            QStringLiteral("Installed analytics library 1.11.0 can not be loaded. Restore the previous one")));
    } else {
        putArchive(m_brokenArchive, NewVersion);
        QCOMPARE(startProgram({QStringLiteral("-update")}), QStringLiteral("loaded ") + OldVersion);
        QVERIFY(programLog().contains(
            QStringLiteral("Can't install analytics library. Reason: the new analytics "
                           "library can not be loaded: Can't resolve symbol 'Analytics_utilize'")));
        QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
    }
    // The device goes on with the old library and data, and the refused version is remembered.
    QCOMPARE(consistentGeneration(), QStringLiteral("old"));
    QCOMPARE(LibraryInstaller::rejectedVersion(), NewVersion);
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("library.install"))));
}

QTEST_GUILESS_MAIN(TestLibraryUpdate)
#include "tst_libraryupdate.moc"
