#include "platform/descriptors.h"

#include <windows.h>

// A detached start on Windows passes no handles to the new process unless standard channels are redirected,
// and the C runtime's files are not inherited by such a start: nothing to mark.
namespace Descriptors {
void setCloseOnExec(const std::string &) {}
void setCloseOnExecAboveStandard() {}

bool syncFile(const std::string &path)
{
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool synced = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return synced;
}
} // namespace Descriptors
