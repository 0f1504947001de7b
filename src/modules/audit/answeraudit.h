#pragma once

#include "common/screenshotdetails.h"
#include "modules/audit/audittrail.h"
#include "modules/commandmanager/commandmanager.h"

#include <QSharedPointer>
#include <QString>

#include <functional>

// The audit of the server's answers, as the command manager's gate: an answer that carries the device's data is
// recorded before it goes, and does not go when its line cannot be written. A screenshot's details come with the
// picture, so every answer made with that picture records them, however many requests it answers.
class AnswerAudit
{
public:
    explicit AnswerAudit(QSharedPointer<AuditTrail> trail);

    // Whether answers to `command` are recorded at all.
    static bool audits(const QString &command);
    // True when `answer` needs no record or its line was written.
    bool record(const ServerAnswer &answer);
    // Runs `answer`, which hands the picture `details` describe to the waiting requests.
    void withPicture(const ScreenshotDetails &details, const std::function<void()> &answer);

private:
    QSharedPointer<AuditTrail> m_trail;
    ScreenshotDetails m_picture;
    bool m_pictureInFlight = false;
};
