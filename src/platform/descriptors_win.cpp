#include "platform/descriptors.h"

// A detached start on Windows passes no handles to the new process unless standard channels are redirected,
// and the C runtime's files are not inherited by such a start: nothing to mark.
namespace Descriptors {
void setCloseOnExec(const std::string &) {}
void setCloseOnExecAboveStandard() {}
} // namespace Descriptors
