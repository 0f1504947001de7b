// bench_update <bin dir> [download MB] [install MB] [rounds] [signing key]
// Prints the downloader's rate against curl's for the same file from the development server, over http and
// https (and the downloader's peak resident memory growth), and the installer's rate against unzip's for the same
// archive. With the private key of a key this build trusts (build/signing/dev-key.pem), it also times the installation
// of the same archive signed, against the unsigned one in the same process with no key trusted.
#include "common/paths.h"
#include "modules/downloader/downloader.h"
#include "modules/installer/archivesignature.h"
#include "modules/installer/libraryinstaller.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

namespace {

// Writes exactly `bytes` bytes in chunks of 1 MiB of fresh random data, trimming the last chunk to
// what remains (1,000,000 bytes is one pass writing 1,000,000 of the 1,048,576). With
// `compressible`, each byte is mapped onto the letters a to d, which zip can shrink, while plain
// random bytes barely compress.
void writeRandomFile(const QString &path, qint64 bytes, bool compressible)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < bytes; done += chunk.size()) {
        auto *words = reinterpret_cast<quint32 *>(chunk.data());
        // 262,144 words of 4 bytes fill the whole 1 MiB chunk.
        QRandomGenerator::global()->fillRange(words, chunk.size() / 4);
        if (compressible)
            for (int i = 0; i < chunk.size(); ++i)
                chunk[i] = char('a' + (uchar(chunk[i]) % 4));
        file.write(chunk.constData(), qMin<qint64>(chunk.size(), bytes - done));
    }
}

