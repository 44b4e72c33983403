// Writes checked against the token: the compare made before a write changes the mirror, the
// reload when the token holds something else, and what this process's objects make of it.
#include "object/CP11ObjBase.h"
#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"

CK_RV CBuddyStore::MatchToken(bool isPublic, uint16_t offset, uint16_t length) {
    m_check.TakeBase(m_mirror.Seg(0).GetData());
    if (length == 0) return m_check.MatchInfo(m_pToken);
    // A block freed: its bytes now; the directories before the flush writes anything.
    const CK_RV rv = m_check.MatchBlock(m_pToken, isPublic, offset, length);
    if (rv == CKR_OK) m_check.SetInfoDue();
    return rv;
}

CK_RV CBuddyStore::WithTokenCheck(const std::function<CK_RV()>& operation, CP11ObjBase* created) {
    StoreTokenCheck::Scope scope(m_check, m_pToken);
    // An inner operation hands the difference to the outermost one, which undoes it all first.
    if (!scope.Outermost()) return operation();
    bool reloaded = false;
    for (;;) {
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
        // The token changed again within this hold: no write of this operation reached it.
        if (reloaded) return CKR_DEVICE_ERROR;
        HM_LOG_WARN("store: another process wrote the token; reloading before the write");
        rv = ReloadForWrite();
        if (rv == CKR_OK && created != nullptr) rv = RenewIdIfTaken(created);
        if (rv != CKR_OK) return rv;
        reloaded = true;
        m_check.Forget();
    }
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

// A new object took its id from this process's view; a block another process stored under that
// id would make two blocks of one id, and the loader keeps only one of them.
CK_RV CBuddyStore::RenewIdIfTaken(CP11ObjBase* obj) {
    const CK_ULONG id = StoredIdOf(obj->GetObjId());
    bool taken = false;
    for (const bool pub : {true, false})
        for (const auto& b : GetBlockCache(pub)) {
            CK_ULONG other = 0;
            taken = taken || (GetObjIdFromBlock(b.second.data(), b.second.size(), &other) &&
                              other == id);
        }
    if (!taken || m_pOwner == nullptr) return CKR_OK;
    auto& list = m_pOwner->GetObjList();
    auto it = list.find(obj->GetObjId());
    const bool listed = it != list.end() && it->second == obj;
    if (listed) list.erase(it);
    obj->SetObjId(0);
    CK_RV rv = AssignObjectHandle(obj);
    if (rv == CKR_OK && listed && !list.emplace(obj->GetObjId(), obj).second)
        rv = CKR_GENERAL_ERROR;
    HM_LOG_INFO("store: a new object's id %lu was taken on the token; now %lu",
                static_cast<unsigned long>(id), static_cast<unsigned long>(StoredIdOf(obj->GetObjId())));
    return rv;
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
