#pragma once

#include <QDateTime>
#include <QListWidget>

// The device's record of what it sent off, newest first, as the client's audit trail keeps it: one line an answer
// with its time, command, result, size and, for a picture, its faces and whether they were blurred.
class SentDataList : public QListWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(SentDataList)

public:
    static inline const QString EmptyText = QStringLiteral("Nothing has been sent yet");

    explicit SentDataList(QWidget *parent = nullptr);

    // `entries` is the audit's JSON array, newest first; `now` decides which entries show their date.
    void setEntries(const QByteArray &entries, const QDateTime &now = QDateTime::currentDateTime());
    static QString describe(const QJsonObject &entry, const QDateTime &now);
};
