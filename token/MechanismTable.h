// The mechanisms the display token offers, loaded into the token's mechanism map when the
// token object is built.
#pragma once

#include <cstddef>

#include "runtime/pkcs11.h"

struct MechanismTableRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

extern const MechanismTableRow kMechanismTable[];
extern const size_t kMechanismTableSize;
