/*
 * Writes numbered, timestamped log lines to a file, or to standard output when the file cannot be
 * opened. Lines may also go to the system journal, and the most recent ones are kept in memory for
 * getLog(). A timer calls checkRotate(), and once the file has grown past the limit LogRotator
 * shifts the numbered copies up by one and opens an empty file. The constructor also passes the
 * level and rotation settings to the analytics library through environment variables. write(),
 * getLog() and checkRotate() share one mutex, so rotation cannot close the file while a line is
 * being written.
 */
#include "common/logger.h"

#include "common/paths.h"
#include "common/redact.h"
#include "platform/descriptors.h"
#include "platform/servicemanager.h"

#include <QLoggingCategory>
#include <QtDebug>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace {

// Decimal digits right-aligned in `width` characters; cheaper than printf on the logging hot path.
void appendNumber(std::string &out, std::uint64_t value, int width, char pad)
{
    // Twenty-four characters hold the 20 decimal digits of any 64-bit value. Digits are collected
    // backwards, lowest first.
    char digits[24];
    int count = 0;
    // The do-while makes a value of 0 print as "0". Example: 42 with width 5 and pad ' ' gives "
    // 42". A wider number is not cut.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i)
        out += pad;
    while (count > 0)
        out += digits[--count];
}

} // namespace

LogRotator::LogRotator(std::ofstream &stream, std::string baseName, std::uint64_t limitBytes, int keptCopies)
    : m_stream(stream), m_baseName(std::move(baseName)), m_limitBytes(limitBytes), m_keptCopies(keptCopies)
{}

void LogRotator::checkRotate()
{
    const std::streamoff position = m_stream.tellp();
    // tellp gives -1 when the stream has failed, and that never triggers a rotation.
    if (position > 0 && static_cast<std::uint64_t>(position) > m_limitBytes)
        rotate();
}

void LogRotator::rotate()
{
    m_stream.close();
    const auto name = [this](int i) { return i == 0 ? m_baseName : m_baseName + "." + std::to_string(i); };
    // Example with 3 kept copies: .3 is removed and .2 renamed to .3, then .2 removed and .1
    // renamed to .2, then .1 removed and the base renamed to .1. Each target is removed first,
    // because std::rename does not replace an existing file on every platform.
    for (int i = m_keptCopies - 1; i >= 0; --i) {
        std::remove(name(i + 1).c_str());
        std::rename(name(i).c_str(), name(i + 1).c_str());
    }
    reopen();
}

void LogRotator::reopen()
{
    m_stream.open(m_baseName, std::ios::out | std::ios::trunc);
    // The reopened file is a new descriptor, so close-on-exec is set again.
    Descriptors::setCloseOnExec(m_baseName);
}

Logger::Logger(const QString &logPath, const QString &analyticsLogPath, int rotateCheckIntervalMs, QObject *parent)
    : QObject(parent)
{
    // At the end, so the first rotation check sees the size the file already has.
    m_file.open(logPath.toStdString(), std::ios::out | std::ios::app | std::ios::ate);
    // Without a rotator, write() sends lines to standard output and checkRotate() does nothing.
    if (!m_file.is_open())
        std::cerr << "Can not open log file for write " << logPath.toStdString() << std::endl;
    else
        m_rotator = std::make_unique<LogRotator>(m_file, logPath.toStdString(), RotateLimitBytes, RotateKeptCopies);
    // Programs this one starts (a restarted copy above all) must not inherit the log.
    Descriptors::setCloseOnExec(logPath.toStdString());

    static const QHash<QString, int> levels{{QStringLiteral("E"), Error},
                                            {QStringLiteral("W"), Warning},
                                            {QStringLiteral("I"), Info},
                                            {QStringLiteral("V"), Verbose},
                                            {QStringLiteral("D"), Debug}};
    // An unset or unrecognised value of the environment variable gives Warning.
    m_level = levels.value(qEnvironmentVariable("KESTRELON_LOG"), Warning);
    m_journal = ServiceManager::journalAttached();

    // The analytics library reads its own log set-up from the environment when it is loaded.
    qputenv("BLCONF", QByteArray(1, levelLetter(m_level)));
    qputenv("BLCONF_FILE", analyticsLogPath.toUtf8());
    qputenv("BLCONF_FILE_SIZE", QByteArray::number(static_cast<qulonglong>(RotateLimitBytes)));
    qputenv("BLCONF_FILE_COUNT", QByteArray::number(RotateKeptCopies));

    connect(&m_rotateTimer, &QTimer::timeout, this, &Logger::checkRotate);
    m_rotateTimer.start(rotateCheckIntervalMs);
}

