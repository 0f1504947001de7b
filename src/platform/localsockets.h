#pragma once

#include <QString>

namespace Platform {
// The folder that holds this user's local sockets, created when missing; empty where local server names
// are private by themselves (named pipes). Never a folder another user can enter or has prepared.
QString privateSocketFolder();
} // namespace Platform
