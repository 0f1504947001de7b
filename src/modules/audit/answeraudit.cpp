/*
 * Decides which server answers go to the audit trail and records them. record() appends an entry
 * for Image, Logcat, Settings and Config answers. withPicture() holds a screenshot's details while
 * its callback runs, so every Image answer recorded during that call carries them.
 */
#include "modules/audit/answeraudit.h"

#include <QStringList>

#include <utility>

namespace {
const QString ImageCommand = QStringLiteral("Image");
// Answers that carry the device's data; the others carry nothing worth recording.
const QStringList auditedCommands{ImageCommand, QStringLiteral("Logcat"), QStringLiteral("Settings"),
                                  QStringLiteral("Config")};
const QString NotConnectedText = QStringLiteral("Not connected to the server");
} // namespace

AnswerAudit::AnswerAudit(QSharedPointer<AuditTrail> trail) : m_trail(std::move(trail)) {}

bool AnswerAudit::audits(const QString &command) { return auditedCommands.contains(command); }

bool AnswerAudit::record(const ServerAnswer &answer)
{
    // Any other command needs no line and counts as recorded.
    if (!audits(answer.command))
        return true;
    // Without a trail, an audited answer cannot be recorded.
    if (!m_trail)
        return false;
    AuditEntry entry;
    entry.time = QDateTime::currentDateTimeUtc();
    entry.command = answer.command;
    entry.id = answer.id;
    entry.bytes = answer.bytes;
    entry.result = answer.refused ? AuditEntry::Result::Refused
                   : answer.sent  ? AuditEntry::Result::Sent
                                  : AuditEntry::Result::Unsent;
    // An answer that was neither sent nor refused gets the not-connected text instead of its own
    // reason.
    entry.reason = answer.sent || answer.refused ? answer.reason : NotConnectedText;
    // A refused Image answer records no picture details.
    if (answer.command == ImageCommand && m_pictureInFlight && !answer.refused) {
        entry.width = m_picture.width;
        entry.height = m_picture.height;
        entry.faces = m_picture.faces;
        entry.blurred = m_picture.blurred;
        entry.scaled = m_picture.scaled;
    }
    return m_trail->append(entry);
}

void AnswerAudit::withPicture(const ScreenshotDetails &details, const std::function<void()> &answer)
{
    m_picture = details;
    m_pictureInFlight = true;
    answer();
    // The details reach only record() calls made while `answer` runs.
    m_pictureInFlight = false;
}