// Returns the first number after `field` in /proc/self/status, in kB ("VmRSS:   12345 kB" gives
// 12345), or -1 when no line starts with it. Passing the colon keeps one field name from matching
// another that starts with the same letters.
qint64 statusKb(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    file.open(QIODevice::ReadOnly);
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Writing "5" to clear_refs makes the kernel reset the peak resident size (VmHWM) to the current
// size, so a later VmHWM read gives the peak since this call. When the file cannot be opened,
// VmHWM stays the peak over the whole process life.
void resetPeakRss()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

// CPU seconds (user + system) of this process, or of its ended children.
double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    // The microsecond parts are added together before dividing, so their sum may pass one million
    // and simply counts as more than a second.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall time from just before the program starts until it ends, so it includes the program's own
// startup. The wait has no timeout, the child's stderr is forwarded, and a nonzero exit is
// reported while the time is still returned.
double runSeconds(const QString &program, const QStringList &arguments)
{
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    process.waitForFinished(-1);
    if (process.exitCode() != 0)
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
    return clock.nsecsElapsed() / 1e9;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper of the two middle values (4 samples give index 2).
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    // The installer tries the new library in a child: this program, as the client would be.
    if (argc == 3 && QString::fromLocal8Bit(argv[1]) == LibraryInstaller::TrialFlag) {
        // The trial child ("<program> <TrialFlag> <path>") gets only a bare application and runs
        // the installer's trial, before any temporary home, environment change or server is set
        // up.
        QCoreApplication trial(argc, argv);
        return LibraryInstaller::runTrial(QString::fromLocal8Bit(argv[2]));
    }
    // XDG_DATA_HOME is set before the application object exists, so any data location resolved
    // from it, as QStandardPaths does, falls inside this temporary folder, which is removed on
    // exit.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("KESTRELON_LOG", "W");
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // Defaults: the binaries are beside this program, 100 MB to download, 50 MB to install, 3
    // rounds. A non-numeric value parses as 0.
    const QString binDir = args.value(1, QCoreApplication::applicationDirPath());
    const qint64 downloadMb = args.value(2, QStringLiteral("100")).toLongLong();
    const qint64 installMb = args.value(3, QStringLiteral("50")).toLongLong();
    const int rounds = args.value(4, QStringLiteral("3")).toInt();
    QDir().mkpath(Paths::dataPath());

    // Download: the development server hosts one incompressible file.
    const QString downloads = home.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    // Sizes are decimal megabytes, the same unit the MB/s figures below divide by.
    writeRandomFile(downloads + QStringLiteral("/archive.zip"), downloadMb * 1000 * 1000, false);
    QProcess server;
    // Port 0 everywhere leaves the choice of free ports to the server, which then announces them
    // on its standard output.
    server.start(binDir + QStringLiteral("/kestrelon-devserver"),
                 {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--ws-port"),
                  QStringLiteral("0"), QStringLiteral("--http-port"), QStringLiteral("0"),
                  QStringLiteral("--probe-port"), QStringLiteral("0"), QStringLiteral("--https-port"),
                  QStringLiteral("0"), QStringLiteral("--data-dir"), home.filePath(QStringLiteral("server")),
                  QStringLiteral("--downloads-dir"), downloads});
    QByteArray ready;
    // Output is gathered until it holds "ready:", giving up once 15 s pass with nothing new.
    while (!ready.contains("ready:") && server.waitForReadyRead(15000))
        ready += server.readAllStandardOutput();
    // Finds " name=" and returns the word after it: in "ready: http=41234 https=41235", "http"
    // gives "41234". The leading space and '=' keep "http" from matching inside "https=", and +2
    // skips those two characters.
    const auto portOf = [&](const QByteArray &name) {
        const int at = ready.indexOf(' ' + name + '=');
        return at < 0 ? QString() : QString::fromLatin1(ready.mid(at + name.size() + 2).split(' ').value(0).trimmed());
    };
    if (portOf("http").isEmpty()) {
        std::fprintf(stderr, "development server did not start\n");
        return 1;
    }
    const QString ca = QStringLiteral(KESTRELON_DEV_TLS_DIR "/ca.pem");

    // The same file over http and, when the server has the build's development certificate, over https
    // (curl trusting the same development CA the downloader has compiled in).
    for (const QString &scheme : {QStringLiteral("http"), QStringLiteral("https")}) {
        const QString port = portOf(scheme.toLatin1());
        if (port.isEmpty() || (scheme == QLatin1String("https") && !QFile::exists(ca)))
            continue;
        const QString url = scheme + QStringLiteral("://127.0.0.1:%1/downloads/archive.zip").arg(port);
        // "--noproxy *" stops curl from routing through any proxy set in the environment, so both
        // clients reach the local server directly.
        QStringList curlArguments{QStringLiteral("-s"),
                                  QStringLiteral("--noproxy"),
                                  QStringLiteral("*"),
                                  QStringLiteral("-o"),
                                  home.filePath(QStringLiteral("curl.zip")),
                                  url};
        if (scheme == QLatin1String("https"))
            curlArguments << QStringLiteral("--cacert") << ca;
        QList<double> ours, curl, oursCpu, curlCpu;
        qint64 worstGrowthKb = 0;
        for (int round = 0; round < rounds; ++round) {
            // curl's CPU time is the growth of the ended children's usage, which counts curl once
            // runSeconds has waited for it.
            const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
            curl << runSeconds(QStringLiteral("curl"), curlArguments);
            curlCpu << cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
            // A new Downloader each round carries nothing over between rounds; plain http must be
            // allowed for the http pass to run.
            Downloader downloader(Downloader::DefaultTimeoutMs);
            downloader.setPlainHttpAllowed(true);
            bool done = false;
            QObject::connect(&downloader, &Downloader::downloaded, &app, [&] { done = true; });
            QObject::connect(&downloader, &Downloader::error, &app, [&] {
                std::fprintf(stderr, "download failed: %s\n", qPrintable(downloader.lastError()));
                done = true;
            });
            // The peak is reset and the RSS read right before the download, so VmHWM minus
            // `before` is this round's growth; the worst round is kept.
            resetPeakRss();
            const qint64 before = statusKb("VmRSS:");
            const double cpuBefore = cpuSeconds(RUSAGE_SELF);
            QElapsedTimer clock;
            clock.start();
            downloader.download(url, home.filePath(QStringLiteral("ours.zip")));
            // The event loop runs until either signal sets `done`; a failed download also ends the
            // round, and its time is still recorded.
            while (!done)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            ours << clock.nsecsElapsed() / 1e9;
            oursCpu << cpuSeconds(RUSAGE_SELF) - cpuBefore;
            worstGrowthKb = qMax(worstGrowthKb, statusKb("VmHWM:") - before);
        }
        // Rates are megabytes over the median seconds; the ratio is curl's time over ours, so a
        // value above 1 means ours was faster.
        const double mb = double(downloadMb);
        std::printf("download %lld MB over %s: ours %.1f MB/s, curl %.1f MB/s, rate ratio %.2f; CPU ours %.3f s, "
                    "curl %.3f s; peak RSS growth %.1f MB\n",
                    downloadMb, qPrintable(scheme), mb / median(ours), mb / median(curl), median(curl) / median(ours),
                    median(oursCpu), median(curlCpu), worstGrowthKb / 1024.0);
    }
    server.terminate();
    server.waitForFinished();

    // Installation: an archive of data files, half of them compressible, and the build's library (an archive
    // without one is refused), made by Info-ZIP zip.
    const QString source = home.filePath(QStringLiteral("source"));
    QDir().mkpath(source + QStringLiteral("/data"));
    for (int i = 0; i < installMb; ++i)
        writeRandomFile(source + QStringLiteral("/data/file%1.bin").arg(i), 1000 * 1000, i % 2 == 0);
    const QString prefix = Platform::archivePrefix();
    QDir().mkpath(source + QLatin1Char('/') + prefix);
    QFile::copy(binDir + QStringLiteral("/../lib/") + Platform::libraryFileName(),
                source + QLatin1Char('/') + prefix + Platform::libraryFileName());
    const QString archive = home.filePath(QStringLiteral("install.zip"));
    // zip runs from inside `source`, so entries start with "data/" and the library prefix; -X
    // leaves out extra file attributes.
    runSeconds(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("cd '%1' && zip -q -r -X '%2' data %3").arg(source, archive, prefix)});

    // Signed for the version each installation below is offered as; the sign script is beside this source.
    const QString key = args.value(5);
    const QString signedArchive = home.filePath(QStringLiteral("signed.zip"));
    const QList<QByteArray> builtInKeys = LibraryInstaller::trustedKeys();
    // The signed comparison runs only with a key argument and when this build trusts at least one
    // key.
    const bool compareSigned = !key.isEmpty() && !builtInKeys.isEmpty();
    if (compareSigned) {
        // The signed archive starts as a copy of the unsigned one and is signed in place, so both
        // installs unpack the same contents.
        QFile::copy(archive, signedArchive);
        runSeconds(QStringLiteral("bash"),
                   {QStringLiteral(KESTRELON_SOURCE_ROOT "/scripts/sign-library.sh"), QStringLiteral("--key"), key,
                    QStringLiteral("--version"), QStringLiteral("bench"), signedArchive});
    }
    // Before each install, the data and library folders and their ".previous" copies are emptied,
    // the archive is put where the installer reads it, and "bench" is recorded as the offered
    // version, matching the version it was signed for. Only installLibraryArchive is timed, and a
    // failed install still yields its time.
    const auto installSeconds = [&](const QString &from) {
        for (const QString &folder : {Paths::dataDir(), Paths::libraryDir()}) {
            QDir(folder).removeRecursively();
            QDir(folder + QStringLiteral(".previous")).removeRecursively();
            QDir().mkpath(folder);
        }
        QFile::remove(LibraryInstaller::archivePath());
        QFile::copy(from, LibraryInstaller::archivePath());
        LibraryInstaller::recordOfferedVersion(QStringLiteral("bench"));
        QElapsedTimer clock;
        clock.start();
        if (!LibraryInstaller::installLibraryArchive())
            std::fprintf(stderr, "installation failed\n");
        return clock.nsecsElapsed() / 1e9;
    };

    QList<double> install, unzip, installSigned;
    for (int round = 0; round < rounds; ++round) {
        const QString unzipped = home.filePath(QStringLiteral("unzipped"));
        QDir(unzipped).removeRecursively();
        unzip << runSeconds(QStringLiteral("unzip"),
                            {QStringLiteral("-q"), QStringLiteral("-o"), archive, QStringLiteral("-d"), unzipped});
        // As a build that trusts no key.
        LibraryInstaller::setTrustedKeys({});
        install << installSeconds(archive);
        if (compareSigned) {
            // The built-in keys are put back only for the signed install; each round runs unzip,
            // then the unsigned install, then the signed one.
            LibraryInstaller::setTrustedKeys(builtInKeys);
            installSigned << installSeconds(signedArchive);
        }
    }
    std::printf("install %lld MB: ours %.1f MB/s, unzip %.1f MB/s, ratio %.2f\n", installMb,
                installMb / median(install), installMb / median(unzip), median(unzip) / median(install));
    if (compareSigned)
        std::printf("install %lld MB signed: %.3f s, unsigned %.3f s, signed/unsigned %.3f\n", installMb,
                    median(installSigned), median(install), median(installSigned) / median(install));
    return 0;
}
