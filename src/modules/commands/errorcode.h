#pragma once

#include <QMetaType>

namespace ErrorCode {
// Codes carried in the "Code" field of an error message. The underlying type is fixed so that codes
// the server invents later pass through unchanged.
enum Code : int {
    CommandFailed = 2,
    DeviceDoesNotExist = 201,
    DeviceHasBeenRemoved = 202,
    DeviceHasBeenUnlinked = 203,
    DeviceDoesNotPaid = 204,
    DeviceNotAuthorized = 205,
};
} // namespace ErrorCode

Q_DECLARE_METATYPE(ErrorCode::Code)
