// Deleting token objects and key containers.
#include <cstring>

#include "object/CP11Obj_Container.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "store/CertIndex.h"
#include "store/SegmentPairLock.h"
#include "store/StoreTransaction.h"
#include "token/SlotEventCode.h"

using StoreLayout::kMaxAreaSize;

namespace {

// True only when the owner's list maps the object's id to this very pointer, so a different object
// stored under the same id does not pass.
bool InList(CStoreOwner* owner, const CP11ObjBase* obj) {
    auto& list = owner->GetObjList();
    auto it = list.find(obj->GetObjId());
    return it != list.end() && it->second == obj;
}

}  // namespace

// Checks the argument, the token, the slot lock, list membership and that the object has a buddy
// path, then runs the deletion inside WithTokenCheck.
CK_RV CBuddyStore::DeleteObject(CP11ObjBase* obj) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    if (!InList(m_pOwner, obj)) return CKR_OBJECT_HANDLE_INVALID;
    CBuddyPath* path = BuddyPathOf(obj);
    if (path == nullptr) return CKR_GENERAL_ERROR;
    return WithTokenCheck([&] { return DeleteStored(obj); });
}

CK_RV CBuddyStore::DeleteStored(CP11ObjBase* obj) {
    StoreTransaction txn(this);
    // The object's own block, as this process holds it, before its removal takes it out.
    SecureBytes record;
    // The block is copied out of this process's block cache before RemoveObjectRecord runs, so
    // RemoveCopiesOf can still match its bytes after the object's own block is gone.
    if (const CBuddyPath* own = BuddyPathOf(obj)) {
        const BlockCache& blocks = GetBlockCache(own->IsPublicArea());
        const auto at = blocks.find(static_cast<uint32_t>(own->GetIndex()));
        if (at != blocks.end()) record = at->second;
    }
    CK_RV rv = RemoveObjectRecord(obj);
    // Only runs when the cache held the object's block; an empty record skips the search for
    // copies.
    if (rv == CKR_OK && !record.empty()) rv = RemoveCopiesOf(record, obj->GetStoredId());
    if (rv != CKR_OK) return rv;
    CP11Obj_Container* container = m_pOwner->GetContainer(obj->GetObjId());
    // Entry 0 stands for "no container" or "not an entry of it"; in both cases the container is
    // neither rewritten nor removed.
    CK_ULONG entry = container ? container->FindEntry(obj->GetObjId()) : 0;
    // Rewriting the container moves its record; the undo puts the record back, so the
    // container must name the old place and hold the entry again.
    txn.Keep(container);
    CBuddyPath* cpath = container ? BuddyPathOf(container) : nullptr;
    bool dropContainer = false;
    if (container != nullptr && entry != 0) {
        rv = container->SetEntry(entry, 0);
        // A container left empty goes whole: its record is not written again first.
        if (rv == CKR_OK && !container->HasEntries()) {
            // dropContainer is set only when the removal succeeds, so the erase and delete after
            // the commit happen only for a container whose record really went.
            rv = cpath ? RemoveObjectRecord(container) : CKR_GENERAL_ERROR;
            dropContainer = rv == CKR_OK;
        } else if (rv == CKR_OK) {
            rv = m_pOwner->UpdateObject(container);
        }
    }
    // One flush writes the object's removal, the copies' removal and the container change
    // together; any failure before or during it reaches the undo.
    if (rv == CKR_OK) rv = FlushToToken(0);
    // The object stays stored and listed; its container keeps the entry.
    if (rv != CKR_OK) return txn.Undo(rv);
    txn.Commit();
    // The container is taken out of the list and freed only after the commit, because an undo
    // before that needs the live container to hold its entry again.
    if (dropContainer) {
        m_pOwner->GetObjList().erase(container->GetObjId());
        delete container;
    }
    return CKR_OK;
}

