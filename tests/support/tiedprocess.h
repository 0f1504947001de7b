#pragma once

#include <QProcess>

// A QProcess whose child is killed when the test process dies, so a crashed test leaves nothing running.
class TiedProcess : public QProcess
{
public:
    // With `ownGroup` the child leads a process group of its own, so the test can end it with everything it started.
    explicit TiedProcess(bool ownGroup = false) : m_ownGroup(ownGroup) {}

protected:
    void setupChildProcess() override;

private:
    bool m_ownGroup = false;
};
