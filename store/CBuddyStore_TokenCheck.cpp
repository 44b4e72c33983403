// Writes checked against the token: the compare made before a write changes the mirror, the
// reload when the token holds something else, and what this process's objects make of it.
#include <algorithm>
#include <cstring>

#include "object/CP11AsymKeyObj.h"
#include "object/CP11ObjBase.h"
#include "object/TokenObjectBlock.h"
#include "runtime/CallClock.h"
#include "runtime/MessageLogger.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "runtime/pkcs11_vendor.h"
#include "token/CTokenBase.h"
#include "token/TokenChannel.h"

CK_RV CBuddyStore::MatchToken(bool isPublic, uint16_t offset, uint16_t length) {
    m_check.TakeBase(m_mirror.Seg(0).GetData());
    if (length == 0) return m_check.MatchInfo(m_pToken);
    // A block freed: its bytes now; the directories before the flush writes anything.
    const CK_RV rv = m_check.MatchBlock(m_pToken, isPublic, offset, length);
    if (rv == CKR_OK) m_check.SetInfoDue();
    return rv;
}

CK_RV CBuddyStore::WithTokenCheck(const std::function<CK_RV()>& operation) {
    StoreTokenCheck::Scope scope(m_check, m_pToken);
    // An inner operation hands the difference to the outermost one, which undoes it all first.
    if (!scope.Outermost()) return operation();
    // The call's bound, from its start (the operation's own where no call is known): another
    // shared state that writes the token again and again keeps this write waiting no longer.
    const uint64_t start = CallClock::Start() != 0 ? CallClock::Start() : CallClock::NowMs();
    const uint64_t deadline =
        start + std::max<uint64_t>(TokenChannel::ClaimWaitForCallMs(), TokenChannel::kClaimWaitMs);
    for (int runs = 1;; ++runs) {
        const uint64_t flushes = m_flush.Attempts();
        CK_RV rv = operation();
        // The claim its check ran under went before anything of it was written (a flush that
        // had begun went on by itself): it runs again, checked on a new claim.
        if (rv != CKR_OK && rv != StoreTokenCheck::kTokenMoved && m_flush.Attempts() == flushes &&
            m_check.RenewLostClaim(m_pToken)) {
            m_check.Forget();
            continue;
        }
        if (rv != StoreTokenCheck::kTokenMoved) return rv;
        // Nothing of this operation that the token lists went out (one that did is settled and
        // answers an error): it runs again from what the token holds now, each time another
        // process wrote meanwhile, until the call's bound.
        if (CallClock::NowMs() >= deadline) {
            HM_LOG_ERROR("store: the token changed again under this write's check (%d runs); "
                         "given up at the call's bound, nothing written",
                         runs);
            return CKR_DEVICE_ERROR;
        }
        HM_LOG_WARN("store: another process wrote the token; reloading before the write");
        rv = ReloadForWrite();
        if (rv != CKR_OK) return rv;
        m_check.Forget();
    }
}

CK_RV CBuddyStore::ConfirmView() {
    CShareMemory& s0 = m_mirror.Seg(0);
    if (!s0.IsOpen() || s0.GetSize() < StoreLayout::kInfoSize) return CKR_DEVICE_ERROR;
    if (s0.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&s0);
    CK_RV rv = CheckInfoCurrent(0);
    if (rv != CKR_OK) return rv;
    m_check.TakeBase(s0.GetData());
    return m_check.MatchInfo(m_pToken);
}

CK_RV CBuddyStore::NoteKeyToConfirm(const CP11ObjBase* obj) {
    const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
    if (key == nullptr || !obj->IsOnToken() || key->GetKeyIndex() == CP11AsymKeyObj::kNoKeyIndex)
        return CKR_OK;
    const CP11ObjAttr* type = obj->GetAttr(CKA_KEY_TYPE);
    const CP11ObjAttr* half = obj->GetAttr(CKA_MODULUS);
    if (type == nullptr || half == nullptr || half->Length() == 0) return CKR_OK;
    m_check.NoteKeyToConfirm(type->ULONGValue() == CKK_SM2 ? KeyHalfKind::Sm2 : KeyHalfKind::Rsa,
                             key->GetKeyIndex(), half->Value(), half->Length());
    return CKR_OK;
}

