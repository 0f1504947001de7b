// The Debian package as a user's machine gets it: built by CPack, unpacked into a clean tree, checked by
// dpkg, desktop-file-validate and lintian, and the program in it started from its desktop entry.
#include "metricspage.h"
#include "programprocess.h"
#include "testenv.h"

#include "common/paths.h"
#include "httptestclient.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run
{
    int code = -1;
    QString output;
};

Run run(const QString &program, const QStringList &arguments, int timeoutMs = 120000,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        result.output = program + QStringLiteral(" did not finish: ") + process.errorString();
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAll());
    return result;
}

QString env(const char *name) { return qEnvironmentVariable(name); }

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void holdsExactlyTheInstalledFiles();
    void dependenciesAreComputedAndKnown();
    void passesTheDebianChecks();
    void installedProgramStartsFromItsDesktopEntry();

private:
    QString m_package;
    QString m_root;
};

void TestPackage::initTestCase()
{
    const QString out = QDir::temp().filePath(QStringLiteral("package"));
    const QStringList arguments{QStringLiteral("--config"), env("KESTRELON_CPACK_CONFIG"), QStringLiteral("-B"), out};
    // This build trusts the development keys: it packages only when told that a development package is meant.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KESTRELON_DEV_INSTALL"));
    const Run refused = run(env("KESTRELON_CPACK"), arguments, 120000, environment);
    QVERIFY2(refused.code != 0 && refused.output.contains(QLatin1String("KESTRELON_DEV_INSTALL=1")),
             qPrintable(refused.output));
    QVERIFY(QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files).isEmpty());
    environment.insert(QStringLiteral("KESTRELON_DEV_INSTALL"), QStringLiteral("1"));
    const Run cpack = run(env("KESTRELON_CPACK"), arguments, 120000, environment);
    QVERIFY2(cpack.code == 0, qPrintable(cpack.output));
    const QStringList debs = QDir(out).entryList({QStringLiteral("kestrelon_*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    m_package = QDir(out).filePath(debs.first());

    // A clean tree stands for the machine: nothing of the build is reachable from it.
    m_root = QDir::temp().filePath(QStringLiteral("root"));
    const Run unpack = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_package, m_root});
    QVERIFY2(unpack.code == 0, qPrintable(unpack.output));
}

void TestPackage::holdsExactlyTheInstalledFiles()
{
    const QString program = QStringLiteral("usr/bin/kestrelon");
    const QString library =
        QStringLiteral("usr/") + env("KESTRELON_PACKAGED_LIBRARY_DIR") + QStringLiteral("/libanalytics_shared.so");
    const QString visionModule =
        QStringLiteral("usr/") + env("KESTRELON_PACKAGED_LIBRARY_DIR") + QStringLiteral("/libanalytics_vision.so");
    QSet<QString> expected{program,
                           library,
                           visionModule,
                           QStringLiteral("usr/share/applications/kestrelon.desktop"),
                           QStringLiteral("usr/lib/systemd/user/kestrelon.service"),
                           QStringLiteral("usr/share/doc/kestrelon/copyright"),
                           QStringLiteral("usr/share/doc/kestrelon/changelog.gz"),
                           QStringLiteral("usr/share/man/man1/kestrelon.1.gz")};
    for (const QString &model : env("KESTRELON_PACKAGED_MODELS").split(QLatin1Char(','), Qt::SkipEmptyParts))
        expected.insert(QStringLiteral("usr/") + env("KESTRELON_PACKAGED_LIBRARY_DIR") + QStringLiteral("/models/") +
                        model);
    if (env("KESTRELON_PACKAGE_ICONS") == QLatin1String("ON")) {
        expected.insert(QStringLiteral("usr/share/icons/hicolor/scalable/apps/kestrelon.svg"));
        for (const QString &size : env("KESTRELON_PACKAGE_ICON_SIZES").split(QLatin1Char(',')))
            expected.insert(QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/kestrelon.png").arg(size));
    }
    QSet<QString> files;
    QDirIterator it(m_root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(m_root).relativeFilePath(it.next()));
    const QStringList missing = (expected - files).values();
    const QStringList extra = (files - expected).values();
    QVERIFY2(missing.isEmpty() && extra.isEmpty(),
             qPrintable(QStringLiteral("missing: ") + missing.join(QLatin1Char(' ')) + QStringLiteral("; extra: ") +
                        extra.join(QLatin1Char(' '))));

    // Nothing in the package may point back into the build tree.
    for (const QString &file : {program, library, visionModule}) {
        const Run dynamic = run(QStringLiteral("objdump"), {QStringLiteral("-p"), QDir(m_root).filePath(file)});
        QVERIFY2(!dynamic.output.contains(TestEnv::buildDir()), qPrintable(file));
    }
}

void TestPackage::dependenciesAreComputedAndKnown()
{
    const Run depends =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_package, QStringLiteral("Depends")});
    QVERIFY2(depends.code == 0, qPrintable(depends.output));
    // What the binaries link, read by dpkg-shlibdeps: the C++ runtime and Qt at least; and what is opened at run
    // time, which no binary links: the cascades the library reads, and libcrypto (libssl3) for updates.
    for (const char *package : {"libc6", "libstdc++6", "libqt5core5a", "libqt5network5", "opencv-data", "libssl3"})
        QVERIFY2(depends.output.contains(QLatin1String(package)), qPrintable(depends.output));
    // Each dependency is met on this machine, which has what the program needs: dpkg -i would accept the package.
    const QStringList groups = depends.output.trimmed().split(QLatin1Char(','), Qt::SkipEmptyParts);
    QVERIFY(groups.size() >= 4);
    for (const QString &group : groups) {
        bool met = false;
        for (const QString &alternative : group.split(QLatin1Char('|'))) {
            const QString package = alternative.trimmed().section(QLatin1Char(' '), 0, 0);
            const Run status =
                run(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), package});
            met = met || status.output.contains(QLatin1String("install ok installed"));
        }
        QVERIFY2(met, qPrintable(group));
    }
}