namespace {
// What a rewrite changes in the object, to be put back when the operation fails.
struct RewriteUndo {
    CP11ObjBase* obj;
    std::vector<CK_BYTE> value;
    // Together with length and isPublic, this is the buddy path's place before the rewrite, put
    // back by Restore.
    uint64_t offset;
    uint64_t length;
    bool isPublic;
};

// Returns an empty vector when the attribute or its value is missing, so Restore then sets an
// empty CKA_VALUE.
std::vector<CK_BYTE> ValueOf(const CP11ObjBase* obj) {
    const CP11ObjAttr* a = obj->GetAttr(CKA_VALUE);
    if (a == nullptr || a->Value() == nullptr) return {};
    return std::vector<CK_BYTE>(a->Value(), a->Value() + a->Length());
}

// Puts the value back first, then the path's index, length and area; an object without a buddy
// path gets its value back only.
void Restore(const RewriteUndo& u) {
    u.obj->SetAttr(CKA_VALUE, u.value.data(), u.value.size());
    if (CBuddyPath* path = BuddyPathOf(u.obj)) {
        path->SetIndex(u.offset);
        path->SetLength(u.length);
        path->SetPublicArea(u.isPublic);
    }
}
}  // namespace

// One transaction spans the rewrites and the deletion; DeleteObject's flush writes both.
CK_RV CBuddyStore::DeleteObjectWithRewrites(CP11ObjBase* obj,
                                            const std::vector<StoreValueRewrite>& rewrites) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    if (!InList(m_pOwner, obj)) return CKR_OBJECT_HANDLE_INVALID;
    return WithTokenCheck([&] { return DeleteWithRewrites(obj, rewrites); });
}

CK_RV CBuddyStore::DeleteWithRewrites(CP11ObjBase* obj,
                                      const std::vector<StoreValueRewrite>& rewrites) {
    StoreTransaction txn(this);
    std::vector<RewriteUndo> undo;
    for (const StoreValueRewrite& r : rewrites) {
        // Rewrites naming null, the object being deleted, or an object missing from the owner list
        // are skipped without a log.
        const CBuddyPath* path = r.obj != nullptr && r.obj != obj && InList(m_pOwner, r.obj)
                                     ? BuddyPathOf(r.obj)
                                     : nullptr;
        if (path == nullptr) continue;
        RewriteUndo u{r.obj, ValueOf(r.obj), path->GetIndex(), path->GetLength(), path->IsPublicArea()};
        CK_RV rv = r.obj->SetAttr(CKA_VALUE, r.value.data(), r.value.size());
        if (rv == CKR_OK) rv = ReplaceRecord(r.obj, r.isLabel25 ? 1 : 2);
        // A failed rewrite is logged and undone at once and never enters the undo list; the
        // deletion still goes ahead without it.
        if (rv != CKR_OK) {
            HM_LOG_WARN("store: index rewrite skipped (0x%lX)", static_cast<unsigned long>(rv));
            Restore(u);
            continue;
        }
        undo.push_back(std::move(u));
    }
    // Goes through DeleteObject, so the same checks and the same flush apply as for a direct
    // deletion.
    CK_RV rv = DeleteObject(obj);
    if (rv != CKR_OK) {
        rv = txn.Undo(rv);
        // Restored in reverse order: if one object was rewritten twice, the first saved state is
        // applied last, leaving its value from before both rewrites.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) Restore(*it);
        return rv;
    }
    txn.Commit();
    return CKR_OK;
}

CK_RV CBuddyStore::RemoveContainerEntry(CP11Obj_Container* container, CK_ULONG entry) {
    if (!InList(m_pOwner, container)) return CKR_OBJECT_HANDLE_INVALID;
    const CK_ULONG id = container->GetEntry(entry);
    // An empty slot or an id no longer in the list counts as already removed.
    if (id == 0) return CKR_OK;
    auto& list = m_pOwner->GetObjList();
    auto it = CStoreOwner::FindStored(list, id);
    if (it == list.end()) return CKR_OK;
    CP11ObjBase* obj = it->second;
    // A container is never a member: an entry naming one (this one included) comes from a
    // damaged record, and following it would delete the container being walked.
    if (dynamic_cast<CP11Obj_Container*>(obj) != nullptr) {
        HM_LOG_WARN("store: container entry %lu names a container; skipped",
                    static_cast<unsigned long>(entry));
        return CKR_OK;
    }
    CBuddyPath* path = BuddyPathOf(obj);
    if (!obj->IsOnToken() || path == nullptr) return CKR_GENERAL_ERROR;
    const CP11ObjAttr* cls = obj->GetAttr(CKA_CLASS);
    if (cls != nullptr && cls->ULONGValue() == CKO_CERTIFICATE) {
        CK_ULONG pos = 0, len = 0;
        if (!obj->GetValuePosInBlock(&pos, &len)) return CKR_GENERAL_ERROR;
        // The certificate's value position is relative to its block. For example, a block at 0x200
        // with its value at 0x10 and length 0x80 is passed as offset 0x210 and length 0x80.
        CertIndex::ClearReferences(m_pOwner, this, pos + path->GetIndex(), len);
    }
    CK_RV rv = RemoveObjectRecord(obj);
    if (rv != CKR_OK) return rv;
    // The handle is read before the erase invalidates the iterator; the delete event still needs
    // it after the object is freed.
    const CK_OBJECT_HANDLE handle = it->first;
    list.erase(it);
    delete obj;
    m_pOwner->SendSlotEvent(VZ_EVENT_OBJ_DELETE, handle);
    return CKR_OK;
}

