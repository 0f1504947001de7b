/*
 * Implements status values and lists, the lookup that turns a code into its fixed text and error
 * flag, and the QDataStream format both travel in. top() chooses the one status to show from a
 * list. A list streams as a qint32 count followed by the five fields of each status, in a fixed
 * order that the reader follows.
 */
#include "common/kestrelonstatus.h"

#include "common/constants.h"

#include <QHash>

#include <algorithm>

namespace KestrelonStatus {

Status::Status(qint32 code, qint32 isError, const QString &text, qint32 priority, const QString &description)
    : code(code), isError(isError), text(text), description(description), priority(priority)
{}

// A copy gets a fresh QObject base and carries only the five fields.
Status::Status(const Status &other)
    : QObject(),
      code(other.code),
      isError(other.isError),
      text(other.text),
      description(other.description),
      priority(other.priority)
{}

Status &Status::operator=(const Status &other)
{
    code = other.code;
    isError = other.isError;
    text = other.text;
    description = other.description;
    priority = other.priority;
    return *this;
}

bool Status::operator==(const Status &other) const
{
    return code == other.code && isError == other.isError && text == other.text && description == other.description &&
           priority == other.priority;
}

StatusList::StatusList(const QList<Status> &statuses) : QObject(), list(statuses) {}

StatusList::StatusList(const StatusList &other) : QObject(), list(other.list) {}

StatusList &StatusList::operator=(const StatusList &other)
{
    list = other.list;
    return *this;
}

Status StatusList::top() const
{
    // An empty list reports NoConnection with priority 0.
    if (list.isEmpty())
        return makeStatus(NoConnection, 0);
    const Status *best = &list.first();
    for (const Status &status : list) {
        // The highest priority wins. Among equal priorities, a later error replaces the current
        // choice, while a non-error never does. Example: [A p2 not error, B p2 error] gives B, and
        // [A p2 not error, B p2 not error] gives A.
        if (status.priority > best->priority || (status.priority == best->priority && status.isError == 1))
            best = &status;
    }
    return *best;
}

bool StatusList::contains(qint32 code) const
{
    return std::any_of(list.cbegin(), list.cend(), [code](const Status &status) { return status.code == code; });
}

// Only the first status with this code gets the text. A code not in the list changes nothing.
void StatusList::setDescription(qint32 code, const QString &text)
{
    for (Status &status : list) {
        if (status.code == code) {
            status.description = text;
            return;
        }
    }
}

Status makeStatus(qint32 code, qint32 priority)
{
    struct Entry
    {
        QString text;
        qint32 isError;
    };
    // The table is built on the first call and reused afterwards.
    static const QHash<qint32, Entry> table{
        {NoConnection, {QStringLiteral("No connection"), 1}},
        {Connecting, {QStringLiteral("Connecting"), 0}},
        {DeviceFrozen, {QStringLiteral("Device is frozen"), 1}},
        {DeviceRemoved, {QStringLiteral("Device has been removed"), 1}},
        {DeviceUnlinked, {QStringLiteral("Device has been unlinked"), 1}},
        {DeviceNotPaid, {QStringLiteral("Device is not paid"), 1}},
        {DeviceNotExists, {QStringLiteral("Device does not exist"), 1}},
        {InstallingUpdates, {QStringLiteral("Installing updates"), 0}},
        {DownloadingUpdates, {QStringLiteral("Downloading updates"), 0}},
        {CameraProblem, {QStringLiteral("Camera problem"), 1}},
        {CameraOk, {QStringLiteral("OK"), 0}},
        {SessionOk, {QStringLiteral("OK"), 0}},
        {NotAuthorized, {QStringLiteral("No authorized yet"), 1}},
        {AuthorizationError, {QStringLiteral("Authorization error"), 1}},
        {AnalyticsSwitchedOff, {QStringLiteral("Analytics is switched off"), 1}},
        {LibraryNotLoaded, {QStringLiteral("Analytics library is not loaded"), 1}},
        {AnalyticsStarting, {QStringLiteral("Analytics is starting"), 0}},
        {AnalyticsStarted, {QStringLiteral("Analytics is started"), 0}},
        {ConnectionOk, {QStringLiteral("OK"), 0}},
        {Restarting, {QStringLiteral("Restarting application..."), 0}},
        {TransportLibraryError,
         {QStringLiteral("Transport library error. Try to reinstall ") + Constants::applicationName, 1}},
    };
    const auto it = table.constFind(code);
    // A code missing from the table gets "Unknown error", the error flag and priority 0, whatever
    // priority was asked for. UnknownError itself is not in the table, so it takes this path too.
    if (it == table.constEnd())
        return Status(code, 1, QStringLiteral("Unknown error"), 0);
    return Status(code, it->isError, it->text, priority);
}

QDataStream &operator<<(QDataStream &out, const Status &status)
{
    // Priority travels before the description: the peer reads them in this order.
    return out << status.code << status.isError << status.text << status.priority << status.description;
}

QDataStream &operator>>(QDataStream &in, Status &status)
{
    return in >> status.code >> status.isError >> status.text >> status.priority >> status.description;
}

QDataStream &operator<<(QDataStream &out, const StatusList &statuses)
{
    // The count goes out as qint32 on every platform, matching what the reader expects.
    out << static_cast<qint32>(statuses.list.size());
    for (const Status &status : statuses.list)
        out << status;
    return out;
}

QDataStream &operator>>(QDataStream &in, StatusList &statuses)
{
    // If the count cannot be read or is negative, the loop does not run and the list ends up
    // empty.
    qint32 count = 0;
    in >> count;
    statuses.list.clear();
    for (qint32 i = 0; i < count; ++i) {
        Status status;
        in >> status;
        // A short stream ends the list; a half-read status is not shown to the user.
        if (in.status() != QDataStream::Ok)
            break;
        statuses.list.append(status);
    }
    return in;
}

} // namespace KestrelonStatus
