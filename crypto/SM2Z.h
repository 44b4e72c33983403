// Z of the SM2 signature standard: SM3 over ENTL, the user id, the curve and the public key.
#pragma once

#include "runtime/pkcs11.h"

// publicKey: a 65-byte uncompressed point (04 || x || y). *zLen is set to 32; a null z asks for
// the length alone. CKR_ARGUMENTS_BAD for a null zLen, a short key or a user id over 0x1FFF
// bytes (or null with a length).
CK_RV ComputeSM2Z(const CK_BYTE* publicKey, CK_ULONG publicKeyLen, const CK_BYTE* userId,
                  CK_ULONG userIdLen, CK_BYTE* z, CK_ULONG* zLen);
