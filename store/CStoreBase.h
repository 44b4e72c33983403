// The abstract object store of a token, as far as objects call it.
#pragma once

#include "runtime/pkcs11.h"

class CP11ObjBase;

class CStoreBase {
public:
    CStoreBase() = default;
    CStoreBase(const CStoreBase&) = delete;
    CStoreBase& operator=(const CStoreBase&) = delete;
    virtual ~CStoreBase() = default;

    // Gives a token object without an id a free id in the area of its privacy.
    virtual CK_RV AssignObjectHandle(CP11ObjBase* obj) = 0;
    // Writes the store's areas back to the token files; 0 on success.
    virtual CK_RV FlushToToken(CK_ULONG flags) = 0;
    // Writes an RSA public key into a token key index.
    virtual CK_RV WritePublicKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLength,
                                 const CK_BYTE* exponent, CK_ULONG exponentLength) = 0;
};
