// The output-length protocol of the cipher, digest and sign calls.
#pragma once

#include "runtime/pkcs11.h"

// A null output asks for the length; a short one gets it with CKR_BUFFER_TOO_SMALL. True when
// the call is answered (*rv set); false: go on and write.
inline bool AnswerLength(CK_ULONG needed, CK_BYTE* out, CK_ULONG* outLen, CK_RV* rv) {
    if (out == nullptr) {
        *outLen = needed;
        *rv = CKR_OK;
        return true;
    }
    if (*outLen < needed) {
        *outLen = needed;
        *rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}
