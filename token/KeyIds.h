// Key slots of the display token: key index i (0-7) is key id 0x02 + i.
#pragma once

#include "runtime/pkcs11.h"

constexpr CK_BYTE kKeyIdTable[8] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
constexpr CK_BYTE kKeyIdCount = sizeof kKeyIdTable;
// A key object without a key on the token.
constexpr CK_BYTE kNoKeyIndex = 0xFF;