void TestPackage::passesTheDebianChecks()
{
    const Run desktop = run(QStringLiteral("desktop-file-validate"),
                            {QDir(m_root).filePath(QStringLiteral("usr/share/applications/kestrelon.desktop"))});
    QVERIFY2(desktop.code == 0 && desktop.output.trimmed().isEmpty(), qPrintable(desktop.output));

    // The user unit, with its program where the unpacked tree has it (the manager checks that it can run).
    // The manager only warns about a key it cannot parse, so any word it says fails the check.
    QFile unit(QDir(m_root).filePath(QStringLiteral("usr/lib/systemd/user/kestrelon.service")));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    QByteArray unitText = unit.readAll();
    QVERIFY(unitText.contains("\nExecStart=/usr/bin/kestrelon\n"));
    unitText.replace("\nExecStart=/usr/bin/",
                     "\nExecStart=" + QDir(m_root).filePath(QStringLiteral("usr/bin/")).toUtf8());
    const QString checkedUnit = QDir::temp().filePath(QStringLiteral("kestrelon.service"));
    QFile copy(checkedUnit);
    QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(unitText) == unitText.size());
    copy.close();
    // The manager reads every user unit on the machine; their sockets would not fit under a deep test folder, so it
    // gets a runtime folder of its own in the (short) temp folder, and only what it says of our unit counts.
    QTemporaryDir runtime(QDir::temp().filePath(QStringLiteral("rt-XXXXXX")));
    QVERIFY(runtime.isValid());
    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    verify.setProcessEnvironment(environment);
    verify.start(QStringLiteral("systemd-analyze"),
                 {QStringLiteral("verify"), QStringLiteral("--user"), QStringLiteral("--man=no"), checkedUnit});
    QVERIFY(verify.waitForFinished(60000));
    const QString said = QString::fromUtf8(verify.readAll());
    QStringList aboutOurs;
    for (const QString &line : said.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(QLatin1String("kestrelon")))
            aboutOurs << line;
    }
    QVERIFY2(verify.exitCode() == 0 && aboutOurs.isEmpty(), qPrintable(said));

    const Run lintian =
        run(QStringLiteral("lintian"),
            {QStringLiteral("--tag-display-limit"), QStringLiteral("0"), QStringLiteral("--allow-root"), m_package},
            240000);
    const QStringList lines = lintian.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList errors;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("E: ")))
            errors << line;
        else if (line.startsWith(QLatin1String("W: ")))
            qWarning("%s", qPrintable(line));
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QVERIFY2(lintian.code == 0, qPrintable(lintian.output));
}

void TestPackage::installedProgramStartsFromItsDesktopEntry()
{
    QFile entry(QDir(m_root).filePath(QStringLiteral("usr/share/applications/kestrelon.desktop")));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QString exec = QRegularExpression(QStringLiteral("^Exec=(\\S+)"), QRegularExpression::MultilineOption)
                             .match(QString::fromUtf8(entry.readAll()))
                             .captured(1);
    // The entry names the program as the user's PATH finds it; here the clean tree's bin folder is that PATH.
    const QString program = QStandardPaths::findExecutable(exec, {QDir(m_root).filePath(QStringLiteral("usr/bin"))});
    QVERIFY2(!program.isEmpty(), qPrintable(exec));

    // The API port is fixed; another program on it would answer in place of this one.
    const auto portFree = [] {
        QTcpServer probe;
        return probe.listen(QHostAddress::Any, 8081);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(portFree(), "port 8081 is taken by another program", 60000);

    const QString userLibrary = Paths::libraryDir() + QStringLiteral("/libanalytics_shared.so");
    QVERIFY(!QFile::exists(userLibrary));
    ProgramProcess process(program);
    process.setEnvironment(QStringLiteral("KESTRELON_LOG"), QStringLiteral("I"));
    // Nobody listens there, so the program stays unconnected and disturbs no other test's server.
    process.setEnvironment(QStringLiteral("KESTRELON_SERVER"), QStringLiteral("127.0.0.1:%1").arg(TestEnv::freePort()));
    QVERIFY(process.start());

    QString log;
    const auto readLog = [&log] {
        QFile file(Paths::logFile());
        log = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        return log;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(readLog().contains(QLatin1String("Start application")),
                              qPrintable(log + QString::fromUtf8(process.output())), 20000);
    // First start: the packaged library became the user's and was loaded from there.
    QVERIFY2(log.contains(QLatin1String("Default analytics library copied from")), qPrintable(log));
    QVERIFY(QFile::exists(userLibrary));
    const QString version =
        QRegularExpression(QStringLiteral("AnalyticsLibrary created. Version: (\\S+)")).match(log).captured(1);
    QVERIFY2(!version.isEmpty(), qPrintable(log));

    HttpReply status;
    QTRY_VERIFY_WITH_TIMEOUT((status = HttpTestClient::get(8081, "/getStatus?format=json")).status() == 200, 20000);
    QVERIFY2(status.body.contains("\"status\": \"NotRegistered\""), status.body.constData());
    const MetricsPage page = MetricsPage::scrape(8081);
    QVERIFY2(page.ok, qPrintable(page.error));
    QCOMPARE(page.value(QStringLiteral("kestrelon_info"), {{QStringLiteral("version"), QStringLiteral("1.4.1")},
                                                           {QStringLiteral("library_version"), version}}),
             1.0);
    process.killAll();
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
