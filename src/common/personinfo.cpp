#include "common/personinfo.h"

#include <QDataStream>

QString PersonCodes::ageName(int age)
{
    switch (age) {
    case 0:
        return QStringLiteral("kid");
    case 1:
        return QStringLiteral("young");
    case 2:
        return QStringLiteral("adult");
    case 3:
        return QStringLiteral("senior");
    default:
        return QStringLiteral("undefined");
    }
}

QString PersonCodes::genderName(int gender)
{
    switch (gender) {
    case 0:
        return QStringLiteral("female");
    case 1:
        return QStringLiteral("male");
    default:
        return QStringLiteral("undefined");
    }
}

QString PersonCodes::emotionName(int emotion)
{
    switch (emotion) {
    case 1:
        return QStringLiteral("happy");
    case 2:
        return QStringLiteral("angry");
    case 3:
        return QStringLiteral("surprise");
    default:
        return QStringLiteral("neutral");
    }
}

QDataStream &operator<<(QDataStream &out, const PersonInfo &person)
{
    return out << qint32(person.id) << qint32(person.duration) << qint32(person.age) << qint32(person.gender)
               << qint32(person.emotion) << person.attentive << person.size << person.x << person.y;
}

QDataStream &operator>>(QDataStream &in, PersonInfo &person)
{
    qint32 id = 0, duration = 0, age = 0, gender = 0, emotion = 0;
    in >> id >> duration >> age >> gender >> emotion >> person.attentive >> person.size >> person.x >> person.y;
    person.id = id;
    person.duration = duration;
    person.age = age;
    person.gender = gender;
    person.emotion = emotion;
    return in;
}
