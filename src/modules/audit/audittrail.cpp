#include "modules/audit/audittrail.h"

#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>

namespace {
const QString keyTime = QStringLiteral("time");
const QString keyCommand = QStringLiteral("command");
const QString keyId = QStringLiteral("id");
const QString keyBytes = QStringLiteral("bytes");
const QString keyResult = QStringLiteral("result");
const QString keyReason = QStringLiteral("reason");
const QString keyPicture = QStringLiteral("picture");
const QString keyWidth = QStringLiteral("width");
const QString keyHeight = QStringLiteral("height");
const QString keyFaces = QStringLiteral("faces");
const QString keyBlurred = QStringLiteral("blurred");

// Only the tail of a big file is read: the newest lines are all that is kept.
constexpr qint64 TailBytes = 256 * 1024;

QMutex instanceLock;
QSharedPointer<AuditTrail> current;

QList<QByteArray> lastLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const bool cut = file.size() > TailBytes;
    if (cut)
        file.seek(file.size() - TailBytes);
    QList<QByteArray> lines = file.readAll().split('\n');
    if (cut && !lines.isEmpty())
        lines.removeFirst(); // the first line was entered in its middle
    return lines;
}
} // namespace

QString AuditEntry::resultName(Result result)
{
    switch (result) {
    case Result::Sent:
        return QStringLiteral("sent");
    case Result::Refused:
        return QStringLiteral("refused");
    case Result::Unsent:
        break;
    }
    return QStringLiteral("unsent");
}

QJsonObject AuditEntry::toJson() const
{
    QJsonObject json{{keyTime, time.toUTC().toString(Qt::ISODateWithMs)},
                     {keyCommand, command},
                     {keyId, id},
                     {keyBytes, bytes},
                     {keyResult, resultName(result)}};
    if (!reason.isEmpty())
        json.insert(keyReason, reason);
    if (width > 0)
        json.insert(keyPicture,
                    QJsonObject{{keyWidth, width}, {keyHeight, height}, {keyFaces, faces}, {keyBlurred, blurred}});
    return json;
}

AuditEntry AuditEntry::fromJson(const QJsonObject &json)
{
    AuditEntry entry;
    entry.time = QDateTime::fromString(json.value(keyTime).toString(), Qt::ISODateWithMs);
    entry.command = json.value(keyCommand).toString();
    entry.id = json.value(keyId).toVariant().toLongLong();
    entry.bytes = json.value(keyBytes).toVariant().toLongLong();
    const QString result = json.value(keyResult).toString();
    entry.result = result == resultName(Result::Sent)      ? Result::Sent
                   : result == resultName(Result::Refused) ? Result::Refused
                                                           : Result::Unsent;
    entry.reason = json.value(keyReason).toString();
    const QJsonObject picture = json.value(keyPicture).toObject();
    entry.width = picture.value(keyWidth).toInt();
    entry.height = picture.value(keyHeight).toInt();
    entry.faces = picture.value(keyFaces).toInt();
    entry.blurred = picture.value(keyBlurred).toBool();
    return entry;
}

AuditTrail::AuditTrail(const QString &path, std::uint64_t limitBytes, int keptCopies) : m_path(path.toStdString())
{
    loadRecent(path);
    m_file.open(m_path, std::ios::out | std::ios::app | std::ios::ate);
    if (!m_file.is_open())
        LOG_ERROR(QStringLiteral("Can not open audit file for write ") + path);
    else
        m_rotator = std::make_unique<LogRotator>(m_file, m_path, limitBytes, keptCopies);
}

AuditTrail::~AuditTrail() = default;

QSharedPointer<AuditTrail> AuditTrail::instance()
{
    QMutexLocker locker(&instanceLock);
    return current;
}

void AuditTrail::setInstance(const QSharedPointer<AuditTrail> &trail)
{
    QMutexLocker locker(&instanceLock);
    current = trail;
}

void AuditTrail::loadRecent(const QString &path)
{
    // The newest entries may have been rotated away from the current file just before a restart.
    QList<QByteArray> lines = lastLines(path + QStringLiteral(".1"));
    lines += lastLines(path);
    for (const QByteArray &line : qAsConst(lines)) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            m_recent.append(AuditEntry::fromJson(document.object()));
    }
    while (m_recent.size() > RecentKept)
        m_recent.removeFirst();
}

void AuditTrail::append(const AuditEntry &entry)
{
    const QByteArray line = QJsonDocument(entry.toJson()).toJson(QJsonDocument::Compact) + '\n';
    QMutexLocker locker(&m_mutex);
    m_recent.append(entry);
    if (m_recent.size() > RecentKept)
        m_recent.removeFirst();
    if (!m_file.is_open())
        return;
    m_file.write(line.constData(), line.size());
    m_file.flush();
    if (!m_file) {
        LOG_ERROR(QStringLiteral("Could not write the audit file ") + QString::fromStdString(m_path));
        m_file.clear(); // the next entry tries again
    }
    m_rotator->checkRotate();
}

QList<AuditEntry> AuditTrail::recent() const
{
    QMutexLocker locker(&m_mutex);
    return m_recent;
}

QJsonArray AuditTrail::recentJson() const
{
    const QList<AuditEntry> entries = recent();
    QJsonArray array;
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        array.append(it->toJson());
    return array;
}
