// Keeping this process's view (record, extent maps, block caches) in step with the mirrors.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "store/CBuddyStore.h"
#include "store/InfoRecord.h"
#include "store/SegmentPairLock.h"

using namespace StoreLayout;

// Both directories are copied out of the information area into local arrays; each area is then
// scanned against its recorded size, and entries reaching past that size are counted as skipped
// and left out of the used map.
void CBuddyStore::RebuildExtentMaps(const uint8_t* info) {
    DirEntry pub[kPublicEntries];
    DirEntry prv[kPrivateEntries];
    memcpy(pub, info + kPublicDirOffset, sizeof(pub));
    memcpy(prv, info + kPrivateDirOffset, sizeof(prv));
    struct Side {
        StoreArea& area;
        const DirEntry* dir;
        size_t count;
        uint32_t size;
    } sides[] = {{m_pub, pub, kPublicEntries, m_infoRecord.publicSize},
                 {m_prv, prv, kPrivateEntries, m_infoRecord.privateSize}};
    for (Side& s : sides) {
        // A recorded size above kMaxAreaSize is scanned as an empty area rather than narrowed to
        // 16 bits.
        uint16_t size = static_cast<uint16_t>(s.size > kMaxAreaSize ? 0 : s.size);
        Extents::DirScan scan = Extents::ScanDirectory(s.dir, s.count, size);
        if (scan.skipped > 0)
            HM_LOG_WARN("store: %d directory entries leave their area of %u bytes", scan.skipped,
                        static_cast<unsigned>(size));
        s.area.used = std::move(scan.used);
        s.area.freeBytes = Extents::FreeBytes(size, scan.usedBytes);
        // Pending ranges and directory flags stay: they describe bytes the token still lacks.
    }
}

// Returns true only when this view took in new contents; area 0 is the information segment, 1 the
// public area, 2 the private one.
bool CBuddyStore::RefreshArea(int area) {
    if (area < 0 || area > 2) return false;
    if (area == 0) {
        CShareMemory& s0 = m_mirror.Seg(0);
        if (!s0.IsOpen() || s0.Lock() != 0) return false;
        ShareMemoryLockHolder hold(&s0);
        uint32_t count = s0.GetChangeCount();
        // An unchanged counter means nothing to read, except when both are 0: count 5 and seen 5
        // returns false, while count 0 and seen 0 reads the record again.
        if (count == m_mirror.Seen(0) && !(count == 0 && m_mirror.Seen(0) == 0)) return false;
        if (!StoreMirror::HeaderSound(s0) || s0.GetSize() < kInfoSize) return false;
        TokenInfoRecord rec;
        memcpy(&rec, s0.GetData(), sizeof(rec));
        // The seen counter is left as it was, so the next call reads the record again.
        if (InfoRecord::Check(rec) != CKR_OK) {
            HM_LOG_WARN("store: information area holds no valid record");
            m_tokenInfo.flags = 0;
            return false;
        }
        m_infoRecord = rec;
        RebuildExtentMaps(s0.GetData());
        FillTokenInfo(false);
        // The counter is noted only after the record and extent maps are rebuilt, so any earlier
        // return retries on the next call.
        m_mirror.SetSeen(0, count);
        return true;
    }
    bool isPublic = area == 1;
    CShareMemory& seg = m_mirror.SegOf(isPublic);
    CShareMemory& s0 = m_mirror.Seg(0);
    // The object segment and segment 0 are locked together because the directory in segment 0 says
    // where each block lies.
    SegmentPairLock lock(seg, s0);
    if (lock.Take() != CKR_OK) return false;
    uint32_t count = seg.GetChangeCount();
    StoreArea& a = AreaOf(isPublic);
    // A counter of 0 means no process has loaded the area from the token: nothing to show.
    a.loaded = count != 0 && StoreMirror::HeaderSound(seg);
    if (!a.loaded || count == m_mirror.Seen(area)) return false;
    // Only the first refresh since takenKept was cleared saves the old cache into taken; later
    // refreshes discard theirs.
    if (!a.takenKept) {
        a.taken = std::move(a.blocks);
        a.takenKept = true;
    }
    a.blocks.clear();
    uint64_t limit = seg.GetSize();
    for (size_t i = 0; i < DirCount(isPublic); ++i) {
        const DirEntry e = ReadDirEntry(s0.GetData(), isPublic, i);
        if (e.length == 0) continue;
        // The sum is taken in 64 bits so a large offset plus length cannot wrap below the limit.
        if (uint64_t{e.offset} + e.length > limit) continue;  // logged by the rebuild
        const uint8_t* p = seg.GetData() + e.offset;
        a.blocks.emplace(e.offset, SecureBytes(p, p + e.length));
    }
    m_mirror.SetSeen(area, count);
    return true;
}

// A freed or damaged mirror, or one ahead of the token, is marked stale and answers
// CKR_DEVICE_REMOVED; otherwise moved segments are read into this view.
CK_RV CBuddyStore::CheckInfoCurrent(int area) {
    if (!InfoMirrorValid() || (area != 0 && !StoreMirror::HeaderSound(m_mirror.Seg(area)))) {
        HM_LOG_WARN("store: mirror freed or damaged; the store re-attaches from the token");
        m_mirror.SetStale(true);
        return CKR_DEVICE_REMOVED;
    }
    if (m_flush.MirrorAheadOfToken()) {
        HM_LOG_WARN("store: the mirror holds changes no process will flush; re-attaching");
        m_mirror.SetStale(true);
        return CKR_DEVICE_REMOVED;
    }
    if (m_mirror.Moved(0)) RefreshArea(0);
    // The blocks another process wrote are in this view now; its objects follow at the next sync.
    if (area != 0 && m_mirror.Moved(area) && RefreshArea(area)) m_mirror.SetReloadDue(area == 1, true);
    return CKR_OK;
}
