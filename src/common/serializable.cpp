#include "common/serializable.h"

#include <QJsonDocument>

namespace BinaryJson {

// Binary JSON is deprecated in Qt 5.15, but the link format is built on it.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

QByteArray fromObject(const QJsonObject &object) { return QJsonDocument(object).toBinaryData(); }

QJsonObject toObject(const QByteArray &bytes)
{
    return QJsonDocument::fromBinaryData(bytes, QJsonDocument::Validate).object();
}

QT_WARNING_POP

} // namespace BinaryJson

QDataStream &operator<<(QDataStream &out, const Serializable &record)
{
    return out << BinaryJson::fromObject(record.toJson());
}

QDataStream &operator>>(QDataStream &in, Serializable &record)
{
    QByteArray bytes;
    in >> bytes;
    record.fromJson(BinaryJson::toObject(bytes));
    return in;
}
