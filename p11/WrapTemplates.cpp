/*
 * Checks a key against the wrap or unwrap template that its wrapping key stores as encoded
 * attribute records, and finds attributes in caller templates. The slot-level checks turn handles
 * into objects and hand them to MatchAttributeTemplate.
 */
#include "p11/WrapTemplates.h"

#include "object/AttrArray.h"
#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"
#include "slot/CSlot.h"

CK_RV MatchAttributeTemplate(const CP11ObjBase* templateOwner, const CP11ObjBase* key, bool wrap) {
    if (templateOwner == nullptr || key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CP11ObjAttr* tmplAttr = templateOwner->GetAttr(wrap ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE);
    // An absent or empty template puts no condition on the key.
    if (tmplAttr == nullptr || tmplAttr->Length() == 0) return CKR_OK;
    // The object holds its own copy of the records; they are read from those bytes only.
    std::vector<attrarray::Entry> records;
    if (!attrarray::Decode(tmplAttr->Value(), tmplAttr->Length(), &records)) {
        // Records that do not decode give CKR_GENERAL_ERROR, not a mismatch.
        return CKR_GENERAL_ERROR;
    }
    for (const attrarray::Entry& record : records) {
        CP11ObjAttr* have = key->GetAttr(record.type);
        // Each record needs the same type on the key with equal length and bytes; attributes the
        // template does not name are free.
        if (have == nullptr || have->Length() != record.length) return CKR_OBJECT_HANDLE_INVALID;
        if (record.length != 0 && memcmp(have->Value(), record.value, record.length) != 0) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
    }
    return CKR_OK;
}

static CK_RV CheckTemplateOf(CSlot* slot, CK_OBJECT_HANDLE owner, CK_OBJECT_HANDLE key, bool wrap) {
    if (slot == nullptr) return CKR_GENERAL_ERROR;
    CP11ObjBase* ownerObj = slot->GetObject(owner);
    CP11ObjBase* keyObj = slot->GetObject(key);
    if (ownerObj == nullptr || keyObj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return MatchAttributeTemplate(ownerObj, keyObj, wrap);
}

CK_RV CheckWrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey) {
    return CheckTemplateOf(slot, hWrappingKey, hKey, true);
}

CK_RV CheckUnwrappingTemplate(CSlot* slot, CK_OBJECT_HANDLE hUnwrappingKey, CK_OBJECT_HANDLE hKey) {
    return CheckTemplateOf(slot, hUnwrappingKey, hKey, false);
}

CK_RV FindAttributeInTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                              const CK_ATTRIBUTE** found) {
    // A null template finds nothing; with duplicates the first entry wins.
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
        if (tmpl[i].type == type) {
            *found = &tmpl[i];
            return CKR_OK;
        }
    }
    // An absent type is reported as CKR_TEMPLATE_INCOMPLETE, and *found is left unchanged.
    return CKR_TEMPLATE_INCOMPLETE;
}
