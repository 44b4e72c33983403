#include "store/StoreTransaction.h"

#include <cstring>

#include "runtime/MessageLogger.h"

using namespace StoreLayout;

StoreTransaction::StoreTransaction(CBuddyStore* store)
    : m_store(store),
      m_pub(store->m_pub),
      m_prv(store->m_prv),
      m_record(store->m_infoRecord),
      m_infoDirty(store->m_flush.RecordPending()) {
    CShareMemory& s0 = store->m_mirror.Seg(0);
    if (s0.IsOpen() && s0.Lock() == 0) {
        ShareMemoryLockHolder hold(&s0);
        if (store->InfoMirrorValid()) {
            m_info.assign(s0.GetData(), s0.GetData() + kInfoSize);
            m_haveInfo = true;
        }
    }
}

StoreTransaction::~StoreTransaction() {
    if (!m_committed) Rollback();
}

// Puts back the bytes of every block the old directory lists where the mirror lost them.
void StoreTransaction::RestoreArea(int index, StoreArea& now, const StoreArea& then,
                                   bool dirChanged) {
    CShareMemory& seg = m_store->m_mirror.Seg(index);
    ExtentMap pending = now.dirty;
    bool loaded = now.loaded;
    bool wasDirty = now.dirDirty;
    bool wasGained = now.dirGained;
    now = then;
    now.loaded = loaded;
    for (const auto& r : pending) Extents::NoteRange(now.dirty, r.first, r.second);
    // The token may hold a directory written by the failed operation: write ours again.
    now.dirDirty = then.dirDirty || wasDirty || dirChanged;
    // Putting back may list a record again: such a directory goes first.
    now.dirGained = then.dirGained || wasGained || dirChanged;
    if (!seg.IsOpen()) return;
    bool changed = false;
    for (const auto& b : then.blocks) {
        if (b.first + b.second.size() > seg.GetSize()) continue;
        uint8_t* p = seg.GetData() + b.first;
        if (memcmp(p, b.second.data(), b.second.size()) == 0) continue;
        memcpy(p, b.second.data(), b.second.size());
        Extents::NoteRange(now.dirty, static_cast<uint16_t>(b.first),
                           static_cast<uint16_t>(b.second.size()));
        changed = true;
    }
    if (changed) m_store->m_mirror.NoteCounter(index, seg.IncChangeCount());
}

void StoreTransaction::Rollback() {
    if (m_done) return;
    m_done = true;
    CBuddyStore& s = *m_store;
    CShareMemory& s0 = s.m_mirror.Seg(0);
    bool l1 = s.m_mirror.Seg(1).IsOpen() && s.m_mirror.Seg(1).Lock() == 0;
    bool l2 = s.m_mirror.Seg(2).IsOpen() && s.m_mirror.Seg(2).Lock() == 0;
    bool l0 = s0.IsOpen() && s0.Lock() == 0;
    bool pubChanged = false, prvChanged = false;
    if (l0 && m_haveInfo && s0.GetSize() >= kInfoSize) {
        const uint8_t* now = s0.GetData();
        pubChanged = memcmp(now + kPublicDirOffset, m_info.data() + kPublicDirOffset,
                            kPublicDirSize) != 0;
        prvChanged = memcmp(now + kPrivateDirOffset, m_info.data() + kPrivateDirOffset,
                            kPrivateDirSize) != 0;
    }
    RestoreArea(1, s.m_pub, m_pub, pubChanged);
    RestoreArea(2, s.m_prv, m_prv, prvChanged);
    s.m_infoRecord = m_record;
    s.m_flush.SetRecordPending(m_infoDirty);
    if (l0 && m_haveInfo && s.InfoMirrorValid() &&
        memcmp(s0.GetData(), m_info.data(), kInfoSize) != 0) {
        if (memcmp(s0.GetData(), m_info.data(), kRecordSize) != 0) s.m_flush.SetRecordPending(true);
        memcpy(s0.GetData(), m_info.data(), kInfoSize);
        s.m_mirror.MarkAhead();
        s.m_mirror.NoteCounter(0, s0.IncChangeCount());
    }
    if (l0) s0.Unlock();
    if (l2) s.m_mirror.Seg(2).Unlock();
    if (l1) s.m_mirror.Seg(1).Unlock();
    s.FillTokenInfo(false);
    HM_LOG_INFO("store: operation undone");
}
