// Library updates through the program's own start steps: installations killed at many points, and new
// libraries that do not load.
#include "archivesigning.h"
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
QString startProgram(const QStringList &arguments = {}, const QByteArray &environment = {})
{
    TiedProcess process;
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QByteArray &setting : environment.split(' ')) {
            const QList<QByteArray> pair = setting.split('=');
            env.insert(QString::fromUtf8(pair.value(0)), QString::fromUtf8(pair.value(1)));
        }
        process.setProcessEnvironment(env);
    }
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
    void failedSwapStepLeavesAWholeLibraryInThatStart();
    void newLibraryThatDoesNotLoadIsNeverKept_data();
    void newLibraryThatDoesNotLoadIsNeverKept();

private:
    void putArchive(const QString &archive, const QString &version);
    // Packs a library of lib/variants/ with the new data files, as the maker would, signed for the new version.
    bool pack(const QString &variant, const QString &output);
    // The library version now in use and whether every data file belongs to that same generation.
    // Loading the library in a program start proves it loadable; without, its file is compared with the two
    // known libraries (much faster, so most kills are checked that way).
    QString consistentGeneration(bool load = true);

    QTemporaryDir m_work;
    QString m_oldLib;
    QString m_oldData;
    QString m_newArchive;
    QString m_newData;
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
    m_newData = m_work.filePath(QStringLiteral("new/data"));
    const QString &newData = m_newData;
    for (int i = 0; i < DataFiles; ++i) {
        QVERIFY(writeFile(m_oldData + QStringLiteral("/f%1").arg(i), dataFile("old", i)));
        QVERIFY(writeFile(newData + QStringLiteral("/f%1").arg(i), dataFile("new", i)));
    }
    QVERIFY(writeFile(m_oldData + QStringLiteral("/local.cfg"), "kept"));

    m_oldLibrary = readFile(m_oldLib + QLatin1Char('/') + Platform::libraryFileName());
    m_newLibrary = readFile(TestEnv::libDir() + QStringLiteral("/variants/next/") + Platform::libraryFileName());
    m_newArchive = m_work.filePath(QStringLiteral("next.zip"));
    QVERIFY(pack(QStringLiteral("next"), m_newArchive));
}

bool TestLibraryUpdate::pack(const QString &variant, const QString &output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments{TestEnv::sourceDir() + QStringLiteral("/scripts/pack-library.sh"),
                          QStringLiteral("--library"),
                          TestEnv::libDir() + QStringLiteral("/variants/") + variant + QLatin1Char('/') +
                              Platform::libraryFileName(),
                          QStringLiteral("--data"),
                          m_newData,
                          QStringLiteral("--output"),
                          output};
    arguments << ArchiveSigning::packArguments(NewVersion);
    process.start(QStringLiteral("bash"), arguments);
    return process.waitForFinished(60000) && process.exitCode() == 0;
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

        // A kill during the new library's first load, or before its first login, is taken for a failed trial:
        // the next start puts the old library back before it loads anything.
        const QByteArray journal = readFile(live(QStringLiteral("library.install")));
        const bool firstLoadCut = journal.startsWith("loading") || journal.startsWith("login");
        const QString generation = consistentGeneration(false);
        QVERIFY2(generation == QLatin1String("old") || generation == QLatin1String("new"),
                 qPrintable(QStringLiteral("run %1: %2").arg(run).arg(generation)));
        // Every fifth state, and the first of each kind, is also loaded by a real start.
        const bool load = run % 5 == 0 || !outcomes.contains(generation) || firstLoadCut;
        if (load) {
            const QString output = startProgram();
            QVERIFY2(output == QStringLiteral("loaded ") +
                                   (generation == QLatin1String("old") || firstLoadCut ? OldVersion : NewVersion),
                     qPrintable(QStringLiteral("run %1: %2 from %3").arg(run).arg(output, generation)));
        }
        ++outcomes[generation];
        // The library logs in, as the program's client would have it.
        LibraryInstaller::confirmInstalledLibrary();
        // Nothing is left half-done: no staging, no journal once the library has loaded and logged in.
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
    // The archive a kill left behind installs at the next update start (a kill during the first load leaves
    // none: that version is refused).
    if (consistentGeneration() == QLatin1String("old") && QFile::exists(LibraryInstaller::archivePath()))
        QCOMPARE(startProgram({QStringLiteral("-update")}), QStringLiteral("loaded ") + NewVersion);
}

