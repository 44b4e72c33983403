// Reading the mirrors again from the token when they cannot be trusted (a writer died or failed
// with changes the token lacks, a block or directory came out garbled). The segments are read
// again where they are: every process keeps its attachment, and each change counter goes on
// from where it was, so a process that saw a counter before never takes the reloaded mirror for
// the one it saw. Only a logged-in process brings private values into the mirror; a reload by
// any other leaves the private mirror marked for the next logged-in holder.
#include <cstring>
#include <functional>

#include "runtime/MessageLogger.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "store/InfoRecord.h"
#include "store/SegmentPairLock.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

// The token's record fits the segments this process holds: the mirrors can be read where
// they lie.
bool CBuddyStore::FitsInPlace(const TokenInfoRecord& rec) const {
    const CShareMemory& s0 = m_mirror.Seg(0);
    const CShareMemory& s1 = m_mirror.Seg(1);
    const CShareMemory& s2 = m_mirror.Seg(2);
    if (!s0.IsOpen() || !s1.IsOpen() || !StoreMirror::HeaderSound(s0) ||
        !StoreMirror::HeaderSound(s1) || s0.GetSize() != kInfoSize ||
        s1.GetSize() != rec.publicSize)
        return false;
    return !s2.IsOpen() || (StoreMirror::HeaderSound(s2) && s2.GetSize() == rec.privateSize);
}

// The information file and both areas are read under one claim of the interface: where the
// interface went to another shared state between two reads (a transfer lost, its recovery
// waiting for the other state's claim), that state may have written between them, and the
// directory read before would name places whose bytes were read after. Such a reload reads
// everything again, on the new claim. Inside an operation that pinned its claim already, a
// lost claim fails the reload, and the operation's own check runs again.
CK_RV CBuddyStore::ReloadFromToken() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    return UnderOneClaim("the mirrors were read; reading them again",
                         [this] { return ReloadFromTokenOnce(); });
}

CK_RV CBuddyStore::UnderOneClaim(const char* lost, const std::function<CK_RV()>& reads) {
    constexpr int kAttempts = 3;
    const uint64_t previous = m_pToken->PinClaim(CTokenBase::kFirstClaim);
    if (previous != 0) return reads();
    CK_RV rv = CKR_OK;
    for (int attempt = 1;; ++attempt) {
        rv = reads();
        if (rv == CKR_OK || !m_pToken->PinnedClaimLost() || attempt == kAttempts) break;
        HM_LOG_WARN("store: the interface was claimed elsewhere while %s", lost);
        m_pToken->PinClaim(0);
        m_pToken->PinClaim(CTokenBase::kFirstClaim);
    }
    m_pToken->PinClaim(0);
    return rv;
}

CK_RV CBuddyStore::ReloadFromTokenOnce() {
    HM_LOG_WARN("store: mirrors reloaded from the token");
    uint8_t info[kInfoSize];
    CK_RV rv = InfoRecord::ReadFile(m_pToken, info);
    if (rv != CKR_OK) return rv;  // the mirror stays marked: the next holder tries again
    TokenInfoRecord rec;
    memcpy(&rec, info, sizeof(rec));
    if (InfoRecord::Check(rec) != CKR_OK) return CKR_TOKEN_NOT_RECOGNIZED;
    if (!FitsInPlace(rec)) return RemakeFromToken(rec);
    // What this process noted for the token goes with the mirror it was noted in.
    m_pub = StoreArea{};
    m_prv = StoreArea{};
    m_flush.SetRecordPending(false);
    CShareMemory& s0 = m_mirror.Seg(0);
    {
        if (s0.Lock() != 0) return CKR_CANT_LOCK;
        ShareMemoryLockHolder hold(&s0);
        // Marked until the areas are in again: a holder after a failure here reads once more.
        info[kAheadMark] = 1;
        info[kPrivateStaleMark] = 1;
        memcpy(s0.GetData(), info, kInfoSize);
        s0.IncChangeCount();
    }
    RefreshArea(0);
    rv = ReloadArea(true);
    if (rv != CKR_OK) return rv;
    rv = ReloadPrivateArea();
    if (s0.Lock() == 0) {
        ShareMemoryLockHolder hold(&s0);
        m_mirror.ClearAheadMark();
    }
    m_mirror.SetReloadDue(true, true);
    m_mirror.SetReloadDue(false, true);
    m_mirror.SetStale(false);
    return rv;
}

// Reads the extents one object area's directory lists from its token file into its segment,
// and moves the segment's counter on.
CK_RV CBuddyStore::ReloadArea(bool isPublic) {
    CShareMemory& seg = m_mirror.SegOf(isPublic);
    SegmentPairLock lock(seg, m_mirror.Seg(0));
    CK_RV rv = lock.Take();
    if (rv != CKR_OK) return rv;
    if (m_mirror.Moved(0)) RefreshArea(0);  // the directory it reads by
    rv = ReadArea(isPublic);
    if (rv != CKR_OK) return rv;
    seg.IncChangeCount();
    return CKR_OK;
}

