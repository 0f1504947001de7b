/*
 * A client for the state machine in which every overridden state slot does no work of its own and
 * only appends its own name to the public `calls` list. The list therefore reads as the order in
 * which the machine entered and left states and ran its actions. A test compares that list, or
 * what takeCalls() returns, against the sequence it expects. takeCalls() empties the list, so each
 * check sees only the calls made since the one before. A slot that runs twice appears twice.
 */
#pragma once

#include "core/kestrelonclientbase.h"

#include <QStringList>

// A client that only records which of its state slots the machine called, in call order.
class RecordingSMClient : public KestrelonClientBase
{
    Q_OBJECT
    Q_DISABLE_COPY(RecordingSMClient)

public:
    // Q_DISABLE_COPY declares a deleted copy constructor, which suppresses the implicit default
    // constructor, so this line brings it back.
    RecordingSMClient() = default;

    // The calls recorded since the last take, then forgets them.
    QStringList takeCalls();

    // Holds the exact slot names. Reading it does not clear it; only takeCalls() does.
    QStringList calls;

public slots:
    // Each slot records the literal of its own name and nothing else: no arguments and no timing,
    // just the order.
    void loadTransportLibrary() override { calls << QStringLiteral("loadTransportLibrary"); }
    void loadConfig() override { calls << QStringLiteral("loadConfig"); }
    void connect() override { calls << QStringLiteral("connect"); }
    void imitateDelay() override { calls << QStringLiteral("imitateDelay"); }
    void startWaitReconnectionTimer() override { calls << QStringLiteral("startWaitReconnectionTimer"); }
    void connectedEntered() override { calls << QStringLiteral("connectedEntered"); }
    void connectedExited() override { calls << QStringLiteral("connectedExited"); }
    void notifyRegistration() override { calls << QStringLiteral("notifyRegistration"); }
    void registrationRequest() override { calls << QStringLiteral("registrationRequest"); }
    void authorizationRequest() override { calls << QStringLiteral("authorizationRequest"); }
    void deviceHasBeenRemovedEntered() override { calls << QStringLiteral("deviceHasBeenRemovedEntered"); }
    void deviceHasBeenUnlinkedEntered() override { calls << QStringLiteral("deviceHasBeenUnlinkedEntered"); }
    void deviceDoesNotPaidEntered() override { calls << QStringLiteral("deviceDoesNotPaidEntered"); }
    void deviceDoesNotExistsEntered() override { calls << QStringLiteral("deviceDoesNotExistsEntered"); }
    void authError() override { calls << QStringLiteral("authError"); }
    void restartApplicationForUpdate() override { calls << QStringLiteral("restartApplicationForUpdate"); }
    void registerRemovedDevice() override { calls << QStringLiteral("registerRemovedDevice"); }
    void registerUnlinkedDevice() override { calls << QStringLiteral("registerUnlinkedDevice"); }
    void notifyFreeze() override { calls << QStringLiteral("notifyFreeze"); }
    void unfrozenEntered() override { calls << QStringLiteral("unfrozenEntered"); }
    void unfrozenExited() override { calls << QStringLiteral("unfrozenExited"); }
    void startUpdateCheck() override { calls << QStringLiteral("startUpdateCheck"); }
    void stopUpdateCheck() override { calls << QStringLiteral("stopUpdateCheck"); }
    void downloadAnalytics() override { calls << QStringLiteral("downloadAnalytics"); }
    void stopAnalytics() override { calls << QStringLiteral("stopAnalytics"); }
    void analyticsSwitchedOffEntered() override { calls << QStringLiteral("analyticsSwitchedOffEntered"); }
    void loadAnalyticsLibrary() override { calls << QStringLiteral("loadAnalyticsLibrary"); }
    void startAnalytics() override { calls << QStringLiteral("startAnalytics"); }
    void waitForAnalyticsStart() override { calls << QStringLiteral("waitForAnalyticsStart"); }
    void cameraOkEntered() override { calls << QStringLiteral("cameraOkEntered"); }
    void cameraOkExited() override { calls << QStringLiteral("cameraOkExited"); }
};
