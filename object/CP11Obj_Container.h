// Key container objects (CKO_CONTAINER). The 24-byte CKA_VALUE lists six object handles as
// host-order u32s, entry 1 first (0 = empty):
//   1 exchange public key, 2 exchange private key, 3 exchange certificate,
//   4 signature public key, 5 signature private key, 6 signature certificate.
#pragma once

#include <string>

#include "object/CP11ObjBase.h"

struct ContainerValue {
    uint32_t entries[6];
};
static_assert(sizeof(ContainerValue) == 24, "container value is six u32 handles");

class CP11Obj_Container : public CP11ObjBase {
public:
    static constexpr CK_ULONG kEntries = 6;

    explicit CP11Obj_Container(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
        m_strTypeName = "Container Object";
    }
    CK_RV InitDefaultAttrs() override;

    // Entry n (1..6); 0 for an empty entry, an entry number out of range or a value that is
    // not 24 bytes.
    CK_ULONG GetEntry(CK_ULONG n) const;
    // CKR_TEMPLATE_INCOMPLETE without a value, CKR_TEMPLATE_INCONSISTENT when it is not 24
    // bytes, CKR_ARGUMENTS_BAD for an entry number out of range.
    CK_RV SetEntry(CK_ULONG n, CK_ULONG handle);
    // First entry (1..6) holding the handle; 0 when none.
    CK_ULONG FindEntry(CK_ULONG handle) const;
    bool HasEntries() const;
    CP11ObjBase* GetEntryObject(CK_ULONG n) const;
    std::string GetName() const;
    bool GetValue(CK_BYTE* buffer, CK_ULONG* length) const;

private:
    const CP11ObjAttr* ValueAttr() const;
};
