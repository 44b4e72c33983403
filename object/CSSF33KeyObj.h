// SSF33 secret key (16 bytes); the cipher runs on the token. Its values are a row of the
// CTokenCipherKeyObj table.
#pragma once

#include "object/CTokenCipherKeyObj.h"

class CSSF33KeyObj : public CTokenCipherKeyObj {
public:
    explicit CSSF33KeyObj(CK_SLOT_ID slotId)
        : CTokenCipherKeyObj(slotId, TokenCipherKind::SSF33) {}
};
