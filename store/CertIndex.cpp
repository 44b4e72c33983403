/*
 * Finds the two labelled index objects among the slot's token objects by exact CKA_LABEL and edits
 * a copy of each CKA_VALUE to drop the entry naming a certificate's stored value. Rewrites hands
 * the edited values back as StoreValueRewrite records for the store's deletion. ClearReferences
 * instead writes them at once through the store, putting the old value back when the store
 * refuses. ClearTableEntry and RemoveListEntry report whether anything changed, so an index
 * without the entry is never rewritten.
 */
#include "store/CertIndex.h"

#include <cstring>

#include "object/AttrUndo.h"
#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"
#include "store/CBuddyPath.h"

namespace {

const char kLabelTable25[] = "3AEBAB25";
const char kLabelList26[] = "3AEBAB26";
// Table entry layout: in-use byte at 0, position at 4, length at 6. List header layout: position
// at 20, length at 22, and the three part sizes at 24, 26 and 28.
constexpr size_t kTableEntry = 80;
constexpr size_t kTableEntries = 10;
constexpr size_t kListHeader = 30;

// memcpy reads the two bytes in host byte order and is valid at any alignment of `at`.
uint16_t U16(const uint8_t* at) {
    uint16_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

std::vector<CK_BYTE> AttrBytes(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* a = obj->GetAttr(type);
    // A missing or empty value gives an empty vector, which both edits leave unchanged, so no
    // rewrite follows.
    if (a == nullptr || a->Value() == nullptr || a->Length() == 0) return {};
    return std::vector<CK_BYTE>(a->Value(), a->Value() + a->Length());
}

// The token object whose CKA_LABEL is exactly the label and its zero.
CP11ObjBase* FindTokenObjectLabelled(const CStoreOwner::ObjList& objs, const char* label) {
    // The compared length counts the terminating zero, so a label stored without it, or with bytes
    // after it, does not match; the first match in handle order wins.
    const size_t n = std::strlen(label) + 1;
    for (const auto& entry : objs) {
        const CP11ObjBase* o = entry.second;
        if (o == nullptr || !o->IsOnToken()) continue;
        const CP11ObjAttr* a = o->GetAttr(CKA_LABEL);
        if (a != nullptr && a->Length() == n && std::memcmp(a->Value(), label, n) == 0)
            return entry.second;
    }
    return nullptr;
}

// The index object takes its new value and its record is rewritten; a rewrite the store
// refuses leaves the value as the record has it, so no later write of the object stores it.
void Rewrite(CStoreBase* store, CP11ObjBase* index, bool isLabel25, const std::vector<CK_BYTE>& value) {
    CP11ObjAttr* attr = index->GetAttr(CKA_VALUE);
    if (attr == nullptr) return;
    AttrUndo undo(*index);
    undo.Keep(attr);
    if (attr->SetValue(value.data(), value.size()) != CKR_OK ||
        store->WriteObjectToAreaEx(index, isLabel25 ? 1 : 0) != CKR_OK) {
        undo.Restore();
    }
}

}  // namespace

bool CertIndex::ValuePosition(CP11ObjBase* cert, uint16_t* position, uint16_t* length) {
    const CBuddyPath* path = BuddyPathOf(cert);
    CK_ULONG pos = 0, len = 0;
    // The position is the block's place in the area plus the value's place inside the block.
    if (path == nullptr || !cert->GetValuePosInBlock(&pos, &len)) return false;
    *position = static_cast<uint16_t>(path->GetIndex() + pos);
    *length = static_cast<uint16_t>(len);
    return true;
}

std::vector<StoreValueRewrite> CertIndex::Rewrites(const CStoreOwner::ObjList& objs,
                                                   uint16_t position, uint16_t length) {
    std::vector<StoreValueRewrite> rewrites;
    if (CP11ObjBase* table = FindTokenObjectLabelled(objs, kLabelTable25)) {
        std::vector<CK_BYTE> value = AttrBytes(table, CKA_VALUE);
        // Here a matching entry is cleared whether or not its first byte marks it in use.
        if (ClearTableEntry(value, position, length))
            rewrites.push_back({table, true, std::move(value)});
    }
    if (CP11ObjBase* list = FindTokenObjectLabelled(objs, kLabelList26)) {
        std::vector<CK_BYTE> value = AttrBytes(list, CKA_VALUE);
        if (RemoveListEntry(value, position, length))
            rewrites.push_back({list, false, std::move(value)});
    }
    return rewrites;
}

void CertIndex::ClearReferences(CStoreOwner* owner, CStoreBase* store, CK_ULONG position,
                                CK_ULONG length) {
    // The entries hold 16-bit fields: a value placed beyond them is named by none.
    if (position > 0xFFFF || length > 0xFFFF) return;
    const auto pos = static_cast<uint16_t>(position);
    const auto len = static_cast<uint16_t>(length);
    const CStoreOwner::ObjList& objs = owner->GetObjList();
    if (CP11ObjBase* table = FindTokenObjectLabelled(objs, kLabelTable25)) {
        std::vector<CK_BYTE> value = AttrBytes(table, CKA_VALUE);
        if (ClearTableEntry(value, pos, len, true)) Rewrite(store, table, true, value);
    }
    if (CP11ObjBase* list = FindTokenObjectLabelled(objs, kLabelList26)) {
        std::vector<CK_BYTE> value = AttrBytes(list, CKA_VALUE);
        // Each index is rewritten on its own, so a refused table rewrite does not stop the list
        // rewrite.
        if (RemoveListEntry(value, pos, len)) Rewrite(store, list, false, value);
    }
}

bool CertIndex::ClearTableEntry(std::vector<uint8_t>& table, uint16_t position, uint16_t length,
                                bool inUseOnly) {
    for (size_t i = 0; i < kTableEntries; ++i) {
        const size_t at = i * kTableEntry;
        // A trailing partial entry is ignored: a 250-byte value is read as three entries, and its
        // last 10 bytes are never looked at.
        if (at + kTableEntry > table.size()) break;
        if (inUseOnly && table[at] == 0) continue;
        if (U16(&table[at + 4]) == position && U16(&table[at + 6]) == length) {
            std::memset(&table[at], 0, kTableEntry);
            return true;
        }
    }
    return false;
}

bool CertIndex::RemoveListEntry(std::vector<uint8_t>& list, uint16_t position, uint16_t length) {
    size_t at = 0;
    while (at + kListHeader <= list.size()) {
        const uint8_t* header = &list[at];
        // Example: part sizes 100, 50 and 20 give an entry of 30+170=200 bytes, and the next
        // header is read 200 bytes further on.
        const size_t size =
            kListHeader + size_t{U16(header + 24)} + U16(header + 26) + U16(header + 28);
        // Comparing with the bytes left, rather than computing at+size, cannot overflow; a
        // truncated entry ends the walk with nothing removed.
        if (size > list.size() - at) return false;
        if (U16(header + 20) == position && U16(header + 22) == length) {
            list.erase(list.begin() + static_cast<long>(at),
                       list.begin() + static_cast<long>(at + size));
            return true;
        }
        at += size;
    }
    return false;
}
