// The agent's messages: one line "jw_BHM_monitord[pid]: text" on standard error each. Tests
// can take the lines instead.
#pragma once

#include <functional>
#include <string>

namespace hm {

void AgentLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines go to `sink` instead of standard error while it is set (an empty function restores).
void SetAgentLogSink(std::function<void(const std::string&)> sink);

}  // namespace hm
