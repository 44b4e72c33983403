// SCB2 secret key (32 bytes, or 16 bytes taken with 16 zero bytes); the cipher runs on the
// token. Its values are a row of the CTokenCipherKeyObj table.
#pragma once

#include "object/CTokenCipherKeyObj.h"

class CSCB2KeyObj : public CTokenCipherKeyObj {
public:
    explicit CSCB2KeyObj(CK_SLOT_ID slotId)
        : CTokenCipherKeyObj(slotId, TokenCipherKind::SCB2) {}
};
