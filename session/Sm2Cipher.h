// SM2 encryption and decryption with a key of the slot, done by the token.
#pragma once

#include "runtime/pkcs11.h"
#include "session/CipherDirection.h"

class CSlot;

// What SM2 encryption adds to the plaintext: the point C1 and the hash C3.
constexpr CK_ULONG kSm2Overhead = 96;

// Encryption takes the public key of that handle, decryption the private one.
// slot: the session's own slot, null when it is gone (CKR_SESSION_HANDLE_INVALID).
CK_RV Sm2WithKey(CipherDirection way, CSlot* slot, CK_OBJECT_HANDLE key, const CK_BYTE* data,
                 CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
