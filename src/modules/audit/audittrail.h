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
    // Sent smaller than the camera took it.
    bool scaled = false;

    // A picture left the device with this answer.
    bool hasPicture() const { return width > 0; }
    QJsonObject toJson() const;
    static AuditEntry fromJson(const QJsonObject &json);
    static QString resultName(Result result);
};

// The device's record of what it sent: one JSON line per entry appended to a file that is rotated like the log,
// and the newest entries kept in memory for the configuration form and the local API. The lines of pictures go to
// a file of their own that is kept by age, so that cheap answers never push them out. Thread-safe.
class AuditTrail
{
    Q_DISABLE_COPY(AuditTrail)

public:
    static constexpr int RecentKept = 100;
    static constexpr int PictureKeptDays = 90;

    explicit AuditTrail(const QString &path, std::uint64_t limitBytes = Logger::RotateLimitBytes,
                        int keptCopies = Logger::RotateKeptCopies, int pictureKeptDays = PictureKeptDays);
    ~AuditTrail();

    // The trail the local API serves; null while no client runs.
    static QSharedPointer<AuditTrail> instance();
    static void setInstance(const QSharedPointer<AuditTrail> &trail);

    // Where the lines of pictures are kept, beside the trail at `path`.
    static QString picturesPath(const QString &path);

    // False when the entry's line could not be written, or for a screenshot's line, could not be put on the disk.
    bool append(const AuditEntry &entry);
    // Oldest first.
    QList<AuditEntry> recent() const;
    // Newest first, as the form and the local API show them.
    QJsonArray recentJson() const;

private:
    void loadRecent(const QString &path);
    bool writeLine(std::ofstream &file, const std::string &path, const QByteArray &line, bool sync);
    // Drops the picture lines older than the kept days; reads the file only when one may be due.
    void prunePictures(const QDateTime &now);

    mutable QMutex m_mutex;
    std::string m_path;
    std::ofstream m_file;
    std::unique_ptr<LogRotator> m_rotator;
    std::string m_picturesPath;
    std::ofstream m_pictures;
    int m_pictureKeptDays = PictureKeptDays;
    // The oldest picture line on disk; invalid when there is none or it is not known yet.
    QDateTime m_oldestPicture;
    bool m_picturesRead = false;
    QList<AuditEntry> m_recent;
};
