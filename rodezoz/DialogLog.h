// The dialog library's log: one line per message on standard error (standard output belongs
// to the host program). Never fails and leaves errno as it was.
#pragma once

namespace rodezoz {

void DialogLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rodezoz
