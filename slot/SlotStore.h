// What a slot needs of its token store. The real store is wrapped by an adapter; tests put a
// fake in through CSlot's store factory. Calls are made under the slot lock.
#pragma once

#include <memory>

#include "runtime/pkcs11.h"

class CStoreBase;
class CP11ObjBase;

class SlotStore {
public:
    virtual ~SlotStore() = default;

    // The store as objects and sessions see it.
    virtual CStoreBase* Base() = 0;

    virtual CK_RV RefreshPublicArea() = 0;
    virtual CK_RV CheckStore() = 0;
    virtual CK_RV SyncObjects() = 0;
    // Idle time-out in milliseconds, 0: none.
    virtual CK_ULONG GetTimeout() = 0;
    virtual void OnLogoff() = 0;
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info) = 0;
    virtual CK_RV SetLoginInfo(CK_FLAGS flags) = 0;
    // true: public area, false: private area.
    virtual CK_RV AttachArea(bool publicArea) = 0;
    // Frees the shared segments (only the process that handled a removal calls it).
    virtual void ClearSegments() = 0;
    virtual void DetachStore() = 0;
    virtual CK_RV OpenPrivateSegment() = 0;
    virtual CK_RV WriteObjectToArea(CP11ObjBase* obj) = 0;
    virtual CK_RV AssignObjectHandle(CP11ObjBase* obj) = 0;
    virtual CK_RV CreateObject(CP11ObjBase* obj) = 0;
    virtual CK_RV CreateLabelledDataObject(CP11ObjBase* obj) = 0;
    virtual CK_RV WriteNewObject(CK_OBJECT_HANDLE handle) = 0;
    virtual CK_RV DeleteObject(CP11ObjBase* obj) = 0;
};
