// Common base of every key object: a cipher key schedule built per mechanism and a block size.
#pragma once

#include "object/CP11ObjBase.h"

class CKeyObject : public CP11ObjBase {
public:
    explicit CKeyObject(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}

    // Prepares the key for an operation with the mechanism.
    virtual CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) = 0;
    virtual CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) = 0;

protected:
    // Key material never changes after creation.
    bool IsFixedAttr(CK_ATTRIBUTE_TYPE type) const override {
        return type == CKA_VALUE || CP11ObjBase::IsFixedAttr(type);
    }
};
