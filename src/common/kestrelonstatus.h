/*
 * Declares the status codes the program reports, and a status value holding code, error flag,
 * text, description and priority. It also declares a list of statuses with lookup helpers. Stream
 * operators and meta-type declarations let both pass through QDataStream and queued signals.
 */
#pragma once

#include <QDataStream>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace KestrelonStatus {

// Codes travel as qint32 numbers in the stream, so changing these values changes what a peer
// reads.
enum Code {
    NoConnection = 0,
    UnknownError = 1,
    Connecting = 2,
    DeviceFrozen = 3,
    DeviceRemoved = 4,
    DeviceUnlinked = 5,
    DeviceNotPaid = 6,
    DeviceNotExists = 7,
    InstallingUpdates = 8,
    DownloadingUpdates = 9,
    CameraProblem = 10,
    CameraOk = 11,
    SessionOk = 12,
    NotAuthorized = 13,
    AuthorizationError = 14,
    AnalyticsSwitchedOff = 15,
    LibraryNotLoaded = 16,
    AnalyticsStarting = 17,
    AnalyticsStarted = 18,
    ConnectionOk = 19,
    Restarting = 20,
    TransportLibraryError = 21,
};

// A value type; QObject only to carry meta-type information.
class Status : public QObject
{
    Q_OBJECT

public:
    Status() = default;
    Status(qint32 code, qint32 isError, const QString &text, qint32 priority, const QString &description = {});
    Status(const Status &other);
    Status &operator=(const Status &other);
    bool operator==(const Status &other) const;
    bool operator!=(const Status &other) const { return !(*this == other); }

    qint32 code = NoConnection;
    // The error flag is an integer. top() counts only a value of 1 as an error.
    qint32 isError = 0;
    QString text;
    QString description;
    // A higher value makes the status more important in top().
    qint32 priority = 0;
};

class StatusList : public QObject
{
    Q_OBJECT

public:
    StatusList() = default;
    StatusList(const QList<Status> &statuses); // NOLINT: implicit on purpose, the machine hands plain lists
    StatusList(const StatusList &other);
    StatusList &operator=(const StatusList &other);
    bool operator==(const StatusList &other) const { return list == other.list; }

    // The most important status: highest priority; among equal priorities the last error.
    Status top() const;
    bool contains(qint32 code) const;
    void setDescription(qint32 code, const QString &text);

    QList<Status> list;
};

Status makeStatus(qint32 code, qint32 priority);

QDataStream &operator<<(QDataStream &out, const Status &status);
QDataStream &operator>>(QDataStream &in, Status &status);
QDataStream &operator<<(QDataStream &out, const StatusList &statuses);
QDataStream &operator>>(QDataStream &in, StatusList &statuses);

} // namespace KestrelonStatus

Q_DECLARE_METATYPE(KestrelonStatus::Status)
Q_DECLARE_METATYPE(KestrelonStatus::StatusList)