void TestLibraryUpdate::failedSwapStepLeavesAWholeLibraryInThatStart()
{
    // Every journal write and folder rename of a whole installation, in order.
    putArchive(m_newArchive, NewVersion);
    TiedProcess listing;
    listing.start(TestEnv::binDir() + QStringLiteral("/library_start"), {QStringLiteral("-update")});
    QVERIFY(listing.waitForFinished(60000));
    QStringList steps;
    for (const QByteArray &line : listing.readAllStandardError().split('\n')) {
        if (line.startsWith("step: "))
            steps << QString::fromUtf8(line.mid(6));
    }
    QVERIFY2(steps.size() >= 7, qPrintable(steps.join(QStringLiteral(", "))));

    for (int failing = 0; failing < steps.size(); ++failing) {
        init();
        putArchive(m_newArchive, NewVersion);
        QFile::remove(Paths::logFile());
        const QString output =
            startProgram({QStringLiteral("-update")}, "LIBRARY_START_FAIL_STEP=" + QByteArray::number(failing));
        const QString context =
            steps.at(failing) + QStringLiteral(": ") + output + QLatin1Char('\n') + programLog().right(1500);
        // That same start runs a whole library, old or new, with no staging or journal left over, and says
        // "Can't install" exactly when the old one is back.
        QVERIFY2(output == QStringLiteral("loaded ") + OldVersion || output == QStringLiteral("loaded ") + NewVersion,
                 qPrintable(context));
        const bool installed = output.endsWith(NewVersion);
        QCOMPARE(programLog().contains(QStringLiteral("Can't install analytics library")), !installed);
        LibraryInstaller::confirmInstalledLibrary();
        for (const char *left : {"lib.new", "data.new", "library.install"})
            QVERIFY2(!QFileInfo::exists(live(QString::fromLatin1(left))), qPrintable(context));
        const QByteArray library = readFile(live(QStringLiteral("lib/")) + Platform::libraryFileName());
        QVERIFY2(library == (installed ? m_newLibrary : m_oldLibrary), qPrintable(context));
        QCOMPARE(consistentGeneration(false), installed ? QStringLiteral("new") : QStringLiteral("old"));
        // A failed swap is no verdict on the archive: it stays for the next update start.
        QCOMPARE(QFile::exists(LibraryInstaller::archivePath()), !installed);
        QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
    }
}

