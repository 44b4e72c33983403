// Sends one control command to a running virtual token through its control socket.
#pragma once

#include <string>

namespace vtoken {

// line: "<location|-> <command> [args]". Returns false when the server cannot be reached;
// reply then holds the reason.
bool SendControl(const std::string& busDir, const std::string& line, std::string* reply);

}  // namespace vtoken
