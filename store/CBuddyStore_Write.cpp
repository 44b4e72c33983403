// Placing and removing records in the mirrors, and writing pending changes to the token.
#include <cstring>
#include <vector>

#include "runtime/MessageLogger.h"
#include "store/CBuddyStore.h"
#include "store/SegmentPairLock.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

namespace {
size_t DirOffset(bool isPublic) { return isPublic ? kPublicDirOffset : kPrivateDirOffset; }
size_t DirCount(bool isPublic) { return isPublic ? kPublicEntries : kPrivateEntries; }
DirEntry ReadEntry(const uint8_t* info, bool isPublic, size_t i) {
    DirEntry e;
    memcpy(&e, info + DirOffset(isPublic) + i * sizeof(e), sizeof(e));
    return e;
}
void PutEntry(uint8_t* info, bool isPublic, size_t i, DirEntry e) {
    memcpy(info + DirOffset(isPublic) + i * sizeof(e), &e, sizeof(e));
}
}  // namespace

CK_RV CBuddyStore::WriteObjectRecord(bool isPublic, const CK_BYTE* block, CK_ULONG length,
                                     CK_ULONG* offsetOut) {
    return PlaceRecord(isPublic, block, length, SIZE_MAX, false, offsetOut);
}

CK_RV CBuddyStore::WriteLabelledRecord(bool isLabel25, const CK_BYTE* block, CK_ULONG length,
                                       CK_ULONG* offsetOut) {
    return PlaceRecord(true, block, length, isLabel25 ? kLabel25Entry : kLabel26Entry, true,
                       offsetOut);
}

