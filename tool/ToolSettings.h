// Build settings of the token tool alone. The factory user PIN lives here, not in the module's
// configuration record: the module never needs it.
#pragma once

namespace hm {

// Factory user PIN that the forced PIN change sends as the old PIN (HM_CFG_TOOL_DEFAULT_USER_PIN).
const char* ToolDefaultUserPin();

}  // namespace hm
