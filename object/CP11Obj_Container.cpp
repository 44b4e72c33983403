/*
 * Container objects hold in CKA_VALUE a fixed-size ContainerValue whose leading 32-bit entries,
 * numbered 1 to kEntries, record stored ids of member token objects, with 0 meaning empty. Every
 * reader goes through ValueAttr, which accepts only exactly sizeof(ContainerValue) bytes, so any
 * other size reads as no entries. Members are matched by stored id, so a handle tagged in its
 * upper 32 bits still finds its entry.
 */
#include "object/CP11Obj_Container.h"

#include <cstring>

#include "object/CSlotContext.h"
#include "runtime/pkcs11_vendor.h"

CK_RV CP11Obj_Container::InitDefaultAttrs() {
    static const DefaultAttr kDefaults[] = {
        {CKA_CLASS, DefaultAttr::ULong, CKO_CONTAINER}, {CKA_TOKEN, DefaultAttr::Bool, CK_TRUE},
        {CKA_PRIVATE, DefaultAttr::Bool, CK_FALSE},     {CKA_VALUE, DefaultAttr::Empty, 0},
        {CKA_CONTAINER_NAME, DefaultAttr::Empty, 0},
    };
    return AddDefaultAttrs(kDefaults);
}

const CP11ObjAttr* CP11Obj_Container::ValueAttr() const {
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    return value != nullptr && value->Length() == sizeof(ContainerValue) ? value : nullptr;
}

CK_ULONG CP11Obj_Container::GetEntry(CK_ULONG n) const {
    const CP11ObjAttr* value = ValueAttr();
    // n is 1-based: entry 1 sits at byte 0 and entry 2 at byte 4. An n of 0 or past kEntries reads
    // as empty.
    if (value == nullptr || n < 1 || n > kEntries) return 0;
    uint32_t v;
    std::memcpy(&v, value->Value() + 4 * (n - 1), 4);
    return v;
}

CK_RV CP11Obj_Container::SetEntry(CK_ULONG n, CK_ULONG handle) {
    CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (value->Length() != sizeof(ContainerValue)) return CKR_TEMPLATE_INCONSISTENT;
    if (n < 1 || n > kEntries) return CKR_ARGUMENTS_BAD;
    ContainerValue cv;
    std::memcpy(&cv, value->Value(), sizeof(cv));
    // Only the low 32 bits, the stored id, are kept; handle (1<<32)|7 stores 7.
    cv.entries[n - 1] = uint32_t(handle);
    // Rewriting the value through the attribute keeps its buffer; the store writes the
    // container afterwards, so the modified mark is left as it was.
    const bool wasModified = IsModified();
    const CK_RV rv = value->SetValue(&cv, sizeof(cv));
    if (!wasModified) ClearModified();
    return rv;
}

CK_ULONG CP11Obj_Container::FindEntry(CK_ULONG handle) const {
    if (ValueAttr() == nullptr) return 0;
    for (CK_ULONG n = 1; n <= kEntries; ++n) {
        if (GetEntry(n) == StoredIdOf(handle)) return n;
    }
    return 0;
}

bool CP11Obj_Container::HasEntries() const {
    if (ValueAttr() == nullptr) return false;
    for (CK_ULONG n = 1; n <= kEntries; ++n) {
        if (GetEntry(n) != 0) return true;
    }
    return false;
}

CP11ObjBase* CP11Obj_Container::GetEntryObject(CK_ULONG n) const {
    const CK_ULONG id = GetEntry(n);
    if (id == 0) return nullptr;
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return nullptr;
    // The entry holds the member's stored id; its handle may carry more.
    CP11ObjBase* found = nullptr;
    slot->ForEachObject([&](CP11ObjBase* obj) {
        // The first token object with that stored id wins; session objects are skipped.
        if (obj->IsOnToken() && obj->GetStoredId() == id) found = obj;
        return found == nullptr;
    });
    return found;
}

std::string CP11Obj_Container::GetName() const {
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    // A name of one byte or none reads as empty. The text ends at its first zero byte within the
    // length, so "ABC\0" of length 4 gives "ABC".
    if (name == nullptr || name->Length() <= 1) return std::string();
    const char* text = reinterpret_cast<const char*>(name->Value());
    return std::string(text, strnlen(text, name->Length()));
}

bool CP11Obj_Container::GetValue(CK_BYTE* buffer, CK_ULONG* length) const {
    const CP11ObjAttr* value = ValueAttr();
    if (value == nullptr || buffer == nullptr || length == nullptr) return false;
    // The caller's buffer must hold sizeof(ContainerValue) bytes. *length is only written, never
    // read as a capacity.
    std::memcpy(buffer, value->Value(), sizeof(ContainerValue));
    *length = sizeof(ContainerValue);
    return true;
}
