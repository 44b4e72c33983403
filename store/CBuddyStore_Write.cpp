// The record writers and the flush as the store's callers see them; RecordWriter and
// StoreFlush do the work.
#include <cstdint>

#include "store/CBuddyStore.h"

using namespace StoreLayout;

CK_RV CBuddyStore::WriteObjectRecord(bool isPublic, const CK_BYTE* block, CK_ULONG length,
                                     CK_ULONG* offsetOut) {
    return m_writer.Place(isPublic, block, length, SIZE_MAX, false, offsetOut);
}

CK_RV CBuddyStore::WriteLabelledRecord(bool isLabel25, const CK_BYTE* block, CK_ULONG length,
                                       CK_ULONG* offsetOut) {
    return m_writer.Place(true, block, length, isLabel25 ? kLabel25Entry : kLabel26Entry, true,
                          offsetOut);
}

CK_RV CBuddyStore::RemoveObjectRecord(bool isPublic, CK_ULONG offset) {
    return m_writer.Remove(isPublic, offset);
}

CK_RV CBuddyStore::FlushToToken(CK_ULONG) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    return m_flush.ToToken(m_pToken, IsAttached() ? &m_infoRecord : nullptr);
}
