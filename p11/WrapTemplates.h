// The wrap and unwrap template checks and the template look-up of the unwrap body.
#pragma once

#include "runtime/pkcs11.h"

class CSlot;
class CP11ObjBase;

// CKR_OK when the owner's CKA_WRAP_TEMPLATE (wrap) or CKA_UNWRAP_TEMPLATE (unwrap) is absent,
// empty, or matched by the key; CKR_GENERAL_ERROR for a malformed template.
CK_RV MatchAttributeTemplate(const CP11ObjBase* templateOwner, const CP11ObjBase* key, bool wrap);
CK_RV CheckWrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey);
CK_RV CheckUnwrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hUnwrappingKey, CK_OBJECT_HANDLE hKey);
// The first entry of that type: CKR_OK with *found, else CKR_TEMPLATE_INCOMPLETE.
CK_RV FindAttributeInTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                              const CK_ATTRIBUTE** found);