void TestLibraryUpdate::newLibraryThatDoesNotLoadIsNeverKept_data()
{
    QTest::addColumn<QString>("variant");
    // For the installing start, or for the first start after the swap ("K=V K=V").
    QTest::addColumn<QByteArray>("environment");
    // Empty: installed by this test's start; else the journal phase a swap left for the next start.
    QTest::addColumn<QString>("phase");
    // The installer's reason, or the output of each start after the swap until the old library is back.
    QTest::addColumn<QStringList>("expected");
    const QString unloadable = QStringLiteral("the new analytics library can not be loaded: ");
    // The wrapper's, the binding's and the transport's functions: a library without any of them cannot run.
    for (const char *symbol : {"Analytics_utilize", "Analytics_getPersons", "Analytics_send_v2"}) {
        const QString name = QString::fromLatin1(symbol);
        QTest::addRow("without %s: refused before it is swapped in", symbol)
            << QStringLiteral("no_") + name << QByteArray() << QString()
            << QStringList{unloadable + QStringLiteral("Can't resolve symbol '") + name + QLatin1Char('\'')};
    }
    QTest::newRow("makes no parameter set: refused before it is swapped in")
        << QStringLiteral("next") << QByteArray("ANALYTICS_FAIL_PARAMS=1") << QString()
        << QStringList{unloadable + QStringLiteral("the library makes no parameter set")};
    QTest::newRow("crashes while it loads: refused before it is swapped in")
        << QStringLiteral("next") << QByteArray("ANALYTICS_CRASH=create_params_analytics") << QString()
        << QStringList{QStringLiteral("the new analytics library crashed while it loaded")};
    QTest::newRow("hangs while it loads: refused after the trial's time")
        << QStringLiteral("next") << QByteArray("ANALYTICS_HANG=create_params_analytics LIBRARY_START_TRIAL_MS=2000")
        << QString() << QStringList{QStringLiteral("the new analytics library did not load within 2 s")};
    QTest::newRow("without Analytics_utilize: rolled back at the next start")
        << QStringLiteral("no_Analytics_utilize") << QByteArray() << QStringLiteral("trial")
        << QStringList{QStringLiteral("restart")};
    QTest::newRow("without Analytics_getPersons: rolled back at the next start")
        << QStringLiteral("no_Analytics_getPersons") << QByteArray() << QStringLiteral("trial")
        << QStringList{QStringLiteral("restart")};
    QTest::newRow("never logged in at its first start: the start after puts the old one back")
        << QStringLiteral("next") << QByteArray() << QStringLiteral("login")
        << QStringList{QStringLiteral("loaded ") + OldVersion};
    QTest::newRow("crashes at its first load: the start after puts the old one back")
        << QStringLiteral("next") << QByteArray("ANALYTICS_CRASH=create_params_analytics") << QStringLiteral("trial")
        << QStringList{QString(), QStringLiteral("loaded ") + OldVersion};
}

void TestLibraryUpdate::newLibraryThatDoesNotLoadIsNeverKept()
{
    QFETCH(QString, variant);
    QFETCH(QByteArray, environment);
    QFETCH(QString, phase);
    QFETCH(QStringList, expected);
    // Each row reads only its own start's lines.
    QFile::remove(Paths::logFile());
    if (!phase.isEmpty()) {
        // The state right after a swap whose library then fails at the first start: the new folders in
        // place, the old ones kept, the journal waiting for the first load.
        QVERIFY(QDir().rename(live(QStringLiteral("lib")), live(QStringLiteral("lib.previous"))));
        QVERIFY(QDir().rename(live(QStringLiteral("data")), live(QStringLiteral("data.previous"))));
        QVERIFY(writeFile(live(QStringLiteral("lib/")) + Platform::libraryFileName(),
                          readFile(TestEnv::libDir() + QStringLiteral("/variants/") + variant + QLatin1Char('/') +
                                   Platform::libraryFileName())));
        for (int i = 0; i < DataFiles; ++i)
            QVERIFY(writeFile(live(QStringLiteral("data/f%1").arg(i)), dataFile("new", i)));
        QVERIFY(writeFile(live(QStringLiteral("library.install")), phase.toUtf8() + '\n' + NewVersion.toUtf8() + '\n'));
        for (int start = 0; start < expected.size(); ++start)
            QCOMPARE(startProgram({}, start == 0 ? environment : QByteArray()), expected.at(start));
        QVERIFY2(programLog().contains(QStringLiteral("Installed analytics library 1.11.0 ")) &&
                     programLog().contains(QStringLiteral(". Restore the previous one")),
                 qPrintable(programLog().right(2000)));
    } else {
        const QString archive = m_work.filePath(variant + QStringLiteral(".zip"));
        QVERIFY(pack(variant, archive));
        putArchive(archive, NewVersion);
        QCOMPARE(startProgram({QStringLiteral("-update")}, environment), QStringLiteral("loaded ") + OldVersion);
        QVERIFY2(programLog().contains(QStringLiteral("Can't install analytics library. Reason: ") + expected.first()),
                 qPrintable(programLog().right(2000)));
        QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
    }
    // The device goes on with the old library and data, and the refused version is remembered.
    QCOMPARE(consistentGeneration(), QStringLiteral("old"));
    QCOMPARE(LibraryInstaller::rejectedVersion(), NewVersion);
    QVERIFY(!QFileInfo::exists(live(QStringLiteral("library.install"))));
}

QTEST_GUILESS_MAIN(TestLibraryUpdate)
#include "tst_libraryupdate.moc"
