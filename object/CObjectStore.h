// The part of a token store that objects call. The store folder sits above the objects, so the
// objects declare what they need here and the store implements it.
#pragma once

#include "runtime/pkcs11.h"

class CP11ObjBase;

class CObjectStore {
public:
    CObjectStore() = default;
    CObjectStore(const CObjectStore&) = delete;
    CObjectStore& operator=(const CObjectStore&) = delete;
    virtual ~CObjectStore() = default;

    // Gives a token object without an id a free id in the area of its privacy.
    virtual CK_RV AssignObjectHandle(CP11ObjBase* obj) = 0;
    // Writes the store's areas back to the token files; 0 on success.
    virtual CK_RV FlushToToken(CK_ULONG flags) = 0;
    // Writes an RSA public key into a token key index.
    virtual CK_RV WritePublicKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLength,
                                 const CK_BYTE* exponent, CK_ULONG exponentLength) = 0;
    // The token holds other objects than the mirror says (a key slot holds another key than
    // its object's): the mirror is read again from the token, and the objects follow at the
    // next sync of each process that shares it.
    virtual void FollowToken() {}
    // Before a key slot's key is given up after a failed write: whether a key block the token
    // lists may still name the slot (a write that could be neither taken back nor settled leaves
    // its block listed). Anything other than CKR_OK: not known, and the key stays.
    virtual CK_RV KeySlotNamedOnToken(CK_BYTE /*keyIndex*/, bool* named) {
        *named = false;
        return CKR_OK;
    }
};
