/*
 * Tests AnalyticsLibrary, which opens a shared analytics library from a folder, reads its version
 * and transport version, and resolves further symbols on request. The full library must load and
 * report both versions. While the object lives, the log watch sees no mention of
 * Analytics_utilize; after the object is destroyed it sees exactly one. Variant builds that each
 * lack one symbol show the failure cases: a missing utilize or transport-version symbol makes the
 * constructor throw, and a missing version symbol only empties the version. initTestCase must run
 * first, so that the logger's data folder exists before any library is opened.
 */
#include "modules/analytics/analyticslibrary.h"

#include "analyticslogwatch.h"
#include "common/logger.h"
#include "common/paths.h"
#include "testenv.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Path of the variant built without the named symbol, e.g. "Analytics_version" gives libDir +
// "/variants/no_Analytics_version".
QString variantDir(const QString &missing) { return TestEnv::libDir() + QStringLiteral("/variants/no_") + missing; }
const QString LibraryFile = QStringLiteral("libanalytics_shared.so");
} // namespace

class TestAnalyticsLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsVersionsAndUtilizesOnRelease();
    void missingRequiredSymbolThrows_data();
    void missingRequiredSymbolThrows();
    void missingVersionGivesEmptyVersion();
    void unloadableFileGivesEmptyVersions();
};

void TestAnalyticsLibrary::initTestCase()
{
    // The logger hands the library its log file through the environment; the folder must exist first.
    QVERIFY(QDir().mkpath(Paths::dataPath()));
    Logger::instance();
}

void TestAnalyticsLibrary::loadsVersionsAndUtilizesOnRelease()
{
    // Created before the library, so the watch sees log lines from both its construction and its
    // destruction.
    AnalyticsLogWatch log;
    {
        AnalyticsLibrary library(TestEnv::libDir(), LibraryFile, QString());
        QVERIFY(library.isLoaded());
        QCOMPARE(library.version(), QStringLiteral("1.10.0"));
        QCOMPARE(library.transportVersion(), QStringLiteral("2.3.1"));
        QVERIFY(library.resolve("Analytics_getPersons"));
        // While the object is alive the utilize symbol has not shown up in the log; leaving the
        // scope destroys it.
        QCOMPARE(log.count(QStringLiteral("Analytics_utilize")), 0);
    }
    QCOMPARE(log.count(QStringLiteral("Analytics_utilize")), 1);
}

void TestAnalyticsLibrary::missingRequiredSymbolThrows_data()
{
    QTest::addColumn<QString>("symbol");
    QTest::newRow("utilize") << QStringLiteral("Analytics_utilize");
    QTest::newRow("transport version") << QStringLiteral("Analytics_transport_version");
}

void TestAnalyticsLibrary::missingRequiredSymbolThrows()
{
    QFETCH(QString, symbol);
    try {
        // The constructor must throw; reaching QFAIL means it returned normally.
        AnalyticsLibrary library(variantDir(symbol), LibraryFile, QString());
        QFAIL("constructed without a required symbol");
    } catch (const std::exception &e) {
        const QString message = QString::fromUtf8(e.what());
        // The message must begin with the quoted symbol name followed by ". ", e.g. "Can't resolve
        // symbol 'Analytics_utilize'. ".
        const QString prefix = QStringLiteral("Can't resolve symbol '") + symbol + QStringLiteral("'. ");
        QVERIFY2(message.startsWith(prefix), qPrintable(message));
        // The loader's own explanation follows.
        QVERIFY2(message.size() > prefix.size(), qPrintable(message));
    }
}

void TestAnalyticsLibrary::missingVersionGivesEmptyVersion()
{
    AnalyticsLibrary library(variantDir(QStringLiteral("Analytics_version")), LibraryFile, QString());
    QVERIFY(library.isLoaded());
    QVERIFY(library.version().isEmpty());
    QCOMPARE(library.transportVersion(), QStringLiteral("2.3.1"));
}

void TestAnalyticsLibrary::unloadableFileGivesEmptyVersions()
{
    QTemporaryDir empty;
    // A folder with no library file in it: construction does not throw, it only leaves the library
    // unloaded.
    AnalyticsLibrary missing(empty.path(), LibraryFile, QString());
    QVERIFY(!missing.isLoaded());
    QVERIFY(missing.version().isEmpty());
    QVERIFY(missing.transportVersion().isEmpty());

    // A file that is there but is no library at all.
    QFile junk(empty.filePath(LibraryFile));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a shared object");
    junk.close();
    // A companion file that does not exist adds no exception either; the junk main file alone
    // keeps it unloaded.
    AnalyticsLibrary broken(empty.path(), LibraryFile, QStringLiteral("no-such-companion.so"));
    QVERIFY(!broken.isLoaded());
    QVERIFY(broken.version().isEmpty());
    // On an unloaded library, resolve throws AnalyticsLibraryException.
    QVERIFY_EXCEPTION_THROWN(broken.resolve("Analytics_version"), AnalyticsLibraryException);
}

QTEST_GUILESS_MAIN(TestAnalyticsLibrary)
#include "tst_analyticslibrary.moc"
