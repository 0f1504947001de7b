/*
 * Writes each audit entry as one compact JSON line. Entries with picture details go to a separate
 * pictures file whose lines are dropped after a number of days; all other entries go to a rotated
 * main file. The newest RecentKept entries stay in memory for display. The constructor prunes old
 * picture lines, reloads recent entries from the previous rotated copy, the current file and the
 * pictures file, and then opens both files for appending. append() and recent() share m_mutex, and
 * the process-wide instance is set and read under its own lock.
 */
#include "modules/audit/audittrail.h"

#include "platform/descriptors.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSaveFile>

#include <algorithm>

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
const QString keyScaled = QStringLiteral("scaled");

// Only the tail of a big file is read: the newest lines are all that is kept.
constexpr qint64 TailBytes = 256 * 1024;

const QString ImageCommand = QStringLiteral("Image");

// Guards `current`, the trail shared through instance() and setInstance().
QMutex instanceLock;
QSharedPointer<AuditTrail> current;

QList<QByteArray> lastLines(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty list. The last element is empty when the file
    // ends with a newline, and loadRecent() drops it because it is not a JSON object.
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
    // An unknown result falls through to "unsent", the same name fromJson() uses for an unknown
    // string.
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
    // The time goes out in UTC with milliseconds. The reason is left out when empty, and scaled is
    // written only when true.
    QJsonObject json{{keyTime, time.toUTC().toString(Qt::ISODateWithMs)},
                     {keyCommand, command},
                     {keyId, id},
                     {keyBytes, bytes},
                     {keyResult, resultName(result)}};
    if (!reason.isEmpty())
        json.insert(keyReason, reason);
    if (hasPicture()) {
        QJsonObject picture{{keyWidth, width}, {keyHeight, height}, {keyFaces, faces}, {keyBlurred, blurred}};
        if (scaled)
            picture.insert(keyScaled, true);
        json.insert(keyPicture, picture);
    }
    return json;
}

AuditEntry AuditEntry::fromJson(const QJsonObject &json)
{
    AuditEntry entry;
    // Missing fields read as zero, empty or false. An unreadable time gives an invalid QDateTime,
    // which prunePictures() treats as old.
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
    entry.scaled = picture.value(keyScaled).toBool();
    return entry;
}

AuditTrail::AuditTrail(const QString &path, std::uint64_t limitBytes, int keptCopies, int pictureKeptDays)
    : m_path(path.toStdString()), m_picturesPath(picturesPath(path).toStdString()), m_pictureKeptDays(pictureKeptDays)
{
    // The files are read (pruned and loaded) before the append streams open them. If the main file
    // cannot be opened, no rotator is made and append() fails for entries without a picture.
    prunePictures(QDateTime::currentDateTimeUtc());
    loadRecent(path);
    m_file.open(m_path, std::ios::out | std::ios::app | std::ios::ate);
    if (!m_file.is_open())
        LOG_ERROR(QStringLiteral("Can not open audit file for write ") + path);
    else
        m_rotator = std::make_unique<LogRotator>(m_file, m_path, limitBytes, keptCopies);
    m_pictures.open(m_picturesPath, std::ios::out | std::ios::app);
    if (!m_pictures.is_open())
        LOG_ERROR(QStringLiteral("Can not open audit file for write ") + picturesPath(path));
}

QString AuditTrail::picturesPath(const QString &path)
{
    const QFileInfo info(path);
    // Example: /data/audit.log gives /data/audit-pictures.log.
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("-pictures.") + info.suffix();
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
    // The lines are gathered in file order: rotated copy, current file, pictures file. The stable
    // sort by time then interleaves them and keeps file order among equal times.
    lines += lastLines(path);
    lines += lastLines(picturesPath(path));
    for (const QByteArray &line : qAsConst(lines)) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            m_recent.append(AuditEntry::fromJson(document.object()));
    }
    std::stable_sort(m_recent.begin(), m_recent.end(),
                     [](const AuditEntry &a, const AuditEntry &b) { return a.time < b.time; });
    // Only the newest RecentKept entries remain; the oldest are dropped from the front.
    while (m_recent.size() > RecentKept)
        m_recent.removeFirst();
}

