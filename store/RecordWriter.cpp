#include "store/RecordWriter.h"

#include <cstdint>
#include <cstring>

#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "store/SegmentPairLock.h"
#include "store/StoreArea.h"
#include "store/StoreMirror.h"

using namespace StoreLayout;

namespace {
void PutEntry(uint8_t* info, bool isPublic, size_t i, DirEntry e) {
    memcpy(info + DirOffset(isPublic) + i * sizeof(e), &e, sizeof(e));
}
}  // namespace

// The first offset of the area that a record replacing `r` must end before: the lowest block of
// its id other than its own, else the area's end; 0 for a record that moves to the private area
// while a public block carries its id (the public area loads first: that block would take the
// id, and every process would list it in place of the object).
uint16_t RecordWriter::PlaceLimit(bool isPublic, const Replacing* r, uint16_t areaSize) {
    uint16_t limit = areaSize;
    if (r == nullptr) return limit;
    auto otherOfId = [r](bool area, const BlockCache::value_type& b) {
        CK_ULONG id = 0;
        return !(r->isPublic == area && b.first == r->offset) &&
               GetObjIdFromBlock(b.second.data(), b.second.size(), &id) && id == (r->id & 0xFFFF);
    };
    if (r->isPublic && !isPublic)
        for (const auto& b : m_pub.blocks)
            if (otherOfId(true, b)) return 0;
    for (const auto& b : AreaOf(isPublic).blocks) {
        if (b.first >= limit) break;
        if (otherOfId(isPublic, b)) limit = static_cast<uint16_t>(b.first);
    }
    return limit;
}

