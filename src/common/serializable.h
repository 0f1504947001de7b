#pragma once

#include <QDataStream>
#include <QJsonObject>
#include <QObject>

// Base of the JSON settings records. Copies carry field values only.
class Serializable : public QObject
{
    Q_OBJECT

public:
    explicit Serializable(QObject *parent = nullptr) : QObject(parent) {}
    ~Serializable() override = default;

    // Overwrites the fields whose keys are present; absent keys leave fields as they are.
    virtual void fromJson(const QJsonObject &json) = 0;
    virtual QJsonObject toJson() const = 0;
};

// The link to the user interface carries records as Qt's binary JSON of toJson().
QDataStream &operator<<(QDataStream &out, const Serializable &record);
QDataStream &operator>>(QDataStream &in, Serializable &record);

namespace BinaryJson {
QByteArray fromObject(const QJsonObject &object);
// An empty object when the bytes are not valid binary JSON.
QJsonObject toObject(const QByteArray &bytes);
} // namespace BinaryJson
