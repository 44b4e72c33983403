// The wrap and unwrap template checks, the template look-up of the unwrap body and a byte
// buffer that wipes itself (it holds key values).
#pragma once

#include <string.h>

#include <vector>

#include "runtime/pkcs11.h"

class CSlot;
class CP11ObjBase;

struct WipedBytes {
    std::vector<CK_BYTE> bytes;
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() {
        if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    }
};

// CKR_OK when the owner's CKA_WRAP_TEMPLATE (wrap) or CKA_UNWRAP_TEMPLATE (unwrap) is absent,
// empty, or matched by the key; CKR_GENERAL_ERROR for a malformed template.
CK_RV MatchAttributeTemplate(const CP11ObjBase* templateOwner, const CP11ObjBase* key, bool wrap);
CK_RV CheckWrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey);
CK_RV CheckUnwrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hUnwrappingKey, CK_OBJECT_HANDLE hKey);
// The first entry of that type: CKR_OK with *found, else CKR_TEMPLATE_INCOMPLETE.
CK_RV FindAttributeInTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                              const CK_ATTRIBUTE** found);
