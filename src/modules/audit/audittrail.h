#pragma once

#include "common/logger.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

#include <fstream>
#include <memory>

// One answer that carried data off the device, or would have: what was asked, what went out and how it ended.
// Never the data itself: the record is shown on the local network.
struct AuditEntry
{
    enum class Result { Sent, Refused, Unsent };

    QDateTime time;
    QString command;
    qint64 id = 0;
    qint64 bytes = 0;
    Result result = Result::Sent;
    QString reason; // why it was refused or not sent
    // A picture's size and faces; width 0 for answers without one.
    int width = 0;
    int height = 0;
    int faces = 0;
    bool blurred = false;

    QJsonObject toJson() const;
    static AuditEntry fromJson(const QJsonObject &json);
    static QString resultName(Result result);
};

// The device's record of what it sent: one JSON line per entry appended to a file that is rotated like the log,
// and the newest entries kept in memory for the configuration form and the local API. Thread-safe.
class AuditTrail
{
    Q_DISABLE_COPY(AuditTrail)

public:
    static constexpr int RecentKept = 100;

    explicit AuditTrail(const QString &path, std::uint64_t limitBytes = Logger::RotateLimitBytes,
                        int keptCopies = Logger::RotateKeptCopies);
    ~AuditTrail();

    // The trail the local API serves; null while no client runs.
    static QSharedPointer<AuditTrail> instance();
    static void setInstance(const QSharedPointer<AuditTrail> &trail);

    void append(const AuditEntry &entry);
    // Oldest first.
    QList<AuditEntry> recent() const;
    // Newest first, as the form and the local API show them.
    QJsonArray recentJson() const;

private:
    void loadRecent(const QString &path);

    mutable QMutex m_mutex;
    std::string m_path;
    std::ofstream m_file;
    std::unique_ptr<LogRotator> m_rotator;
    QList<AuditEntry> m_recent;
};
