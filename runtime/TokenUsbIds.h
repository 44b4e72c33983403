// The USB vendor and product id of the display token: the one place they are written. The
// module looks for them, the virtual token answers with them.
#pragma once

#include <cstdint>

constexpr uint16_t kTokenUsbVendorId = 0x1209;
constexpr uint16_t kTokenUsbProductId = 0x0713;