CK_RV RecordWriter::Place(bool isPublic, const CK_BYTE* block, CK_ULONG length, size_t entry,
                          bool labelled, CK_ULONG* offsetOut, const Replacing* replacing) {
    if (block == nullptr || offsetOut == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
    if (!m_host.SlotLocked()) return CKR_GENERAL_ERROR;
    if (length > kMaxAreaSize) return CKR_DEVICE_MEMORY;
    // A log-out may come between a call's login check and its hold of the slot: nothing is
    // placed in the private area from a view the process no longer keeps current.
    if (!isPublic && !m_host.PrivateViewCurrent()) return CKR_USER_NOT_LOGGED_IN;
    const int index = isPublic ? 1 : 2;
    CShareMemory& seg = m_mirror.Seg(index);
    SegmentPairLock lock(seg, m_mirror.Seg(0));
    CK_RV rv = lock.Take();
    if (rv == CKR_OK) rv = m_host.CheckInfoCurrent(index);
    if (rv != CKR_OK) return rv;
    StoreArea& a = AreaOf(isPublic);
    if (!a.loaded) return CKR_DEVICE_ERROR;  // never write into an area not read from the token
    // The place is free on the token too once its directory matches the mirror's.
    rv = m_host.MatchToken(isPublic, 0, 0);
    if (rv != CKR_OK) return rv;
    if (length > a.freeBytes) return CKR_DEVICE_MEMORY;
    uint16_t areaSize =
        static_cast<uint16_t>(isPublic ? m_record.publicSize : m_record.privateSize);
    uint16_t len = static_cast<uint16_t>(length);
    uint16_t offset = 0;
    const uint16_t limit = PlaceLimit(isPublic, replacing, areaSize);
    // Not over a block the token still lists (one this operation freed, its directory not
    // written yet) while another place fits: a write broken off before the directory would
    // leave that block listed with other bytes, which no undo or settling can always put back.
    ExtentMap avoided = a.used;
    m_host.AddListedOnToken(isPublic, &avoided);
    if ((!Extents::FirstFit(avoided, limit, len, &offset) &&
         !Extents::FirstFit(a.used, limit, len, &offset)) ||
        offset + length > seg.GetSize())
        return CKR_DEVICE_MEMORY;
    uint8_t* info = m_mirror.Seg(0).GetData();
    if (labelled) {
        if (ReadDirEntry(info, true, entry).length != 0) return CKR_DEVICE_MEMORY;
    } else {
        size_t count = isPublic ? kGeneralPublicEntries : kPrivateEntries;
        entry = SIZE_MAX;
        for (size_t i = 0; i < count && entry == SIZE_MAX; ++i) {
            DirEntry e = ReadDirEntry(info, isPublic, i);
            if (e.offset == 0 && e.length == 0) entry = i;
        }
        if (entry == SIZE_MAX) return CKR_DEVICE_MEMORY;
    }
    // Bytes first, then the entry, then the counters: a process killed in between leaves no
    // entry pointing at bytes that are not there.
    memcpy(seg.GetData() + offset, block, length);
    PutEntry(info, isPublic, entry, DirEntry{offset, len});
    // A placed block always changes the information file, also where it takes the entry and
    // place of one freed since another shared state last compared the file.
    TokenInfoRecord* record = reinterpret_cast<TokenInfoRecord*>(info);
    for (uint8_t& b : record->writeSerial)
        if (++b != 0) break;
    m_mirror.NoteCounter(index, seg.IncChangeCount());
    m_mirror.MarkAhead();
    m_mirror.NoteCounter(0, m_mirror.Seg(0).IncChangeCount());
    a.NotePlaced(offset, block, len, areaSize);
    m_host.NotePlaced(isPublic, offset);
    // A public object made private keeps its id: new public objects of processes that cannot
    // see the private area take ids above it.
    CK_ULONG id = 0;
    if (!isPublic) FollowMovedIds(record, GetObjIdFromBlock(block, length, &id) ? id : 0);
    *offsetOut = offset;
    m_host.FillTokenInfo(false);
    return CKR_OK;
}

void RecordWriter::FollowMovedIds(TokenInfoRecord* record, CK_ULONG placedId) {
    auto publicRange = [](CK_ULONG id) { return id != 0 && id <= 0x8000; };
    uint16_t mark = record->movedIdMark;
    if (m_prv.loaded && m_host.PrivateViewCurrent()) {
        mark = 0;
        for (const auto& b : m_prv.blocks) {
            CK_ULONG id = 0;
            if (GetObjIdFromBlock(b.second.data(), b.second.size(), &id) && publicRange(id) &&
                id > mark)
                mark = static_cast<uint16_t>(id);
        }
    } else if (publicRange(placedId) && placedId > mark) {
        mark = static_cast<uint16_t>(placedId);
    }
    if (mark == record->movedIdMark) return;
    record->movedIdMark = mark;
    m_host.NoteRecordChanged();
}

CK_RV RecordWriter::RemoveEntry(bool isPublic, uint16_t offset, uint16_t length) {
    if (!m_host.SlotLocked()) return CKR_GENERAL_ERROR;
    if (length == 0) return CKR_OBJECT_HANDLE_INVALID;
    CShareMemory& s0 = m_mirror.Seg(0);
    if (!s0.IsOpen()) return CKR_DEVICE_ERROR;
    if (s0.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&s0);
    CK_RV rv = m_host.CheckInfoCurrent(0);
    if (rv != CKR_OK) return rv;
    uint8_t* info = s0.GetData();
    const uint16_t areaSize =
        static_cast<uint16_t>(isPublic ? m_record.publicSize : m_record.privateSize);
    bool found = false;
    for (size_t i = 0; i < DirCount(isPublic); ++i) {
        const DirEntry e = ReadDirEntry(info, isPublic, i);
        if (e.offset != offset || e.length != length) continue;
        PutEntry(info, isPublic, i, DirEntry{0, 0});
        found = true;
    }
    if (!found) return CKR_OBJECT_HANDLE_INVALID;
    AreaOf(isPublic).NoteRemoved(offset, length, areaSize);
    m_mirror.MarkAhead();
    m_mirror.NoteCounter(0, s0.IncChangeCount());
    m_host.FillTokenInfo(false);
    return CKR_OK;
}

CK_RV RecordWriter::Remove(bool isPublic, CK_ULONG offset, CK_ULONG id) {
    if (!m_host.SlotLocked()) return CKR_GENERAL_ERROR;
    if (!isPublic && !m_host.PrivateViewCurrent()) return CKR_USER_NOT_LOGGED_IN;
    const int index = isPublic ? 1 : 2;
    CShareMemory& seg = m_mirror.Seg(index);
    SegmentPairLock lock(seg, m_mirror.Seg(0));
    if (!lock.BothOpen()) return CKR_DEVICE_ERROR;
    if (offset > kMaxAreaSize) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = lock.Take();
    if (rv == CKR_OK) rv = m_host.CheckInfoCurrent(index);
    if (rv != CKR_OK) return rv;
    StoreArea& a = AreaOf(isPublic);
    uint16_t off = static_cast<uint16_t>(offset);
    uint8_t* info = m_mirror.Seg(0).GetData();
    size_t entry = SIZE_MAX;
    for (size_t i = 0; i < DirCount(isPublic) && entry == SIZE_MAX; ++i) {
        DirEntry e = ReadDirEntry(info, isPublic, i);
        if (e.offset == off && e.length != 0) entry = i;
    }
    if (entry == SIZE_MAX || a.used.count(off) == 0) return CKR_OBJECT_HANDLE_INVALID;
    // The view was brought current above: its copy of the block is the mirror's.
    auto block = a.blocks.find(off);
    CK_ULONG blockId = 0;
    if (block == a.blocks.end() ||
        !GetObjIdFromBlock(block->second.data(), block->second.size(), &blockId) ||
        blockId != (id & 0xFFFF)) {
        HM_LOG_WARN("store: the %s block at %u is not the record removed; left as it is",
                    isPublic ? "public" : "private", static_cast<unsigned>(off));
        return CKR_OBJECT_HANDLE_INVALID;
    }
    rv = m_host.MatchToken(isPublic, off, ReadDirEntry(info, isPublic, entry).length);
    if (rv != CKR_OK) return rv;
    uint16_t areaSize =
        static_cast<uint16_t>(isPublic ? m_record.publicSize : m_record.privateSize);
    // Every entry at the offset goes: the view holds one block per offset, and an entry left
    // behind would bring the removed record back in the next process that loads the area.
    for (size_t i = entry; i < DirCount(isPublic); ++i) {
        DirEntry e = ReadDirEntry(info, isPublic, i);
        if (e.offset != off || e.length == 0) continue;
        PutEntry(info, isPublic, i, DirEntry{0, 0});
        a.NoteRemoved(off, e.length, areaSize);
    }
    if (!isPublic) FollowMovedIds(reinterpret_cast<TokenInfoRecord*>(info), 0);
    m_mirror.NoteCounter(index, seg.IncChangeCount());
    m_mirror.MarkAhead();
    m_mirror.NoteCounter(0, m_mirror.Seg(0).IncChangeCount());
    m_host.FillTokenInfo(false);
    return CKR_OK;
}
