#pragma once

#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <fstream>
#include <memory>
#include <string>

// Size-based rotation of one log file: base, base.1 (newest old copy), base.2, ...
class LogRotator
{
public:
    LogRotator(std::ofstream &stream, std::string baseName, std::uint64_t limitBytes, int keptCopies);
    virtual ~LogRotator() = default;

    void checkRotate();
    void rotate();
    virtual void reopen();

private:
    std::ofstream &m_stream;
    std::string m_baseName;
    std::uint64_t m_limitBytes = 0;
    int m_keptCopies = 0;
};

class Logger : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Logger)

public:
    enum Level { Error = 1, Warning = 2, Info = 3, Verbose = 4, Debug = 5 };

    static constexpr std::uint64_t RotateLimitBytes = 5242880;
    static constexpr int RotateKeptCopies = 2;
    static constexpr int RotateCheckIntervalMs = 60000;
    static constexpr int RecentLinesKept = 1000;

    Logger(const QString &logPath, const QString &analyticsLogPath, int rotateCheckIntervalMs = RotateCheckIntervalMs,
           QObject *parent = nullptr);
    ~Logger() override;

    // The process-wide logger, created on first use from the paths formed at start-up.
    static QSharedPointer<Logger> instance();

    // `file` and `sourceLine` name where the line was written; the journal keeps them as fields of their own.
    void write(int level, const std::string &text, const char *file = nullptr, int sourceLine = 0);
    void write(int level, const QString &text) { write(level, text.toStdString()); }
    QString getLog();

    int level() const { return m_level; }
    static char levelLetter(int level);
    // The journal's priority (syslog's) for a level.
    static int journalPriority(int level);

public slots:
    void checkRotate();

private:
    std::uint64_t m_counter = 0;
    int m_level = Warning;
    // Under a service manager whose journal takes the program's output, lines also go there with their fields.
    bool m_journal = false;
    void appendTimestamp(std::string &line);

    std::deque<std::string> m_recent;
    long long m_cachedSecond = -1;
    std::string m_cachedSecondText;
    std::ofstream m_file;
    std::unique_ptr<LogRotator> m_rotator;
    QMutex m_lock;
    QTimer m_rotateTimer;
};

// Writes the traced function's entry line now and its exit line when the scope ends.
class LogTraceScope
{
public:
    explicit LogTraceScope(const char *signature);
    ~LogTraceScope();
    LogTraceScope(const LogTraceScope &) = delete;
    LogTraceScope &operator=(const LogTraceScope &) = delete;

private:
    const char *m_signature;
};

namespace LogText {
inline std::string toStd(const std::string &text) { return text; }
inline std::string toStd(const char *text) { return text; }
inline std::string toStd(const QString &text) { return text.toStdString(); }
inline std::string toStd(const QByteArray &text) { return text.toStdString(); }
template<typename T>
std::string toStd(const T &text)
{
    return QString(text).toStdString();
}
} // namespace LogText

#define KESTRELON_LOG_AT(level, text) Logger::instance()->write((level), LogText::toStd(text), __FILE__, __LINE__)
#define LOG_ERROR(text) KESTRELON_LOG_AT(Logger::Error, text)
#define LOG_WARNING(text) KESTRELON_LOG_AT(Logger::Warning, text)
#define LOG_INFO(text) KESTRELON_LOG_AT(Logger::Info, text)
#define LOG_VERBOSE(text) KESTRELON_LOG_AT(Logger::Verbose, text)
#define LOG_DEBUG(text) KESTRELON_LOG_AT(Logger::Debug, text)

#define KESTRELON_LOG_CONCAT2(a, b) a##b
#define KESTRELON_LOG_CONCAT(a, b) KESTRELON_LOG_CONCAT2(a, b)
// Entry and exit trace lines at the debug level, spelled with the function's full signature.
#define LOG_TRACE() LogTraceScope KESTRELON_LOG_CONCAT(logTraceScope_, __LINE__)(Q_FUNC_INFO)
// A debug line prefixed with the source file (relative to the source root) and line: "src/x.cpp(12)text".
#define LOG_DEBUG_HERE(text)                                                                                           \
    KESTRELON_LOG_AT(Logger::Debug, std::string(__FILE__ "(") + std::to_string(__LINE__) + ")" + LogText::toStd(text))
