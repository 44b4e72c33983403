/*
 * Returns the build-time factory user PIN macro as a string.
 */
#include "tool/ToolSettings.h"

namespace hm {

const char* ToolDefaultUserPin() { return HM_CFG_TOOL_DEFAULT_USER_PIN; }

}  // namespace hm
