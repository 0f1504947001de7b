#pragma once

#include <string>

// What a program started from this process inherits of its open files.
namespace Descriptors {
// Every descriptor of this process that is open on the file at `path` is closed in started programs.
void setCloseOnExec(const std::string &path);

// Every descriptor above the standard three is closed in started programs.
void setCloseOnExecAboveStandard();

// What was written to the file at `path` (through any descriptor) is on the disk when this returns true.
bool syncFile(const std::string &path);
} // namespace Descriptors
