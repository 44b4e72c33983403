// Which cipher mechanisms each encryption and decryption call accepts, and how it pads.
#pragma once

#include "runtime/pkcs11.h"

enum class CipherPadding { None, Pkcs1, Block, Sm2, Invalid };

// Single-part Encrypt and Decrypt (SM2 goes to the token).
CipherPadding SinglePartPadding(CK_MECHANISM_TYPE mechanism);
// Multi-part steps: the RSA and SM2 mechanisms have no final step.
CipherPadding MultiPartPadding(CK_MECHANISM_TYPE mechanism);
// Mechanisms whose CBC form takes an 8-byte IV from the parameter.
bool NeedsDesIv(CK_MECHANISM_TYPE mechanism);
