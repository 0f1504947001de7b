/*
 * Gives each camera health state its short text name and turns a health reading into a JSON object
 * for reporting.
 */
#include "common/camerahealth.h"

#include <QJsonValue>

#include <cmath>

void CameraHealth::registerMetaType() { qRegisterMetaType<CameraHealth>("CameraHealth"); }

QString CameraHealth::stateName(State state)
{
    switch (state) {
    case State::Ok:
        return QStringLiteral("ok");
    case State::NoFrames:
        return QStringLiteral("no-frames");
    case State::Unchanged:
        return QStringLiteral("unchanged");
    case State::Absent:
        // Absent leaves the switch so that the return after it covers Absent as well as any value
        // outside the enum.
        break;
    }
    return QStringLiteral("absent");
}

QJsonObject CameraHealth::toJson() const
{
    // The frame rate is rounded to one decimal: 24.96 becomes round(249.6) / 10 = 25.0. A negative
    // rate is sent as JSON null.
    return {{QStringLiteral("state"), stateName(state)},
            {QStringLiteral("fps"), fps < 0 ? QJsonValue() : QJsonValue(std::round(fps * 10) / 10)}};
}
