// The audit: every answer that carries data off the device, or was refused, goes into the audit trail, and the
// configuration form is told.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "common/paths.h"
#include "core/remote/clientconfiguration.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/audit/answeraudit.h"
#include "modules/audit/audittrail.h"
#include "modules/commandmanager/commandmanager.h"

#include <QDir>
#include <QJsonDocument>

void KestrelonClient::buildAudit()
{
    LOG_TRACE();
    // The trail is a file named audit.jsonl in the data path; AuditTrail::setInstance registers
    // the same shared pointer that AnswerAudit writes through.
    m_auditTrail = QSharedPointer<AuditTrail>::create(QDir(Paths::dataPath()).filePath(QStringLiteral("audit.jsonl")));
    m_answerAudit = QSharedPointer<AnswerAudit>::create(m_auditTrail);
    AuditTrail::setInstance(m_auditTrail);
    // The gate's return value is whatever AnswerAudit::record returns; the configuration form is
    // told for every command that AnswerAudit::audits marks, whether or not the record succeeded.
    m_commandManager->setAnswerGate([this](const ServerAnswer &answer) {
        const bool recorded = m_answerAudit->record(answer);
        if (AnswerAudit::audits(answer.command))
            notifySentData();
        return recorded;
    });
    const auto queued = Qt::QueuedConnection;
    QObject::connect(m_analytics.data(), &Analytics::imageBufferResponse, this, &KestrelonClient::receiveScreenshot,
                     queued);
    // A refused image buffer is answered as an error by the command manager directly and never
    // reaches receiveScreenshot.
    QObject::connect(m_analytics.data(), &Analytics::imageBufferRefused, m_commandManager.data(),
                     &CommandManager::responseError, queued);
}

void KestrelonClient::receiveScreenshot(QString image, ScreenshotDetails details)
{
    // The image is captured by reference, so the callback is only usable while withPicture is
    // running.
    m_answerAudit->withPicture(details, [this, &image] { emit m_commandManager->imageResponse(image); });
}

void KestrelonClient::notifySentData()
{
    if (!m_auditTrail)
        return;
    emit m_clientConfiguration->sentDataResponse(
        QJsonDocument(m_auditTrail->recentJson()).toJson(QJsonDocument::Compact));
}
