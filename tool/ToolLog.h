// The tool's messages: one line on standard error, "HollowmereTool[pid]: text". They never
// go to the module's log, and never carry a PIN.
#pragma once

namespace hm {

void ToolLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hm