CK_RV CBuddyStore::FollowTokenIfChanged() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    CK_RV rv = LoadObjects();
    if (rv != CKR_OK) return rv;
    {
        StoreTokenCheck::Scope scope(m_check, m_pToken);
        CShareMemory& s0 = m_mirror.Seg(0);
        if (s0.Lock() != 0) return CKR_CANT_LOCK;
        ShareMemoryLockHolder hold(&s0);
        rv = m_check.MatchInfo(m_pToken);
        // Its two reads go under one claim of the interface.
        while (rv != CKR_OK && rv != StoreTokenCheck::kTokenMoved &&
               m_check.RenewLostClaim(m_pToken)) {
            m_check.Forget();
            rv = m_check.MatchInfo(m_pToken);
        }
    }
    if (rv != StoreTokenCheck::kTokenMoved) return rv;
    HM_LOG_WARN("store: another process wrote the token; reloading before the key slot is chosen");
    rv = ReloadForWrite();
    return rv == CKR_OK ? LoadObjects() : rv;
}

CK_RV CBuddyStore::ReloadForWrite() {
    const BlockCache pubBefore = GetBlockCache(true);
    const BlockCache prvBefore = GetBlockCache(false);
    const bool prvLoaded = m_prv.loaded;
    CK_RV rv = ReloadFromToken();
    // Inside an operation its reads go under the operation's claim: where a transfer was lost
    // and the recovery claimed the interface again, everything is read again on the new claim
    // (the operation's check then runs on it too).
    while (rv != CKR_OK && m_check.RenewLostClaim(m_pToken)) rv = ReloadFromToken();
    if (rv != CKR_OK) return rv;
    RefreshArea(0);
    RefreshArea(1);
    if (m_mirror.Seg(2).IsOpen()) RefreshArea(2);
    // The objects listed now at blocks the token no longer holds as this view did: the
    // operation may place a block of its own at such a place next. A private view that went
    // with the reload (not logged in) is read afresh by the next login.
    const bool prvFollowed = prvLoaded && m_prv.loaded;
    if (m_pOwner == nullptr) return CKR_OK;
    for (const auto& entry : m_pOwner->GetObjList()) {
        const auto* path = entry.second->IsOnToken() ? BuddyPathOf(entry.second) : nullptr;
        if (path == nullptr || path->GetIndex() > StoreLayout::kMaxAreaSize ||
            (!path->IsPublicArea() && !prvFollowed))
            continue;
        const BlockCache& before = path->IsPublicArea() ? pubBefore : prvBefore;
        const BlockCache& after = GetBlockCache(path->IsPublicArea());
        const auto was = before.find(static_cast<uint32_t>(path->GetIndex()));
        const auto now = after.find(static_cast<uint32_t>(path->GetIndex()));
        if (was != before.end() && (now == after.end() || now->second != was->second))
            m_check.NoteChangedUnder(entry.first);
    }
    return CKR_OK;
}

void CBuddyStore::DropChangedObjects() {
    if (!m_check.AnyChangedUnder() || m_pOwner == nullptr) return;
    auto& list = m_pOwner->GetObjList();
    HandleBook& book = m_pOwner->GetHandleBook();
    for (const CK_OBJECT_HANDLE handle : m_check.TakeChangedUnder()) {
        auto it = list.find(handle);
        if (it == list.end()) continue;
        // The id's next listing is under a handle this process never gave.
        book.ForNew(StoredIdOf(handle));
        delete it->second;
        list.erase(it);
    }
}

