/*
 * Runs in the child before exec: it optionally starts a new process group, then asks for SIGKILL
 * when the parent dies.
 */
#include "tiedprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void TiedProcess::setupChildProcess()
{
    if (m_ownGroup)
        ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}
