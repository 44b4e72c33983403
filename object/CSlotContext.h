// What an object needs of its slot: the token, the store, the login state, the slot's other
// objects and the key-index allocation. The slot folder sits above the objects, so the objects
// declare this narrow view and the slot implements it.
#pragma once

#include <functional>

#include "runtime/pkcs11.h"

class CTokenBase;
class CObjectStore;
class CP11ObjBase;
class CP11Obj_Container;

class CSlotContext {
public:
    // Called for each object of the slot; returns false to stop the walk.
    using ObjectVisitor = std::function<bool(CP11ObjBase* obj)>;

    CSlotContext() = default;
    CSlotContext(const CSlotContext&) = delete;
    CSlotContext& operator=(const CSlotContext&) = delete;
    virtual ~CSlotContext() = default;

    virtual CK_SLOT_ID GetSlotId() const = 0;
    // The slot's token and store, or null while no token is present.
    virtual CTokenBase* GetToken() const = 0;
    virtual CObjectStore* GetObjectStore() const = 0;
    virtual bool IsUserLoggedIn() const = 0;

    // The object under the handle, or null.
    virtual CP11ObjBase* GetObject(CK_OBJECT_HANDLE handle) const = 0;
    // Visits the slot's objects in handle order.
    virtual void ForEachObject(const ObjectVisitor& visit) const = 0;
    // The container whose value lists the object id, or null.
    virtual CP11Obj_Container* GetContainer(CK_ULONG objId) const = 0;

    // Key index of a token RSA/SM2 key object whose CKA_MODULUS equals the bytes;
    // CKR_KEY_HANDLE_INVALID when there is none.
    virtual CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length,
                                       CK_BYTE* keyIndex) const = 0;
    virtual CK_RV GetFreeRSAKeyIndex(CK_BYTE* keyIndex) const = 0;
    virtual CK_RV GetFreeSM2KeyIndex(CK_BYTE* keyIndex) const = 0;
};
