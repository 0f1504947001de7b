#include "common/logger.h"

#include "common/paths.h"

#include <QDateTime>
#include <QtDebug>

#include <cstdio>
#include <iostream>

LogRotator::LogRotator(std::ofstream &stream, std::string baseName, std::uint64_t limitBytes, int keptCopies)
    : m_stream(stream), m_baseName(std::move(baseName)), m_limitBytes(limitBytes), m_keptCopies(keptCopies)
{}

void LogRotator::checkRotate()
{
    const std::streamoff position = m_stream.tellp();
    if (position > 0 && static_cast<std::uint64_t>(position) > m_limitBytes)
        rotate();
}

void LogRotator::rotate()
{
    m_stream.close();
    const auto name = [this](int i) { return i == 0 ? m_baseName : m_baseName + "." + std::to_string(i); };
    for (int i = m_keptCopies - 1; i >= 0; --i) {
        std::remove(name(i + 1).c_str());
        std::rename(name(i).c_str(), name(i + 1).c_str());
    }
    reopen();
}

void LogRotator::reopen() { m_stream.open(m_baseName, std::ios::out | std::ios::trunc); }

Logger::Logger(const QString &logPath, const QString &analyticsLogPath, int rotateCheckIntervalMs, QObject *parent)
    : QObject(parent)
{
    // At the end, so the first rotation check sees the size the file already has.
    m_file.open(logPath.toStdString(), std::ios::out | std::ios::app | std::ios::ate);
    if (!m_file.is_open())
        std::cerr << "Can not open log file for write " << logPath.toStdString() << std::endl;
    else
        m_rotator = std::make_unique<LogRotator>(m_file, logPath.toStdString(), RotateLimitBytes, RotateKeptCopies);

    static const QHash<QString, int> levels{{QStringLiteral("E"), Error},
                                            {QStringLiteral("W"), Warning},
                                            {QStringLiteral("I"), Info},
                                            {QStringLiteral("V"), Verbose},
                                            {QStringLiteral("D"), Debug}};
    m_level = levels.value(qEnvironmentVariable("KESTRELON_LOG"), Warning);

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

void Logger::write(int level, const std::string &text)
{
    QMutexLocker locker(&m_lock);
    qDebug().noquote() << QString::fromStdString(text);
    if (level > m_level)
        return;

    const QString line = QStringLiteral("[%1|%2] %3 %4")
                             .arg(m_counter, 9, 10, QLatin1Char(' '))
                             .arg(QLatin1Char(levelLetter(level)))
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                  QString::fromStdString(text));
    ++m_counter;
    if (m_recent.size() >= RecentLinesKept)
        m_recent.removeFirst();
    m_recent.append(line);

    const std::string bytes = line.toStdString();
    if (m_rotator) {
        m_file << bytes << '\n';
        m_file.flush();
    } else {
        std::cout << bytes << '\n';
        std::cout.flush();
    }
}

QString Logger::getLog()
{
    QStringList copy;
    {
        QMutexLocker locker(&m_lock);
        copy = m_recent;
    }
    QString log;
    for (const QString &line : qAsConst(copy))
        log += line + QLatin1Char('\n');
    return log;
}

void Logger::checkRotate()
{
    QMutexLocker locker(&m_lock);
    if (m_rotator)
        m_rotator->checkRotate();
}

LogTraceScope::LogTraceScope(const char *signature) : m_signature(signature)
{
    Logger::instance()->write(Logger::Debug, std::string(m_signature) + " { //////////");
}

LogTraceScope::~LogTraceScope()
{
    Logger::instance()->write(Logger::Debug, std::string(m_signature) + " } \\\\\\\\\\\\\\\\\\\\");
}
