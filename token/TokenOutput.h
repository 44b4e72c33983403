// The output rule every token command shares: no length pointer, nothing is returned; no
// buffer, only the length; a buffer too small, the length is set and CKR_BUFFER_TOO_SMALL.
#pragma once

#include <cstring>

#include "runtime/pkcs11.h"

inline CK_RV HandOutAnswer(const CK_BYTE* answer, CK_ULONG answerLength, CK_BYTE* out,
                           CK_ULONG* outLength) {
    if (!outLength) return CKR_OK;
    if (!out) {
        *outLength = answerLength;
        return CKR_OK;
    }
    if (*outLength < answerLength) {
        *outLength = answerLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (answerLength) std::memcpy(out, answer, answerLength);
    *outLength = answerLength;
    return CKR_OK;
}