// The private area is read by the directory the mirror took from the token at the reload that
// marked it; another shared state may have written since (a block of another object at the
// place and length an entry names, an object moved between the areas), and the area read by
// the old directory beside the old public area would list one object twice or a block under
// another's name. The information file is compared first (its write serial moves with every
// block placed), under the claim the area is then read under.
CK_RV CBuddyStore::ReloadMarkedPrivateArea() {
    return UnderOneClaim("the private area was read; reading it again", [this] {
        CK_RV rv = CKR_OK;
        bool changed = false;
        {
            CShareMemory& s0 = m_mirror.Seg(0);
            if (s0.Lock() != 0) return static_cast<CK_RV>(CKR_CANT_LOCK);
            ShareMemoryLockHolder hold(&s0);
            changed = InfoChangedOnToken(&rv);
        }
        if (rv != CKR_OK) return rv;
        if (!changed) return ReloadPrivateArea();
        HM_LOG_WARN("store: the token changed since the private area was marked; the mirrors "
                    "follow the token");
        return ReloadFromTokenOnce();
    });
}

// A process that is not logged in leaves the private mirror marked (dropping it when nobody is
// logged in); a logged-in one reads it again and clears the mark.
CK_RV CBuddyStore::ReloadPrivateArea() {
    if (m_pOwner == nullptr || !m_pOwner->IsUserLoggedIn()) {
        m_login.DropPrivateMirrorIfUnused();
        return CKR_OK;
    }
    CK_RV rv = m_mirror.OpenOrCreate(2, m_infoRecord.privateSize);
    if (rv == CKR_OK && m_mirror.Seg(2).GetSize() != m_infoRecord.privateSize)
        rv = CKR_TOKEN_NOT_RECOGNIZED;
    // Counted before the values enter the mirror, as an attach does.
    if (rv == CKR_OK && !m_login.IsJoined() && !m_login.Join()) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) return rv;
    m_prv.dirty.clear();
    m_prv.dirDirty = m_prv.dirGained = false;
    rv = ReloadArea(false);
    if (rv != CKR_OK) return rv;
    CShareMemory& s0 = m_mirror.Seg(0);
    if (s0.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&s0);
    m_mirror.ClearPrivateStale();
    m_mirror.SetReloadDue(false, true);
    return CKR_OK;
}

// The token's areas no longer fit the segments (made anew elsewhere, or a segment's header is
// not sound): the segments are freed and made again, their counters going on from the old
// ones. The private segment goes only when it cannot stay where it lies; the logged-in
// processes that hold it find it freed at their next sync and make it again then.
CK_RV CBuddyStore::RemakeFromToken(const TokenInfoRecord& rec) {
    HM_LOG_WARN("store: the mirrors do not fit the token's areas; made again");
    uint32_t floor[3];
    for (int i : {0, 1, 2}) {
        const CShareMemory& s = m_mirror.Seg(i);
        const uint32_t now = s.IsOpen() ? s.GetChangeCount() : 0;
        floor[i] = now > m_mirror.Seen(i) ? now : static_cast<uint32_t>(m_mirror.Seen(i));
    }
    // An area's place in the shared segment follows from the sizes of those before it.
    const bool keepPrivate =
        m_mirror.Seg(2).IsOpen() && StoreMirror::HeaderSound(m_mirror.Seg(2)) &&
        m_mirror.Seg(2).GetSize() == rec.privateSize &&
        m_mirror.Seg(1).GetSize() == rec.publicSize && m_mirror.Seg(0).GetSize() == kInfoSize;
    for (int i : {2, 1, 0}) {
        if (i == 2 && keepPrivate) continue;
        if (m_mirror.Seg(i).IsOpen()) m_mirror.Seg(i).Free();
    }
    DetachStore();
    CK_RV rv = AttachPublicArea(true);
    for (int i : {0, 1}) {
        CShareMemory& s = m_mirror.Seg(i);
        if (rv != CKR_OK || s.Lock() != 0) continue;
        s.ContinueChangeCount(floor[i]);
        s.Unlock();
    }
    if (rv == CKR_OK && m_pOwner != nullptr && m_pOwner->IsUserLoggedIn() &&
        AttachPrivateArea() == CKR_OK && !keepPrivate && m_mirror.Seg(2).Lock() == 0) {
        m_mirror.Seg(2).ContinueChangeCount(floor[2]);
        m_mirror.Seg(2).Unlock();
    }
    return rv;
}

// A segment another process freed under this one, or freed and made again, is let go: the
// call attaches afresh instead of working on memory that is no longer the mirror.
void CBuddyStore::LetGoOfRemadeSegments() {
    for (int i : {0, 1})
        if (m_mirror.Seg(i).IsOpen() && m_mirror.Remade(i)) m_mirror.SetStale(true);
    if (m_mirror.Seg(2).IsOpen() && m_mirror.Remade(2)) {
        HM_LOG_WARN("store: the private mirror was made again elsewhere; attaching afresh");
        m_login.ForgetPrivateView();
        m_prv = StoreArea{};
        m_mirror.Seg(2).Close();
        m_mirror.SetReloadDue(false, true);
    }
}

void CBuddyStore::FollowTheToken() {
    ++m_follows;
    if (ReloadFromToken() == CKR_OK) return;
    // What this process noted is not known to be on the token or off it: it goes, and the mark
    // sends every process, this one too, to the token.
    for (StoreArea* a : {&m_pub, &m_prv}) {
        a->dirty.clear();
        a->dirDirty = a->dirGained = false;
    }
    m_flush.SetRecordPending(false);
    CShareMemory& s0 = m_mirror.Seg(0);
    if (s0.IsOpen() && s0.GetSize() >= kInfoSize && s0.Lock() == 0) {
        ShareMemoryLockHolder hold(&s0);
        m_mirror.MarkAhead();
    }
}
