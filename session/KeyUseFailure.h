// What a use of a token key answers when the token's part failed.
#pragma once

#include "runtime/pkcs11.h"

// The token's result where it tells the caller something: a key slot that no longer holds the
// key (the key is gone), an exchange that broke (the token may have acted on the command; the
// caller decides whether to ask again), or a token lock that could not be had (nothing was
// sent). Any other failure answers the step's own code.
inline CK_RV KeyUseFailure(CK_RV tokenResult, CK_RV otherwise) {
    return tokenResult == CKR_KEY_HANDLE_INVALID || tokenResult == CKR_DEVICE_ERROR ||
                   tokenResult == CKR_CANT_LOCK
               ? tokenResult
               : otherwise;
}
