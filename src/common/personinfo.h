#pragma once

#include <QMetaType>
#include <QSize>
#include <QString>
#include <QVector>

#include <vector>

class QDataStream;

// One person in front of the camera, as the analytics reports it. Lists travel between threads as
// std::vector<PersonInfo> together with the frame size (QSize) they were measured in.
struct PersonInfo
{
    int id = 0;
    int duration = 0;
    int age = 0;
    int gender = 0;
    int emotion = 0;
    bool attentive = false;
    float size = 0.0f; // fraction of the frame's smaller side
    float x = 0.0f;    // fraction of the frame width
    float y = 0.0f;    // fraction of the frame height
};

// The words our local API and the preview use for the library's codes.
namespace PersonCodes {
QString ageName(int age);
QString genderName(int gender);
QString emotionName(int emotion);
} // namespace PersonCodes

// The remote-object link carries persons as a QVector (Qt streams that, not std::vector).
QDataStream &operator<<(QDataStream &out, const PersonInfo &person);
QDataStream &operator>>(QDataStream &in, PersonInfo &person);

Q_DECLARE_METATYPE(PersonInfo)
Q_DECLARE_METATYPE(std::vector<PersonInfo>)