Logger::~Logger() = default;

QSharedPointer<Logger> Logger::instance()
{
    static QSharedPointer<Logger> logger(new Logger(Paths::logFile(), Paths::analyticsLogFile()));
    return logger;
}

char Logger::levelLetter(int level)
{
    switch (level) {
    case Error:
        return 'E';
    case Warning:
        return 'W';
    case Info:
        return 'I';
    case Verbose:
        return 'V';
    case Debug:
        return 'D';
    default:
        return 'U';
    }
}

int Logger::journalPriority(int level)
{
    switch (level) {
    case Error:
        return 3;
    case Warning:
        return 4;
    case Info:
        return 6;
    default:
        return 7;
    }
}

void Logger::write(int level, const std::string &original, const char *file, int sourceLine)
{
    // Camera URLs carry their login, and log lines leave the machine in log reports.
    std::string redacted;
    const bool hasUrl = original.find("://") != std::string::npos;
    if (hasUrl)
        redacted = Redact::credentials(original);
    const std::string &text = hasUrl ? redacted : original;

    // Qt's own debug output gets every message, whatever the level.
    static QLoggingCategory *const defaultCategory = QLoggingCategory::defaultCategory();
    // The Qt output is produced before the level filter and uses the redacted text.
    if (defaultCategory->isDebugEnabled()) {
        const QMessageLogContext context(nullptr, 0, nullptr, defaultCategory->categoryName());
        qt_message_output(QtDebugMsg, context, QString::fromStdString(text));
    }
    // Messages above the configured level go no further than the Qt output.
    if (level > m_level)
        return;
    if (m_journal)
        ServiceManager::journal(journalPriority(level), text, file, sourceLine);

    QMutexLocker locker(&m_lock);
    // The oldest kept line lends its buffer to the new one, so a full history costs no allocation.
    std::string line;
    // Once RecentLinesKept lines are held, the oldest is dropped as the new one is added, so
    // getLog() returns at most that many lines.
    if (m_recent.size() >= RecentLinesKept) {
        line = std::move(m_recent.front());
        m_recent.pop_front();
        line.clear();
    }
    line += '[';
    appendNumber(line, m_counter, 9, ' ');
    line += '|';
    line += levelLetter(level);
    line += "] ";
    appendTimestamp(line);
    line += ' ';
    line += text;
    // The counter counts only lines that passed the level filter, so it numbers the lines actually
    // written.
    ++m_counter;

    std::ostream &out = m_rotator ? static_cast<std::ostream &>(m_file) : std::cout;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.put('\n');
    // Flushing each line keeps it on disk if the process dies right after.
    out.flush();
    m_recent.push_back(std::move(line));
}

void Logger::appendTimestamp(std::string &line)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto sinceEpoch = now.time_since_epoch();
    const auto second = duration_cast<seconds>(sinceEpoch).count();
    // Local time formatting is the costly part of a line, so the seconds text is formed once per second.
    if (second != m_cachedSecond) {
        const std::time_t time = static_cast<std::time_t>(second);
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &time);
#else
        localtime_r(&time, &local);
#endif
        char buffer[32];
        const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
        m_cachedSecondText.assign(buffer, size);
        m_cachedSecond = second;
    }
    line += m_cachedSecondText;
    line += '.';
    // Milliseconds are padded to three digits: 7 ms after the second gives ".007".
    appendNumber(line, static_cast<std::uint64_t>(duration_cast<milliseconds>(sinceEpoch).count() % 1000), 3, '0');
}

QString Logger::getLog()
{
    std::string joined;
    {
        QMutexLocker locker(&m_lock);
        for (const std::string &line : m_recent) {
            joined += line;
            joined += '\n';
        }
    }
    // The lines are joined under the lock and converted to a QString after it is released.
    return QString::fromStdString(joined);
}

void Logger::checkRotate()
{
    // Holding the log mutex keeps rotate() from closing the file while write() is using it.
    QMutexLocker locker(&m_lock);
    if (m_rotator)
        m_rotator->checkRotate();
}

LogTraceScope::LogTraceScope(const char *signature) : m_signature(signature)
{
    // A Debug line marks entry to the scope and the destructor writes a matching line at exit, so
    // nested traces show as bracketed pairs.
    Logger::instance()->write(Logger::Debug, std::string(m_signature) + " { //////////");
}

LogTraceScope::~LogTraceScope()
{
    Logger::instance()->write(Logger::Debug, std::string(m_signature) + " } \\\\\\\\\\\\\\\\\\\\");
}
