/*
 * Lists the record of sent data, one read-only line per entry, with a placeholder line when there
 * is none. setEntries rebuilds the list from a JSON array, and describe turns each entry into one
 * line of text.
 */
#include "gui/widgets/sentdatalist.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

SentDataList::SentDataList(QWidget *parent) : QListWidget(parent)
{
    setWordWrap(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setUniformItemSizes(false);
    addItem(EmptyText);
}

QString SentDataList::describe(const QJsonObject &entry, const QDateTime &now)
{
    // Parsed as ISO 8601 with milliseconds and converted to local time, then compared with now's
    // date to choose the format.
    const QDateTime time =
        QDateTime::fromString(entry.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs).toLocalTime();
    // Today's answers need no date.
    const QString when = time.date() == now.date() ? time.toString(QStringLiteral("HH:mm:ss"))
                                                   : time.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    // The id goes through a variant because JSON numbers are doubles; toLongLong gives it as a
    // whole number.
    QString text = when + QStringLiteral("  ") + entry.value(QStringLiteral("command")).toString() +
                   QStringLiteral(" #") + QString::number(entry.value(QStringLiteral("id")).toVariant().toLongLong()) +
                   QStringLiteral(": ") + entry.value(QStringLiteral("result")).toString();
    const qint64 bytes = entry.value(QStringLiteral("bytes")).toVariant().toLongLong();
    // Zero or missing bytes add nothing; otherwise the size is shown in the system locale's units.
    if (bytes > 0)
        text += QStringLiteral(", ") + QLocale::system().formattedDataSize(bytes);
    const QJsonObject picture = entry.value(QStringLiteral("picture")).toObject();
    if (!picture.isEmpty()) {
        const int faces = picture.value(QStringLiteral("faces")).toInt();
        text += QStringLiteral(", %1×%2, ")
                    .arg(picture.value(QStringLiteral("width")).toInt())
                    .arg(picture.value(QStringLiteral("height")).toInt());
        // Example: width 1280, height 720, faces 2 and blurred true add ", 1280×720, 2 faces
        // blurred"; faces -1 prints "faces unknown," instead of a count.
        text += faces < 0 ? QStringLiteral("faces unknown,")
                          : QString::number(faces) + (faces == 1 ? QStringLiteral(" face") : QStringLiteral(" faces"));
        text += picture.value(QStringLiteral("blurred")).toBool() ? QStringLiteral(" blurred")
                                                                  : QStringLiteral(" not blurred");
    }
    const QString reason = entry.value(QStringLiteral("reason")).toString();
    if (!reason.isEmpty())
        text += QStringLiteral(" (") + reason + QLatin1Char(')');
    return text;
}

void SentDataList::setEntries(const QByteArray &entries, const QDateTime &now)
{
    // Text that is not a JSON array gives an empty array, so it shows like an empty record.
    const QJsonArray array = QJsonDocument::fromJson(entries).array();
    // clear() also removes the placeholder before the entries are added.
    clear();
    for (const QJsonValue &entry : array)
        addItem(describe(entry.toObject(), now));
    if (array.isEmpty())
        addItem(EmptyText);
}
