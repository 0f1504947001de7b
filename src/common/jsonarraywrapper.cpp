/*
 * Copies and streams the wrapped JSON array. The array travels through QDataStream as a binary
 * JSON object that holds it under one key.
 */
#include "common/jsonarraywrapper.h"

#include "common/serializable.h"

namespace {
const QString keyArray = QStringLiteral("array");
}

JsonArrayWrapper &JsonArrayWrapper::operator=(const JsonArrayWrapper &other)
{
    // Only the array is copied. The QObject side, such as parent and object name, stays as it was.
    array = other.array;
    return *this;
}

QDataStream &operator<<(QDataStream &out, const JsonArrayWrapper &wrapper)
{
    return out << BinaryJson::fromObject(QJsonObject{{keyArray, wrapper.array}});
}

QDataStream &operator>>(QDataStream &in, JsonArrayWrapper &wrapper)
{
    QByteArray bytes;
    in >> bytes;
    // A missing key or unreadable bytes give an empty array, not an error.
    wrapper.array = BinaryJson::toObject(bytes).value(keyArray).toArray();
    return in;
}
