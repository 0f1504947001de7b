#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

// How the camera of the running analytics is doing, with the frame rate measured over the last seconds.
struct CameraHealth
{
    enum class State {
        Ok,
        // Open, but no new frame for a while.
        NoFrames,
        // Frames come, but the picture has not changed for a while: a stopped camera, or a still scene.
        Unchanged,
        // The device is gone, the stream refused, or no analytics run.
        Absent
    };
    static constexpr int StateCount = 4;

    State state = State::Absent;
    // Frames a second; negative when the analytics library cannot tell.
    double fps = 0;

    // For queued connections; whoever sends or receives it across threads calls it once.
    static void registerMetaType();
    static QString stateName(State state);
    // {"state": name, "fps": number rounded to a tenth, or null when unknown}
    QJsonObject toJson() const;
    bool operator==(const CameraHealth &other) const { return state == other.state && fps == other.fps; }
    bool operator!=(const CameraHealth &other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(CameraHealth)
