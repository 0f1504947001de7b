// The audit: every answer that carries data off the device, or was refused, goes into the audit trail, and the
// configuration form is told.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "common/paths.h"
#include "core/remote/clientconfiguration.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/audit/audittrail.h"
#include "modules/commandmanager/commandmanager.h"

#include <QDir>
#include <QJsonDocument>

namespace {
// Answers that carry the device's data; the others carry nothing worth recording.
const QStringList auditedCommands{QStringLiteral("Image"), QStringLiteral("Logcat"), QStringLiteral("Settings"),
                                  QStringLiteral("Config")};
} // namespace

void KestrelonClient::buildAudit()
{
    LOG_TRACE();
    m_auditTrail = QSharedPointer<AuditTrail>::create(QDir(Paths::dataPath()).filePath(QStringLiteral("audit.jsonl")));
    AuditTrail::setInstance(m_auditTrail);
    QObject::connect(m_commandManager.data(), &CommandManager::serverAnswered, this,
                     &KestrelonClient::recordServerAnswer);
    const auto queued = Qt::QueuedConnection;
    // Comes before the picture itself reaches the command manager: both are queued from the worker's thread.
    QObject::connect(m_analytics.data(), &Analytics::imageBufferTaken, this, &KestrelonClient::receiveScreenshotTaken,
                     queued);
    QObject::connect(m_analytics.data(), &Analytics::imageBufferRefused, m_commandManager.data(),
                     &CommandManager::responseError, queued);
}

void KestrelonClient::receiveScreenshotTaken(int width, int height, int faces, bool blurred)
{
    m_screenshot = {width, height, faces, blurred};
    m_screenshotTaken = true;
}

void KestrelonClient::recordServerAnswer(QString command, qint64 id, qint64 bytes, bool refused, bool sent,
                                         QString reason)
{
    if (!auditedCommands.contains(command) || !m_auditTrail)
        return;
    AuditEntry entry;
    entry.time = QDateTime::currentDateTimeUtc();
    entry.command = command;
    entry.id = id;
    entry.bytes = bytes;
    entry.result = refused ? AuditEntry::Result::Refused : sent ? AuditEntry::Result::Sent : AuditEntry::Result::Unsent;
    entry.reason = reason;
    if (!sent && !refused)
        entry.reason = QStringLiteral("Not connected to the server");
    if (command == auditedCommands.first()) {
        if (m_screenshotTaken && !refused) {
            entry.width = m_screenshot.width;
            entry.height = m_screenshot.height;
            entry.faces = m_screenshot.faces;
            entry.blurred = m_screenshot.blurred;
        }
        m_screenshotTaken = false;
    }
    m_auditTrail->append(entry);
    notifySentData();
}

void KestrelonClient::notifySentData()
{
    if (!m_auditTrail)
        return;
    emit m_clientConfiguration->sentDataResponse(
        QJsonDocument(m_auditTrail->recentJson()).toJson(QJsonDocument::Compact));
}