CK_RV CBuddyStore::SettleOnTheToken(const std::vector<PlacedBlock>& placed,
                                    const std::vector<PlacedBlock>& removed) {
    ++m_follows;
    // A settling write that fails (another glitch, another state's write while its claim was
    // gone) is settled again from what the token then holds.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        const SettleResult result = SettleOnce(placed, removed);
        if (result == SettleResult::kDone) return CKR_DEVICE_ERROR;
        if (result == SettleResult::kWriteFailed && attempt < kAttempts) continue;
        FollowTheToken();
        return CKR_DEVICE_ERROR;
    }
}

CBuddyStore::SettleResult CBuddyStore::SettleOnce(const std::vector<PlacedBlock>& placed,
                                                  const std::vector<PlacedBlock>& removed) {
    m_check.Forget();
    const bool loggedIn = m_pOwner != nullptr && m_pOwner->IsUserLoggedIn();
    CK_RV rv = ReloadForWrite();
    if (rv != CKR_OK) return SettleResult::kNotRead;
    // The reload reads the private blocks only for a logged-in process; otherwise (the user
    // logged out while the write was broken off) the view's private blocks are not the token's,
    // and a private block is told by the token's private directory alone, which every process
    // reads: the blocks of this write are the entries it wrote.
    const bool privateRead = loggedIn && m_pOwner->IsUserLoggedIn();
    // The settling write is checked as any write: a claim lost inside it compares the token
    // with what was just read, and another state's write meanwhile settles again.
    rv = ConfirmView();
    if (rv == StoreTokenCheck::kTokenMoved) return SettleResult::kWriteFailed;
    if (rv != CKR_OK) return SettleResult::kNotRead;
    auto listed = [this, privateRead](const PlacedBlock& b) {
        if (!b.isPublic && !privateRead) {
            const uint8_t* info = m_mirror.Seg(0).GetData();
            for (size_t i = 0; i < StoreLayout::kPrivateEntries; ++i) {
                const DirEntry e = StoreLayout::ReadDirEntry(info, false, i);
                if (e.offset == b.offset && e.length != 0 && e.length == b.bytes.size())
                    return true;
            }
            return false;
        }
        const BlockCache& cache = GetBlockCache(b.isPublic);
        auto it = cache.find(b.offset);
        return it != cache.end() && it->second == b.bytes;
    };
    bool noneRemovedGone = true, allPlacedListed = true;
    for (const PlacedBlock& b : removed) noneRemovedGone = noneRemovedGone && listed(b);
    for (const PlacedBlock& b : placed) allPlacedListed = allPlacedListed && listed(b);
    const bool asBefore = noneRemovedGone;
    if (!asBefore && !allPlacedListed) {
        HM_LOG_WARN("store: a write broken off beside another process's write cannot be settled; "
                    "the mirror follows the token");
        return SettleResult::kDone;
    }
    HM_LOG_WARN("store: a write broken off beside another process's write is settled %s",
                asBefore ? "as before it" : "as it leaves the token");
    bool any = false;
    // Told by its directory entry alone, a private block written in the place of one the write
    // freed is either of them: it stays as the token has it.
    auto inPlace = [&](const PlacedBlock& b) {
        for (const PlacedBlock& o : asBefore ? removed : placed)
            if (!o.isPublic && o.offset == b.offset) return true;
        return false;
    };
    for (const PlacedBlock& b : asBefore ? placed : removed) {
        if (!listed(b) || (!b.isPublic && !privateRead && inPlace(b))) continue;
        CK_ULONG id = 0;
        if (!GetObjIdFromBlock(b.bytes.data(), b.bytes.size(), &id)) continue;
        rv = !b.isPublic && !privateRead
                 ? m_writer.RemoveEntry(false, static_cast<uint16_t>(b.offset),
                                        static_cast<uint16_t>(b.bytes.size()))
                 : m_writer.Remove(b.isPublic, b.offset, id);
        if (rv != CKR_OK) break;
        any = true;
    }
    if (rv == CKR_OK && any) rv = FlushToToken(0);
    if (rv == CKR_OK) return SettleResult::kDone;
    HM_LOG_WARN("store: settling a broken-off write failed (0x%lX)", static_cast<unsigned long>(rv));
    return SettleResult::kWriteFailed;
}
