/*
 * Turns the event loop's exit code into a restart decision. A code with no RestartMask bit set
 * means no restart, and a code of exactly zero also withdraws the restart registration. Any other
 * code builds the new command line from the original one plus marker flags.
 */
#include "app/restartpolicy.h"

#include "common/constants.h"

namespace RestartPolicy {

RestartDecision decide(int exitCode, const QStringList &arguments, const QString &programPath)
{
    RestartDecision decision;
    if ((exitCode & RestartMask) == 0) {
        decision.unregisterRestart = exitCode == 0;
        if (decision.unregisterRestart)
            decision.logLines << QStringLiteral("Application unregistered to restart");
        return decision;
    }

    decision.restart = true;
    // An earlier "-update" asked for an installation that has run: only this exit code may ask for another.
    QStringList list = arguments;
    list.removeAll(Constants::flagUpdate);
    decision.logLines << QStringLiteral("Restart application ") + programPath;
    list << Constants::flagRestart;
    if (exitCode & UpdateBit) {
        decision.logLines << QStringLiteral("Add 'updated' flag for restart");
        list << Constants::flagUpdate;
    }
    if (exitCode & FailedBit) {
        decision.logLines << QStringLiteral("Add '-failed' flag for restart");
        list << Constants::flagFailed;
    }
    list.removeDuplicates();
    // Drops the first element, the program as typed. ["prog","-x"] plus the restart flag becomes
    // ["-x", restart flag].
    if (!list.isEmpty())
        list.removeFirst();
    decision.arguments = list;
    return decision;
}

} // namespace RestartPolicy