void AuditTrail::prunePictures(const QDateTime &now)
{
    const QDateTime cutoff = now.addDays(-m_pictureKeptDays);
    // Rereads the file only on the first call, or once the oldest known picture line has passed
    // the cutoff; otherwise nothing can be due. Example with 30 kept days: a file whose oldest
    // line is 10 days old is left alone for another 20 days.
    if (m_picturesRead && !(m_oldestPicture.isValid() && m_oldestPicture < cutoff))
        return;
    m_picturesRead = true;
    // Reset so that the scan finds the oldest line that stays. If the file cannot be opened, it
    // stays invalid and later calls return early.
    m_oldestPicture = QDateTime();
    QFile file(QString::fromStdString(m_picturesPath));
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray kept;
    bool dropped = false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QDateTime time = AuditEntry::fromJson(QJsonDocument::fromJson(line).object()).time;
        // A line without a readable time counts as old and is dropped.
        if (!time.isValid() || time < cutoff) {
            dropped = true;
            continue;
        }
        kept += line + '\n';
        if (!m_oldestPicture.isValid() || time < m_oldestPicture)
            m_oldestPicture = time;
    }
    file.close();
    if (!dropped)
        return;
    // The append stream is closed during the rewrite so that nothing goes to the old file while
    // QSaveFile replaces it. It is reopened afterwards only if it was open before.
    const bool reopen = m_pictures.is_open();
    m_pictures.close();
    QSaveFile rewritten(file.fileName());
    if (!rewritten.open(QIODevice::WriteOnly) || rewritten.write(kept) != kept.size() || !rewritten.commit())
        LOG_ERROR(QStringLiteral("Could not drop old lines from the audit file ") + file.fileName());
    if (reopen)
        m_pictures.open(m_picturesPath, std::ios::out | std::ios::app);
}

bool AuditTrail::writeLine(std::ofstream &file, const std::string &path, const QByteArray &line, bool sync)
{
    // Writing to a stream that is not open reports failure. With `sync`, the line is also put on
    // the disk through Descriptors::syncFile.
    if (!file.is_open())
        return false;
    file.write(line.constData(), line.size());
    file.flush();
    if (!file) {
        LOG_ERROR(QStringLiteral("Could not write the audit file ") + QString::fromStdString(path));
        file.clear(); // the next entry tries again
        return false;
    }
    if (sync && !Descriptors::syncFile(path)) {
        LOG_ERROR(QStringLiteral("Could not put the audit file on the disk ") + QString::fromStdString(path));
        return false;
    }
    return true;
}

bool AuditTrail::append(const AuditEntry &entry)
{
    // Built before the lock is taken.
    const QByteArray line = QJsonDocument(entry.toJson()).toJson(QJsonDocument::Compact) + '\n';
    // A screenshot's line is on the disk before the picture leaves.
    const bool sync = entry.command == ImageCommand;
    QMutexLocker locker(&m_mutex);
    bool written = false;
    // Picture entries go to the pictures file after a prune check. All other entries go to the
    // main file, which the rotator checks after each write.
    if (entry.hasPicture()) {
        prunePictures(QDateTime::currentDateTimeUtc());
        written = writeLine(m_pictures, m_picturesPath, line, sync);
        // Tracks the oldest picture line so that prunePictures() knows when a rescan is due.
        if (written && (!m_oldestPicture.isValid() || entry.time < m_oldestPicture))
            m_oldestPicture = entry.time;
    } else {
        written = writeLine(m_file, m_path, line, sync);
        if (m_rotator)
            m_rotator->checkRotate();
    }
    // What is shown is what the file holds.
    if (!written)
        return false;
    // Appended in call order, not sorted by time.
    m_recent.append(entry);
    if (m_recent.size() > RecentKept)
        m_recent.removeFirst();
    return true;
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
    // Newest first: walks the list from its end.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        array.append(it->toJson());
    return array;
}
