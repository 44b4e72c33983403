#include "store/StoreTransaction.h"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "object/CP11Obj_Container.h"
#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "store/CBuddyPath.h"
#include "store/CStoreOwner.h"

using namespace StoreLayout;

StoreTransaction::StoreTransaction(CBuddyStore* store)
    : m_store(store),
      m_pub(store->m_pub),
      m_prv(store->m_prv),
      m_record(store->m_infoRecord),
      m_infoDirty(store->m_flush.RecordPending()),
      m_flushes(store->m_flush.Attempts()),
      m_follows(store->m_follows) {
    for (int i : {0, 1, 2}) {
        const CShareMemory& seg = store->m_mirror.Seg(i);
        m_seen[i] = store->m_mirror.Seen(i);
        m_seenCurrent[i] = seg.IsOpen() && seg.GetChangeCount() == m_seen[i];
    }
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
    if (!m_committed) Undo(CKR_OK);
}

void StoreTransaction::Keep(CP11ObjBase* obj) {
    if (obj == nullptr) return;
    KeptObject k{obj, false, 0, 0, true, {}};
    if (const CBuddyPath* path = BuddyPathOf(obj)) {
        k.hasPath = true;
        k.offset = path->GetIndex();
        k.length = path->GetLength();
        k.isPublic = path->IsPublicArea();
    }
    if (const auto* c = dynamic_cast<const CP11Obj_Container*>(obj)) {
        k.entries.resize(sizeof(ContainerValue));
        CK_ULONG length = k.entries.size();
        if (!c->GetValue(k.entries.data(), &length) || length != k.entries.size())
            k.entries.clear();
    }
    m_kept.push_back(std::move(k));
}

void StoreTransaction::Adopt(CP11ObjBase* obj) {
    if (obj != nullptr) m_adopted.push_back(obj);
}

// Puts back the bytes of every block the old directory lists where the mirror lost them. Only
// a flush sends anything to the token: without one, the token still holds the old bytes and
// nothing becomes pending.
void StoreTransaction::RestoreArea(int index, StoreArea& now, const StoreArea& then,
                                   bool dirChanged, bool flushed) {
    CShareMemory& seg = m_store->m_mirror.Seg(index);
    const bool loaded = now.loaded;
    now = then;
    now.loaded = loaded;
    if (flushed) {
        // The token may hold a directory written by the failed operation: write ours again,
        // and first, since putting back may list a record again.
        now.dirDirty = now.dirDirty || dirChanged;
        now.dirGained = now.dirGained || dirChanged;
    }
    if (!seg.IsOpen()) return;
    bool changed = false;
    for (const auto& b : then.blocks) {
        if (b.first + b.second.size() > seg.GetSize()) continue;
        uint8_t* p = seg.GetData() + b.first;
        if (memcmp(p, b.second.data(), b.second.size()) == 0) continue;
        memcpy(p, b.second.data(), b.second.size());
        if (flushed)
            Extents::NoteRange(now.dirty, static_cast<uint16_t>(b.first),
                               static_cast<uint16_t>(b.second.size()));
        changed = true;
    }
    if (changed) seg.IncChangeCount();
}

void StoreTransaction::RestoreMirror(bool flushed) {
    CBuddyStore& s = *m_store;
    CShareMemory& s0 = s.m_mirror.Seg(0);
    CShareMemory& s1 = s.m_mirror.Seg(1);
    CShareMemory& s2 = s.m_mirror.Seg(2);
    const bool l1 = s1.IsOpen() && s1.Lock() == 0;
    const bool l2 = s2.IsOpen() && s2.Lock() == 0;
    const bool l0 = s0.IsOpen() && s0.Lock() == 0;
    bool pubChanged = false, prvChanged = false;
    if (l0 && m_haveInfo && s0.GetSize() >= kInfoSize) {
        const uint8_t* now = s0.GetData();
        pubChanged =
            memcmp(now + kPublicDirOffset, m_info.data() + kPublicDirOffset, kPublicDirSize) != 0;
        prvChanged = memcmp(now + kPrivateDirOffset, m_info.data() + kPrivateDirOffset,
                            kPrivateDirSize) != 0;
    }
    RestoreArea(1, s.m_pub, m_pub, pubChanged, flushed);
    RestoreArea(2, s.m_prv, m_prv, prvChanged, flushed);
    s.m_infoRecord = m_record;
    s.m_flush.SetRecordPending(m_infoDirty);
    if (l0 && m_haveInfo && s.InfoMirrorValid() &&
        memcmp(s0.GetData(), m_info.data(), kInfoSize) != 0) {
        // The marks at the record's end are the mirror's own, not the token's.
        if (flushed && memcmp(s0.GetData(), m_info.data(), kPrivateStaleMark) != 0)
            s.m_flush.SetRecordPending(true);
        memcpy(s0.GetData(), m_info.data(), kInfoSize);
        if (flushed) s.m_mirror.MarkAhead();
        s0.IncChangeCount();
    }
    // The view is the one the operation began with: current where it was current then.
    for (int i : {0, 1, 2}) {
        const CShareMemory& seg = s.m_mirror.Seg(i);
        s.m_mirror.SetSeen(i, m_seenCurrent[i] && seg.IsOpen() ? seg.GetChangeCount() : m_seen[i]);
    }
    if (l0) s0.Unlock();
    if (l2) s2.Unlock();
    if (l1) s1.Unlock();
    // A mirror that could not be put back is not this process's view any more.
    if ((s0.IsOpen() && !l0) || (s1.IsOpen() && !l1) || (s2.IsOpen() && !l2))
        s.m_mirror.SetStale(true);
    s.FillTokenInfo(false);
}

