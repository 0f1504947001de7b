#pragma once

#include <QMetaType>
#include <QSize>

#include <vector>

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

Q_DECLARE_METATYPE(PersonInfo)
Q_DECLARE_METATYPE(std::vector<PersonInfo>)
