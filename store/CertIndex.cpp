#include "store/CertIndex.h"

#include <cstring>
#include <vector>

#include "object/CP11ObjBase.h"
#include "store/CStoreBase.h"
#include "store/CStoreOwner.h"

namespace {
uint16_t GetU16(const CK_BYTE* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// The token object whose CKA_LABEL is exactly the 9 bytes of the label and its zero.
CP11ObjBase* FindLabelled(CStoreOwner* owner, const char* label) {
    for (auto& e : owner->GetObjList()) {
        CP11ObjBase* o = e.second;
        const CP11ObjAttr* a = o->GetAttr(CKA_LABEL);
        if (o->IsOnToken() && a != nullptr && a->Length() == 9 && memcmp(a->Value(), label, 9) == 0)
            return o;
    }
    return nullptr;
}
}  // namespace

// Clears the references to a certificate value in "3AEBAB25" (10 records of 80 bytes, zeroed
// whole) and "3AEBAB26" (variable records, cut out). Walks stop at the end of the value.
void CertIndex::ClearReferences(CStoreOwner* owner, CStoreBase* store, CK_ULONG position,
                                CK_ULONG length) {
    if (CP11ObjBase* o25 = FindLabelled(owner, "3AEBAB25")) {
        const CP11ObjAttr* v = o25->GetAttr(CKA_VALUE);
        if (v != nullptr && v->Length() > 0) {
            std::vector<CK_BYTE> value(v->Value(), v->Value() + v->Length());
            for (size_t r = 0; r + 80 <= value.size() && r < 800; r += 80) {
                CK_BYTE* rec = value.data() + r;
                if (rec[0] != 0 && GetU16(rec + 4) == position && GetU16(rec + 6) == length) {
                    memset(rec, 0, 80);
                    if (o25->SetAttr(CKA_VALUE, value.data(), value.size()) == CKR_OK)
                        store->WriteObjectToAreaEx(o25, 1);
                    break;
                }
            }
        }
    }
    if (CP11ObjBase* o26 = FindLabelled(owner, "3AEBAB26")) {
        const CP11ObjAttr* v = o26->GetAttr(CKA_VALUE);
        if (v == nullptr || v->Length() == 0) return;
        std::vector<CK_BYTE> value(v->Value(), v->Value() + v->Length());
        size_t at = 0;
        while (at + 30 <= value.size()) {
            const CK_BYTE* h = value.data() + at;
            size_t size = 30 + size_t{GetU16(h + 24)} + GetU16(h + 26) + GetU16(h + 28);
            if (at + size > value.size()) break;
            if (GetU16(h + 20) == position && GetU16(h + 22) == length) {
                value.erase(value.begin() + at, value.begin() + at + size);
                if (o26->SetAttr(CKA_VALUE, value.data(), value.size()) == CKR_OK)
                    store->WriteObjectToAreaEx(o26, 0);
                return;
            }
            at += size;
        }
    }
}
