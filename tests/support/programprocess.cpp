/*
 * Starts a program through TiedProcess with a UUID tag added to its environment, then finds every
 * live process that carries the tag by reading /proc/<pid>/environ. start() may be called again,
 * and the previous run's output is kept in m_output. killAll(), which the destructor also runs,
 * kills the direct process group and then keeps killing tagged processes until none is left or 10
 * s have passed.
 */
#include "programprocess.h"

#include "tiedprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char *const TagVariable = "KESTRELON_TEST_PROCESS_TAG";

bool isAlive(qint64 pid)
{
    // A zombie counts as gone: it runs no more code.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    // The state letter follows ") " after the command name, and the name may itself contain
    // parentheses, hence the last ")". For example, "42 (a) b) Z 1" gives Z.
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

} // namespace

ProgramProcess::ProgramProcess(const QString &program)
    : m_program(program),
      m_tag(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_environment(QProcessEnvironment::systemEnvironment())
{
    // Every start hands this tag to the program, and the processes it starts inherit the tag
    // unless they replace their environment.
    m_environment.insert(QString::fromLatin1(TagVariable), m_tag);
}

ProgramProcess::~ProgramProcess() { killAll(); }

void ProgramProcess::setEnvironment(const QString &name, const QString &value) { m_environment.insert(name, value); }

bool ProgramProcess::start(const QStringList &arguments)
{
    // Saves the previous run's output before its process object is replaced.
    if (m_process)
        m_output += m_process->readAll();
    m_process = std::make_unique<TiedProcess>(true);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setProcessEnvironment(m_environment);
    m_process->start(m_program, arguments);
    if (!m_process->waitForStarted(10000))
        return false;
    // The pid is also the process group id that killAll() signals, since the process leads its own
    // group.
    m_pid = m_process->processId();
    return true;
}

bool ProgramProcess::waitForFinished(int timeoutMs)
{
    if (!m_process)
        return true;
    if (m_process->state() == QProcess::NotRunning)
        return true;
    return m_process->waitForFinished(timeoutMs);
}

int ProgramProcess::exitCode() const { return m_process ? m_process->exitCode() : -1; }

bool ProgramProcess::isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }

QByteArray ProgramProcess::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

QList<qint64> ProgramProcess::taggedProcesses() const
{
    const QByteArray needle = QByteArray(TagVariable) + '=' + m_tag.toLatin1();
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Entries that are not numbers are not processes, and this test process itself is skipped.
        if (!number || pid == ::getpid())
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        // environ holds NUL-separated NAME=value entries, so the tag must equal a whole entry.
        // Zombies are left out by isAlive().
        if (environ.readAll().split('\0').contains(needle) && isAlive(pid))
            found.append(pid);
    }
    return found;
}

QStringList ProgramProcess::commandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList parts;
    // cmdline separates arguments with NUL; dropping empty parts removes the trailing one, and
    // empty arguments along with it.
    for (const QByteArray &part : file.readAll().split('\0')) {
        if (!part.isEmpty())
            parts.append(QString::fromLocal8Bit(part));
    }
    return parts;
}

void ProgramProcess::killAll()
{
    if (m_process && m_process->state() != QProcess::NotRunning)
        ::kill(-static_cast<pid_t>(m_pid), SIGKILL);
    const QDeadlineTimer deadline(10000);
    // Copies may still be starting copies of their own; repeat until none is left.
    while (!deadline.hasExpired()) {
        const QList<qint64> tagged = taggedProcesses();
        if (tagged.isEmpty())
            break;
        for (qint64 pid : tagged)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        // A short pause lets killed processes disappear before /proc is scanned again.
        QThread::msleep(20);
    }
    if (m_process) {
        // Reaps the direct child and keeps its last output.
        m_process->waitForFinished(5000);
        m_output += m_process->readAll();
    }
}