CK_RV CBuddyStore::PlaceRecord(bool isPublic, const CK_BYTE* block, CK_ULONG length,
                               size_t entry, bool labelled, CK_ULONG* offsetOut) {
    if (block == nullptr || offsetOut == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    if (length > kMaxAreaSize) return CKR_DEVICE_MEMORY;
    const int index = isPublic ? 1 : 2;
    CShareMemory& seg = m_mirror.Seg(index);
    SegmentPairLock lock(seg, m_mirror.Seg(0));
    CK_RV rv = lock.Take();
    if (rv == CKR_OK) rv = CheckInfoCurrent(index);
    if (rv != CKR_OK) return rv;
    StoreArea& a = AreaOf(isPublic);
    if (!a.loaded) return CKR_DEVICE_ERROR;  // never write into an area not read from the token
    if (length > a.freeBytes) return CKR_DEVICE_MEMORY;
    uint16_t areaSize = static_cast<uint16_t>(isPublic ? m_infoRecord.publicSize
                                                       : m_infoRecord.privateSize);
    uint16_t len = static_cast<uint16_t>(length);
    uint16_t offset = 0;
    if (!Extents::FirstFit(a.used, areaSize, len, &offset) || offset + length > seg.GetSize())
        return CKR_DEVICE_MEMORY;
    uint8_t* info = m_mirror.Seg(0).GetData();
    if (labelled) {
        if (ReadEntry(info, true, entry).length != 0) return CKR_DEVICE_MEMORY;
    } else {
        size_t count = isPublic ? kGeneralPublicEntries : kPrivateEntries;
        entry = SIZE_MAX;
        for (size_t i = 0; i < count && entry == SIZE_MAX; ++i) {
            DirEntry e = ReadEntry(info, isPublic, i);
            if (e.offset == 0 && e.length == 0) entry = i;
        }
        if (entry == SIZE_MAX) return CKR_DEVICE_MEMORY;
    }
    // Bytes first, then the entry, then the counters: a process killed in between leaves no
    // entry pointing at bytes that are not there.
    memcpy(seg.GetData() + offset, block, length);
    PutEntry(info, isPublic, entry, DirEntry{offset, len});
    m_mirror.NoteCounter(index, seg.IncChangeCount());
    m_mirror.MarkAhead();
    m_mirror.NoteCounter(0, m_mirror.Seg(0).IncChangeCount());
    a.NotePlaced(offset, block, len, areaSize);
    *offsetOut = offset;
    FillTokenInfo(false);
    return CKR_OK;
}

CK_RV CBuddyStore::RemoveObjectRecord(bool isPublic, CK_ULONG offset) {
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    const int index = isPublic ? 1 : 2;
    CShareMemory& seg = m_mirror.Seg(index);
    SegmentPairLock lock(seg, m_mirror.Seg(0));
    if (!lock.BothOpen()) return CKR_DEVICE_ERROR;
    if (offset > kMaxAreaSize) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = lock.Take();
    if (rv == CKR_OK) rv = CheckInfoCurrent(index);
    if (rv != CKR_OK) return rv;
    StoreArea& a = AreaOf(isPublic);
    uint16_t off = static_cast<uint16_t>(offset);
    uint8_t* info = m_mirror.Seg(0).GetData();
    size_t entry = SIZE_MAX;
    for (size_t i = 0; i < DirCount(isPublic) && entry == SIZE_MAX; ++i) {
        DirEntry e = ReadEntry(info, isPublic, i);
        if (e.offset == off && e.length != 0) entry = i;
    }
    if (entry == SIZE_MAX || a.used.count(off) == 0) return CKR_OBJECT_HANDLE_INVALID;
    DirEntry e = ReadEntry(info, isPublic, entry);
    PutEntry(info, isPublic, entry, DirEntry{0, 0});
    m_mirror.NoteCounter(index, seg.IncChangeCount());
    m_mirror.MarkAhead();
    m_mirror.NoteCounter(0, m_mirror.Seg(0).IncChangeCount());
    uint16_t areaSize = static_cast<uint16_t>(isPublic ? m_infoRecord.publicSize
                                                       : m_infoRecord.privateSize);
    a.NoteRemoved(off, e.length, areaSize);
    FillTokenInfo(false);
    return CKR_OK;
}

// Ranges are dropped only once written: a failed write keeps it and the later ones pending.
CK_RV CBuddyStore::FlushArea(bool isPublic) {
    StoreArea& a = AreaOf(isPublic);
    if (a.dirty.empty()) return CKR_OK;
    CShareMemory& seg = m_mirror.SegOf(isPublic);
    if (!seg.IsOpen()) return CKR_DEVICE_ERROR;
    if (seg.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&seg);
    if (seg.GetChangeCount() == 0) {
        // The mirror of this area was dropped: its zeroes must never reach the token.
        HM_LOG_WARN("store: pending %s ranges dropped with the mirror",
                    isPublic ? "public" : "private");
        a.dirty.clear();
        return CKR_OK;
    }
    uint16_t fid = m_pToken->GetStoreFileID(isPublic ? 1 : 2);
    CK_RV rv = m_pToken->cmdSelectFile(fid);
    if (rv != CKR_OK) return rv;
    Extents::Coalesce(a.dirty);
    while (!a.dirty.empty()) {
        auto range = a.dirty.begin();
        if (uint64_t{range->first} + range->second > seg.GetSize()) {
            a.dirty.erase(range);  // cannot come from this store's writers
            continue;
        }
        rv = m_pToken->cmdWriteBinary(fid, range->first, seg.GetData() + range->first,
                                      range->second);
        if (rv != CKR_OK) return rv;
        a.dirty.erase(range);
    }
    return CKR_OK;
}

// Sends bytes of the information file from its mirror, under the mirror's lock. The record's
// last byte is the mirror's own mark, which the token never gets.
CK_RV CBuddyStore::WriteInfoBytes(size_t offset, size_t size) {
    CShareMemory& s0 = m_mirror.Seg(0);
    if (!s0.IsOpen()) return CKR_DEVICE_ERROR;
    if (s0.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&s0);
    if (!InfoMirrorValid()) {
        m_mirror.SetStale(true);
        return CKR_DEVICE_REMOVED;
    }
    const uint16_t fid = m_pToken->GetStoreFileID(0);
    CK_RV rv = m_pToken->cmdSelectFile(fid);
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> bytes(s0.GetData() + offset, s0.GetData() + offset + size);
    if (offset <= kAheadMark && kAheadMark < offset + size) bytes[kAheadMark - offset] = 0;
    return m_pToken->cmdWriteBinary(fid, offset, bytes.data(), size);
}

// The record part of the information file (label, flags, time-out).
CK_RV CBuddyStore::FlushRecord() {
    if (!m_infoDirty) return CKR_OK;
    const CK_RV rv = WriteInfoBytes(0, kRecordSize);
    if (rv != CKR_OK) return rv;
    m_infoDirty = false;
    return CKR_OK;
}

// A directory goes to the token only after every range of its area is there.
CK_RV CBuddyStore::FlushDirectory(bool isPublic) {
    StoreArea& a = AreaOf(isPublic);
    if (!a.dirDirty || !a.dirty.empty()) return CKR_OK;
    const CK_RV rv =
        WriteInfoBytes(DirOffset(isPublic), isPublic ? kPublicDirSize : kPrivateDirSize);
    if (rv != CKR_OK) return rv;
    a.dirDirty = false;
    a.dirGained = false;
    return CKR_OK;
}

bool CBuddyStore::HasPending() const {
    return m_infoDirty || m_pub.dirDirty || m_prv.dirDirty || !m_pub.dirty.empty() ||
           !m_prv.dirty.empty();
}

CK_RV CBuddyStore::FlushToToken(CK_ULONG) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    // Containers (public) name keys (private). A writer killed between the two directories
    // must leave no container naming a key the token does not list: a private directory that
    // gained entries goes first (the new key before the container that names it), one that
    // only lost entries goes last (the container lets go of the key first).
    const bool privateFirst = !m_prv.dirDirty || m_prv.dirGained;
    CK_RV rv = FlushRecord();
    for (bool isPublic : {!privateFirst, privateFirst}) {
        if (rv == CKR_OK) rv = FlushArea(isPublic);
        if (rv == CKR_OK) rv = FlushDirectory(isPublic);
    }
    if (rv == CKR_OK && m_mirror.Seg(0).IsOpen() && m_mirror.Seg(0).Lock() == 0) {
        ShareMemoryLockHolder hold(&m_mirror.Seg(0));
        if (InfoMirrorValid() && !HasPending()) m_mirror.Seg(0).GetData()[kAheadMark] = 0;
    }
    return rv;
}
