#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <memory>

// Runs a program of the build in a process group of its own, with an environment tag that every copy it
// starts (a restart is a detached new process in a new session) inherits. The tag finds those copies in
// /proc, so the test can watch them and the destructor ends all of them.
class ProgramProcess
{
public:
    explicit ProgramProcess(const QString &program);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess &) = delete;
    ProgramProcess &operator=(const ProgramProcess &) = delete;

    // Added to the environment of the test process for every start.
    void setEnvironment(const QString &name, const QString &value);

    bool start(const QStringList &arguments = {});
    // Waits for the directly started process to end; false on time-out.
    bool waitForFinished(int timeoutMs);
    int exitCode() const;
    bool isRunning() const;
    qint64 pid() const { return m_pid; }
    // Everything the started process wrote to stdout and stderr so far.
    QByteArray output();

    // Live processes that carry the tag, the direct one included.
    QList<qint64> taggedProcesses() const;
    // Command line of a live process, from /proc.
    static QStringList commandLine(qint64 pid);
    // Ends the direct process's group and every tagged process, and waits until they are gone.
    void killAll();

private:
    QString m_program;
    QString m_tag;
    QProcessEnvironment m_environment;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    QByteArray m_output;
};
