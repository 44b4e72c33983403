// The three shared segments of a slot's store (0: the information area, 1: public objects,
// 2: private objects) and what this process last saw of them: the change counters it has
// seen, the reloads still due, whether the mirror was found damaged, and the ahead mark a
// writer sets until its changes reach the token. It knows nothing of objects or the token,
// so the writers, the flush and the view rebuild all reach the segments one way.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "runtime/ShareMemory.h"
#include "runtime/pkcs11.h"
#include "store/StoreLayout.h"

class CStoreOwner;

class StoreMirror {
public:
    StoreMirror(CStoreOwner* owner, bool firstProcess)
        : m_owner(owner), m_firstProcess(firstProcess) {}

    CShareMemory& Seg(int index) { return m_seg[index]; }
    const CShareMemory& Seg(int index) const { return m_seg[index]; }
    CShareMemory& SegOf(bool isPublic) { return m_seg[isPublic ? 1 : 2]; }
    std::array<CShareMemory, 3>& Segments() { return m_seg; }
    bool IsPublicOpen() const { return m_seg[0].IsOpen() && m_seg[1].IsOpen(); }

    // Opens segment `index` of the slot, creating it with `size` bytes where it does not
    // exist (never when `size` is 0).
    CK_RV OpenOrCreate(int index, uint64_t size);
    // The slot's segment `index` exists for some process: an open of its name succeeds. The
    // store's own attachment is left as it is.
    bool CanOpen(int index) const;

    // The segment's header is in use, checks and matches its size.
    static bool HeaderSound(const CShareMemory& seg);
    // Segment 0 holds a valid record; once attached (`attached` non-null) with the area
    // sizes of that record.
    bool InfoValid(const TokenInfoRecord* attached) const;

    void NoteCounter(int index, uint32_t newValue);
    uint64_t Seen(int index) const { return m_seen[index]; }
    void SetSeen(int index, uint64_t value) { m_seen[index] = value; }
    void ForgetSeen() { m_seen[0] = m_seen[1] = m_seen[2] = 0; }
    // Another process moved the counter since this one last looked.
    bool Moved(int index) const { return m_seg[index].GetChangeCount() != m_seen[index]; }
    // The segment is open, loaded (counter non-zero) and its counter is the one last seen.
    bool SeenCurrent(int index) const {
        const uint32_t count = m_seg[index].IsOpen() ? m_seg[index].GetChangeCount() : 0;
        return count != 0 && count == m_seen[index];
    }

    bool ReloadDue(bool isPublic) const {
        return isPublic ? m_pubReloadPending : m_prvReloadPending;
    }
    void SetReloadDue(bool isPublic, bool due) {
        (isPublic ? m_pubReloadPending : m_prvReloadPending) = due;
    }

    // A mirror was found freed or damaged: re-attach before any work.
    bool IsStale() const { return m_stale; }
    void SetStale(bool stale) { m_stale = stale; }

    void MarkAhead() { m_seg[0].GetData()[StoreLayout::kAheadMark] = 1; }
    void ClearAheadMark() { m_seg[0].GetData()[StoreLayout::kAheadMark] = 0; }
    // Read atomically: a holder of only the slot's thread lock may ask while a writer
    // elsewhere sets it.
    bool AheadMarked() const;
    // The private mirror must be read again from the token: a process that reloaded the others
    // was not logged in (it sets the mark with the reloaded information area). The caller holds
    // segment 0's lock to clear it; read atomically, as the ahead mark.
    void ClearPrivateStale() { m_seg[0].GetData()[StoreLayout::kPrivateStaleMark] = 0; }
    bool PrivateStaleMarked() const;
    // Another process freed the segment under this one, or freed and made it again: its header
    // is not in use, or its counter went back below what this process saw.
    bool Remade(int index) const {
        return !HeaderSound(m_seg[index]) || m_seg[index].GetChangeCount() < m_seen[index];
    }

    StoreMirror(const StoreMirror&) = delete;
    StoreMirror& operator=(const StoreMirror&) = delete;

private:
    std::string SegmentName(int index) const;

    CStoreOwner* m_owner;
    bool m_firstProcess;
    std::array<CShareMemory, 3> m_seg;
    uint64_t m_seen[3] = {0, 0, 0};  // change counters of segments 0, 1, 2 last seen
    bool m_pubReloadPending = true;
    bool m_prvReloadPending = true;
    bool m_stale = false;
};
