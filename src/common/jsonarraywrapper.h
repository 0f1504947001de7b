/*
 * Wraps a JSON array in a QObject-derived value, so it can be declared as a meta type and written
 * to or read from a QDataStream.
 */
#pragma once

#include <QDataStream>
#include <QJsonArray>
#include <QMetaType>
#include <QObject>

// The list of camera modes offered to the configuration form.
class JsonArrayWrapper : public QObject
{
    Q_OBJECT

public:
    JsonArrayWrapper() = default;
    explicit JsonArrayWrapper(const QJsonArray &array) : array(array) {}
    // QObject cannot be copied, so each copy gets a fresh, parentless base and only the array is
    // carried over.
    JsonArrayWrapper(const JsonArrayWrapper &other) : QObject(), array(other.array) {}
    JsonArrayWrapper &operator=(const JsonArrayWrapper &other);
    bool operator==(const JsonArrayWrapper &other) const { return array == other.array; }

    QJsonArray array;
};

QDataStream &operator<<(QDataStream &out, const JsonArrayWrapper &wrapper);
QDataStream &operator>>(QDataStream &in, JsonArrayWrapper &wrapper);

Q_DECLARE_METATYPE(JsonArrayWrapper)