// Every block the deletion frees is compared with the token before the first goes: the
// deletion has no undo, and a difference found half way would leave keys without their container.
CK_RV CBuddyStore::MatchContainerBlocks(CP11Obj_Container* container) {
    // Starts with the container itself, then adds entries 1 to 6 that resolve to token objects
    // other than containers, following the same rule as RemoveContainerEntry.
    std::vector<const CP11ObjBase*> objects{container};
    auto& list = m_pOwner->GetObjList();
    for (CK_ULONG e = 1; e <= 6; ++e) {
        const CK_ULONG id = container->GetEntry(e);
        auto it = id != 0 ? CStoreOwner::FindStored(list, id) : list.end();
        if (it != list.end() && it->second->IsOnToken() &&
            dynamic_cast<CP11Obj_Container*>(it->second) == nullptr)
            objects.push_back(it->second);
    }
    for (const CP11ObjBase* obj : objects) {
        const CBuddyPath* path = BuddyPathOf(obj);
        if (path == nullptr) continue;
        // Any object flagged by m_check ends the whole check before a lock is taken.
        if (m_check.ChangedUnder(obj->GetObjId())) return CKR_OBJECT_HANDLE_INVALID;
        const int area = path->IsPublicArea() ? 1 : 2;
        // Each object locks its own area together with segment 0, and the lock is released at the
        // end of every iteration.
        SegmentPairLock lock(m_mirror.Seg(area), m_mirror.Seg(0));
        CK_RV rv = lock.Take();
        if (rv == CKR_OK) rv = CheckInfoCurrent(area);
        // The narrowing to uint16_t happens only after both values are checked against
        // kMaxAreaSize.
        if (rv == CKR_OK && path->GetIndex() <= kMaxAreaSize && path->GetLength() <= kMaxAreaSize)
            rv = MatchToken(path->IsPublicArea(), static_cast<uint16_t>(path->GetIndex()),
                            static_cast<uint16_t>(path->GetLength()));
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CBuddyStore::DeleteContainer(const std::string& name) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    return WithTokenCheck([&]() -> CK_RV {
        CP11Obj_Container* c = m_pOwner->GetContainer(name);
        // A name with no container is treated as already deleted.
        if (c == nullptr) return CKR_OK;
        if (!InList(m_pOwner, c)) return CKR_OBJECT_HANDLE_INVALID;
        const CK_RV rv = MatchContainerBlocks(c);
        return rv == CKR_OK ? DeleteContainerRecords(c) : rv;
    });
}

CK_RV CBuddyStore::DeleteContainerRecords(CP11Obj_Container* c) {
    static const CK_ULONG kOrder[] = {2, 5, 1, 4, 3, 6};
    // A failing entry stops the walk: entries removed so far stay removed, and the container
    // record and the flush are skipped.
    for (CK_ULONG e : kOrder) {
        CK_RV rv = RemoveContainerEntry(c, e);
        if (rv != CKR_OK) return rv;
    }
    CBuddyPath* path = BuddyPathOf(c);
    if (path == nullptr) return CKR_GENERAL_ERROR;
    CK_RV rv = RemoveObjectRecord(c);
    if (rv != CKR_OK) return rv;
    CK_ULONG handle = c->GetObjId();
    // The container leaves the list even if the flush below fails; the delete event is sent only
    // on success.
    m_pOwner->GetObjList().erase(handle);
    delete c;
    rv = FlushToToken(0);
    if (rv == CKR_OK) m_pOwner->SendSlotEvent(VZ_EVENT_OBJ_DELETE, handle);
    return rv;
}