void StoreTransaction::RestoreObjects() {
    for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
        if (CBuddyPath* path = BuddyPathOf(it->obj); path && it->hasPath) {
            path->SetIndex(it->offset);
            path->SetLength(it->length);
            path->SetPublicArea(it->isPublic);
        }
        if (!it->entries.empty())
            it->obj->SetAttr(CKA_VALUE, it->entries.data(), it->entries.size());
    }
    CStoreOwner* owner = m_store->m_pOwner;
    for (auto it = m_adopted.rbegin(); it != m_adopted.rend(); ++it) {
        if (owner != nullptr) {
            auto& list = owner->GetObjList();
            auto at = list.find((*it)->GetObjId());
            if (at != list.end() && at->second == *it) list.erase(at);
        }
        delete *it;
    }
    m_adopted.clear();
}

namespace {
// The blocks of an area one view holds and the other does not (or holds with other bytes).
void BlocksNotIn(const BlockCache& from, const BlockCache& other, bool isPublic,
                 std::vector<CBuddyStore::PlacedBlock>* out) {
    for (const auto& b : from) {
        auto it = other.find(b.first);
        if (it == other.end() || it->second != b.second) out->push_back({isPublic, b.first, b.second});
    }
}
}  // namespace

CK_RV StoreTransaction::Undo(CK_RV failure) {
    if (m_done || m_committed) return failure;
    m_done = true;
    // An operation inside this one settled its own write on the token (another shared state
    // wrote meanwhile) and the mirror follows the token since: the view this one began with is
    // no longer the token's, and putting it back, let alone sending it, would go over the other
    // state's writes. Only this process's objects are put back.
    if (m_store->m_follows != m_follows) {
        RestoreObjects();
        HM_LOG_WARN("store: an operation inside this one was settled on the token; the mirror "
                    "follows the token");
        return CKR_DEVICE_ERROR;
    }
    const bool flushed = m_store->m_flush.Attempts() != m_flushes;
    // What the operation placed and removed, for a token that another shared state wrote
    // while the operation's claim was gone.
    std::vector<CBuddyStore::PlacedBlock> placed, removed;
    const bool otherWrote = flushed && m_store->m_check.Moved();
    if (flushed) {
        BlocksNotIn(m_store->m_pub.blocks, m_pub.blocks, true, &placed);
        BlocksNotIn(m_store->m_prv.blocks, m_prv.blocks, false, &placed);
        BlocksNotIn(m_pub.blocks, m_store->m_pub.blocks, true, &removed);
        BlocksNotIn(m_prv.blocks, m_store->m_prv.blocks, false, &removed);
    }
    RestoreMirror(flushed);
    RestoreObjects();
    HM_LOG_INFO("store: operation undone");
    if (!flushed) return failure;
    if (otherWrote) return m_store->SettleOnTheToken(placed, removed);
    // The failed flush may have reached the token: the bytes put back go there now.
    if (m_store->FlushToToken(0) == CKR_OK) return failure;
    // That write failed too, maybe half way, or found another shared state's write (its claim
    // went with the failure): part of the operation may be listed on the token (a new key's
    // block without its container, a container gone without its key, a move listed in both
    // areas). It is settled on what the token holds now, as before the operation or as its
    // whole result. A change of one object within its area (a rewrite) is whole either way,
    // and is taken as the token has it.
    std::set<std::pair<bool, CK_ULONG>> changed;
    for (const auto* blocks : {&placed, &removed})
        for (const CBuddyStore::PlacedBlock& b : *blocks) {
            CK_ULONG id = 0;
            GetObjIdFromBlock(b.bytes.data(), b.bytes.size(), &id);
            changed.insert({b.isPublic, id});
        }
    if (changed.size() > 1) {
        HM_LOG_WARN("store: an undone change may have reached the token; settling it on the token");
        return m_store->SettleOnTheToken(placed, removed);
    }
    HM_LOG_WARN("store: an undone change may have reached the token; following the token");
    m_store->FollowTheToken();
    return CKR_DEVICE_ERROR;
}
