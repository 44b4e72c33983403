// The record writers and the flush as the store's callers see them; RecordWriter and
// StoreFlush do the work.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "object/CP11ObjBase.h"
#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"

using namespace StoreLayout;

namespace {
bool ReplacingOf(const CP11ObjBase* obj, RecordWriter::Replacing* out) {
    const CBuddyPath* path = BuddyPathOf(obj);
    if (path == nullptr) return false;
    *out = {obj->GetStoredId(), path->IsPublicArea(), static_cast<uint32_t>(path->GetIndex())};
    return true;
}
}  // namespace

CK_RV CBuddyStore::WriteObjectRecord(bool isPublic, const CK_BYTE* block, CK_ULONG length,
                                     CK_ULONG* offsetOut, const CP11ObjBase* replaced) {
    RecordWriter::Replacing r{};
    const CK_RV rv = m_writer.Place(isPublic, block, length, SIZE_MAX, false, offsetOut,
                                    ReplacingOf(replaced, &r) ? &r : nullptr);
    if (rv == CKR_OK && replaced != nullptr) PassAgainIfBlocksKept(isPublic);
    return rv;
}

CK_RV CBuddyStore::WriteLabelledRecord(bool isLabel25, const CK_BYTE* block, CK_ULONG length,
                                       CK_ULONG* offsetOut, const CP11ObjBase* replaced) {
    RecordWriter::Replacing r{};
    const CK_RV rv = m_writer.Place(true, block, length, isLabel25 ? kLabel25Entry : kLabel26Entry,
                                    true, offsetOut, ReplacingOf(replaced, &r) ? &r : nullptr);
    if (rv == CKR_OK && replaced != nullptr) PassAgainIfBlocksKept(true);
    return rv;
}

CK_RV CBuddyStore::RemoveObjectRecord(const CP11ObjBase* obj) {
    const CBuddyPath* path = BuddyPathOf(obj);
    if (path == nullptr) return CKR_GENERAL_ERROR;
    // Its block changed under this process: what lies at its place now is another's.
    if (m_check.ChangedUnder(obj->GetObjId())) return CKR_OBJECT_HANDLE_INVALID;
    const CK_RV rv = m_writer.Remove(path->IsPublicArea(), path->GetIndex(), obj->GetStoredId());
    if (rv == CKR_OK) PassAgainIfBlocksKept(path->IsPublicArea());
    return rv;
}

namespace {
// The same object's record apart from CKA_PRIVATE: the same bytes but for that attribute's value,
// found at the same place of both blocks. Two such blocks are one object written into both areas.
bool SameRecordBesidesPrivacy(const SecureBytes& a, const SecureBytes& b) {
    if (a.size() != b.size() || a.empty()) return false;
    CK_ATTRIBUTE pa{}, pb{};
    const bool inA = FindAttrInBlock(a.data(), a.size(), CKA_PRIVATE, &pa);
    const bool inB = FindAttrInBlock(b.data(), b.size(), CKA_PRIVATE, &pb);
    if (inA != inB) return false;
    if (!inA || pa.pValue == nullptr || pb.pValue == nullptr) return a == b;
    const size_t at = static_cast<const CK_BYTE*>(pa.pValue) - a.data();
    const size_t end = at + pa.ulValueLen;
    return static_cast<const CK_BYTE*>(pb.pValue) - b.data() == static_cast<ptrdiff_t>(at) &&
           pb.ulValueLen == pa.ulValueLen && std::memcmp(a.data(), b.data(), at) == 0 &&
           std::memcmp(a.data() + end, b.data() + end, a.size() - end) == 0;
}
}  // namespace

CK_RV CBuddyStore::RemoveCopiesOf(const SecureBytes& record, CK_ULONG storedId) {
    for (const bool isPublic : {true, false}) {
        if (!isPublic && !PrivateBlocksInView()) continue;  // their bytes are not known here
        std::vector<uint32_t> offsets;
        for (const auto& b : GetBlockCache(isPublic))
            if (SameRecordBesidesPrivacy(b.second, record)) offsets.push_back(b.first);
        for (const uint32_t offset : offsets) {
            const CK_RV rv = m_writer.Remove(isPublic, offset, storedId);
            if (rv != CKR_OK) return rv;
            HM_LOG_INFO("store: a %s copy at %u of a destroyed object removed with it",
                        isPublic ? "public" : "private", static_cast<unsigned>(offset));
        }
        if (!offsets.empty()) PassAgainIfBlocksKept(isPublic);
    }
    return CKR_OK;
}

// Every other process passes an area again once this process wrote it; this one has its own
// objects listed already, but a block it keeps for its id may load now (the object holding the
// id went, in either area, or moved to the other one).
void CBuddyStore::PassAgainIfBlocksKept(bool isPublic) {
    if (StoreLoader::HoldsBlocksOf(m_reportedBlocks, true) ||
        StoreLoader::HoldsBlocksOf(m_reportedBlocks, false))
        m_mirror.SetReloadDue(isPublic, true);
}

CK_RV CBuddyStore::FlushToToken(CK_ULONG) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    return m_flush.ToToken(m_pToken, IsAttached() ? &m_infoRecord : nullptr);
}
