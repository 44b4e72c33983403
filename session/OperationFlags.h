// The operation bits of one session and its context-specific login mark. The per-operation
// states share them: each checks the others' bits when it starts and clears its own when it
// ends.
//
// Ending rule: a length query (null output) answered with CKR_OK and CKR_BUFFER_TOO_SMALL keep
// an operation; every other result of a single-part or final call ends it, and every failed
// update ends it.
#pragma once

#include "runtime/pkcs11.h"

struct OperationFlags {
    enum : CK_ULONG {
        FIND = 1,
        DIGEST = 2,
        ENCRYPT = 4,
        DECRYPT = 8,
        SIGN = 16,
        VERIFY = 32,
        DATA = 64,
    };

    CK_ULONG bits = 0;
    CK_BYTE contextLogin = 0;

    void Clear(CK_ULONG bit) { bits &= ~bit; }
};

// Whether a call's result keeps its operation (see the ending rule above).
inline bool KeepsOperation(CK_RV rv, bool lengthQuery) {
    return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && lengthQuery);
}
