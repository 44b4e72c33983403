// Turning PKCS#11 objects into records: create, rewrite and delete, with key containers.
#include <cstring>

#include "object/CP11AsymKeyObj.h"
#include "object/CP11Obj_Cert.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "store/StoreTransaction.h"
#include "store/StoreWriteGuard.h"
#include "token/SlotEventCode.h"

namespace {
constexpr char kLabel25[] = "3AEBAB25";  // with its terminating zero: 9 bytes
constexpr char kLabel26[] = "3AEBAB26";

CK_ULONG ClassOf(const CP11ObjBase* obj) {
    const CP11ObjAttr* a = obj->GetAttr(CKA_CLASS);
    return a ? a->ULONGValue() : CK_ULONG(-1);
}

bool InContainer(CK_ULONG cls) {
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// 1 "3AEBAB25", 2 "3AEBAB26", 0 any other object.
int LabelKind(const CP11ObjBase* obj) {
    if (ClassOf(obj) != CKO_DATA) return 0;
    const CP11ObjAttr* label = obj->GetAttr(CKA_LABEL);
    if (label == nullptr || label->Length() < sizeof(kLabel25)) return 0;
    if (memcmp(label->Value(), kLabel25, sizeof(kLabel25)) == 0) return 1;
    if (memcmp(label->Value(), kLabel26, sizeof(kLabel26)) == 0) return 2;
    return 0;
}

// The object is in the owner's list already: a new object is listed by its write alone.
bool ListedAsIs(CStoreOwner* owner, const CP11ObjBase* obj) {
    if (owner == nullptr || obj->GetObjId() == 0) return false;
    const auto& list = owner->GetObjList();
    auto it = list.find(obj->GetObjId());
    return it != list.end() && it->second == obj;
}

std::string ContainerNameOf(const CP11ObjBase* obj) {
    const CP11ObjAttr* a = obj->GetAttr(CKA_CONTAINER_NAME);
    if (a == nullptr || a->Length() == 0) return std::string();
    std::string name(reinterpret_cast<const char*>(a->Value()), a->Length());
    return name.substr(0, name.find('\0'));
}

}  // namespace

CK_RV CBuddyStore::PrepareContainerName(CP11ObjBase* obj) {
    if (auto* key = dynamic_cast<CP11AsymKeyObj*>(obj))
        if (dynamic_cast<CP11Obj_RSAPrvKey*>(obj) || dynamic_cast<CP11Obj_RSAPubKey*>(obj))
            return key->MakeContainerName(0);
    if (auto* cert = dynamic_cast<CP11Obj_Cert*>(obj)) return cert->MakeContainerName(0);
    return CKR_OK;
}

CK_RV CBuddyStore::SaveObject(CP11ObjBase* obj) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CK_BYTE* raw = nullptr;
    CK_ULONG size = 0;
    if (!obj->BuildObjBlock(&raw, &size, true) || raw == nullptr) return CKR_GENERAL_ERROR;
    SecureBytes block(raw, raw + size);
    CK_ULONG offset = 0;
    const bool isPublic = !obj->IsPrivate();
    // Labelled objects have fixed public entries; a private one goes through the general writer.
    const int kind = LabelKind(obj);
    CK_RV rv = kind != 0 && isPublic
                   ? WriteLabelledRecord(kind == 1, block.data(), block.size(), &offset)
                   : WriteObjectRecord(isPublic, block.data(), block.size(), &offset);
    if (rv != CKR_OK) return rv;
    if (CBuddyPath* path = BuddyPathOf(obj)) {
        path->SetIndex(offset);
        path->SetLength(size);
        path->SetPublicArea(isPublic);
    } else {
        delete obj->GetPath();
        obj->SetPath(new CBuddyPath(offset, size, isPublic));
    }
    return CKR_OK;
}

// Files a key or certificate in its container; a new container is made and stored. The
// caller's transaction undoes all of it: the records, the entry and place of a container that
// was there, the listing of one that was made.
CK_RV CBuddyStore::FileInContainer(CP11ObjBase* obj, StoreTransaction& txn,
                                   CP11Obj_Container** touched, bool* created) {
    CK_ULONG cls = ClassOf(obj);
    std::string name = ContainerNameOf(obj);
    if (name.empty()) return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG entry = 0;
    if (cls == CKO_CERTIFICATE) {
        auto* cert = dynamic_cast<CP11Obj_Cert*>(obj);
        entry = cert ? cert->GetContainerIndex() : 0;
        if (entry == 0) entry = 3;
    } else if (auto* key = dynamic_cast<CP11AsymKeyObj*>(obj)) {
        entry = key->GetContainerEntry();
        if (entry == 0) entry = cls == CKO_PRIVATE_KEY ? 2 : 1;
    } else {
        entry = cls == CKO_PRIVATE_KEY ? 2 : 1;
    }
    if (CP11Obj_Container* c = m_pOwner->GetContainer(name)) {
        *touched = c;
        txn.Keep(c);
        return c->SetEntry(entry, obj->GetObjId());
    }
    auto fresh = std::make_unique<CP11Obj_Container>(obj->GetSlotId());
    fresh->SetSlot(m_pOwner->GetObjectContext());
    CK_RV rv = fresh->InitDefaultAttrs();
    ContainerValue value{};
    value.entries[entry - 1] = static_cast<uint32_t>(obj->GetObjId());
    if (rv == CKR_OK) rv = fresh->SetAttr(CKA_VALUE, &value, sizeof(value));
    // The member's own bytes (a name the module makes ends in its NUL): the member loaded in
    // another process takes its name from the container and reads it as its maker does.
    const CP11ObjAttr* own = obj->GetAttr(CKA_CONTAINER_NAME);
    if (rv == CKR_OK) rv = fresh->SetAttr(CKA_CONTAINER_NAME, own->Value(), own->Length());
    if (rv != CKR_OK) return rv;
    if (m_pOwner->_AddObjToList(fresh.get()) != CKR_OK) return CKR_GENERAL_ERROR;
    *touched = fresh.release();
    *created = true;
    txn.Adopt(*touched);
    return SaveObject(*touched);
}

// Steps shared by CreateObject and CreateLabelledDataObject: container work and the record.
// A failure here or later is undone by the caller's transaction.
CK_RV CBuddyStore::CreateStored(CP11ObjBase* obj, StoreTransaction& txn) {
    CK_RV rv = PrepareContainerName(obj);
    if (rv != CKR_OK) return rv;
    CK_ULONG cls = ClassOf(obj);
    // A secret key's value would sit in the public area, readable without a PIN.
    if (cls == CKO_SECRET_KEY && !obj->IsPrivate()) return CKR_TEMPLATE_INCONSISTENT;
    CP11Obj_Container* container = nullptr;
    bool created = false;
    if (InContainer(cls)) rv = FileInContainer(obj, txn, &container, &created);
    if (rv == CKR_OK) {
        rv = SaveObject(obj);
        if (rv != CKR_OK) m_pOwner->SendSlotEvent(VZ_EVENT_WRITE_ERR, cls);
    }
    if (rv == CKR_OK && container != nullptr && !created) rv = m_pOwner->UpdateObject(container);
    if (rv == CKR_OK && container != nullptr && created) rv = WriteObjectToArea(container);
    return rv;
}

// Every new token object goes this one way: within one hold of the token, under the claim its
// check ran under, the check first (ConfirmView, with the reload and a new run where the token
// changed), then every choice from that view (the key slot and the key a key object sends, its
// id, its place), then the writes, and only then the object in the owner's list under its
// handle. No handle is given from a view another shared state has changed since. Once the
// write has ended, whatever its result, the private values of a key it sent to a key slot leave
// the process (DropSentKey): the token keeps them. A write placed again sends them again from
// the object, so they go only where this write is the outermost operation (one nested in
// another may run again with it, and the outer one's caller drops them), and before the object
// is listed, where other threads may read it.
CK_RV CBuddyStore::StoreNewObjects(const std::vector<CP11ObjBase*>& objs,
                                   const BeforeRecords& before, bool quiet) {
    struct DropSentKeys {
        const std::vector<CP11ObjBase*>& objs;
        bool outermost;
        bool done = false;
        void Now() {
            if (done || !outermost) return;
            done = true;
            for (CP11ObjBase* obj : objs)
                if (obj != nullptr) obj->DropSentKey();
        }
        ~DropSentKeys() { Now(); }
    } dropSentKeys{objs, !m_check.InOperation()};
    if (objs.empty()) return CKR_ARGUMENTS_BAD;
    for (CP11ObjBase* obj : objs) {
        if (obj == nullptr || ListedAsIs(m_pOwner, obj)) return CKR_ARGUMENTS_BAD;
        // A secret key's value would sit in the public area, readable without a PIN: refused
        // before anything goes to the token.
        if (ClassOf(obj) == CKO_SECRET_KEY && !obj->IsPrivate()) return CKR_TEMPLATE_INCONSISTENT;
    }
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    return WithTokenCheck([&]() -> CK_RV {
        // This process's objects and blocks as the shared mirror holds them (also after a reload
        // of this operation): the ids, places and key slots chosen below are free in them. A
        // listing the token broke off still holds every block, which is what the choices read.
        LoadObjects();
        StoreTransaction txn(this);
        CK_RV rv = ConfirmView();
        if (rv == CKR_OK && before) rv = before();
        for (CP11ObjBase* obj : objs) {
            if (rv == CKR_OK) rv = obj->SendKeyToToken();
            if (rv == CKR_OK) rv = NoteKeyToConfirm(obj);
            // An id given under a view the token no longer holds goes with that view.
            if (rv == CKR_OK) rv = obj->SetObjId(0);
            if (rv == CKR_OK) rv = AssignObjectHandle(obj);
            if (rv == CKR_OK) rv = CreateStored(obj, txn);
        }
        if (rv != CKR_OK) return txn.Undo(rv);
        if (quiet) {
            rv = FlushToToken(0);
        } else {
            // A write sent back to be placed again is no write error.
            CK_RV shown = CKR_OK;
            StoreWriteGuard guard(m_pOwner, ClassOf(objs.front()), &shown);
            rv = FlushToToken(0);
            if (rv != CKR_OK) rv = txn.Undo(rv);
            shown = rv == StoreTokenCheck::kTokenMoved ? CKR_OK : rv;
        }
        if (rv != CKR_OK) return txn.Undo(rv);
        dropSentKeys.Now();
        size_t listed = 0;
        for (; listed < objs.size() && rv == CKR_OK; ++listed)
            rv = m_pOwner->_AddObjToList(objs[listed]);
        if (rv != CKR_OK) {
            // Not reached while handles are given once: the records go again.
            for (size_t i = 0; i + 1 < listed; ++i) m_pOwner->GetObjList().erase(objs[i]->GetObjId());
            return txn.Undo(CKR_GENERAL_ERROR);
        }
        txn.Commit();
        if (!quiet)
            for (CP11ObjBase* obj : objs) m_pOwner->SendSlotEvent(VZ_EVENT_OBJ_CREATE, obj->GetObjId());
        return CKR_OK;
    });
}

CK_RV CBuddyStore::CreateObject(CP11ObjBase* obj, const BeforeRecords& before) {
    return StoreNewObjects({obj}, before, false);
}

// Pending writes are never left behind: the record is flushed, without events.
CK_RV CBuddyStore::CreateLabelledDataObject(CP11ObjBase* obj) {
    return StoreNewObjects({obj}, nullptr, true);
}

// Both halves in one write: a failure of either leaves neither on the token.
CK_RV CBuddyStore::CreateObjectPair(CP11ObjBase* first, CP11ObjBase* second,
                                    const BeforeRecords& before) {
    if (first == nullptr || second == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CP11ObjBase*> objs;
    for (CP11ObjBase* obj : {first, second})
        if (obj->IsOnToken()) objs.push_back(obj);
    return objs.empty() ? CKR_OK : StoreNewObjects(objs, before, false);
}

CK_RV CBuddyStore::WriteObject(CP11ObjBase* obj) { return StoreNewObjects({obj}, nullptr, false); }

CK_RV CBuddyStore::WriteNewObject(CK_ULONG handle) {
    CK_RV rv = CKR_OK;
    StoreWriteGuard guard(m_pOwner, 1, &rv);
    rv = FlushToToken(0);
    if (rv == CKR_OK && handle != 0) m_pOwner->SendSlotEvent(VZ_EVENT_OBJ_CREATE, handle);
    return rv;
}

// Plans before it removes: the new block must fit with the old extent counted free, else the
// old record stays and 0x31 is returned. A privacy change moves the record to the other area.
CK_RV CBuddyStore::ReplaceRecord(CP11ObjBase* obj, int labelKind) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    CBuddyPath* path = BuddyPathOf(obj);
    if (path == nullptr) return CKR_GENERAL_ERROR;
    CK_BYTE* raw = nullptr;
    CK_ULONG size = 0;
    if (!obj->BuildObjBlock(&raw, &size, true) || raw == nullptr) return CKR_GENERAL_ERROR;
    SecureBytes block(raw, raw + size);
    bool newPublic = !obj->IsPrivate();
    if (ClassOf(obj) == CKO_SECRET_KEY && newPublic) return CKR_TEMPLATE_INCONSISTENT;
    StoreTransaction txn(this);
    CK_ULONG offset = 0;
    CK_RV rv = CKR_DEVICE_MEMORY;
    // First a place beside the old record: the record is never missing from the mirror.
    if (labelKind == 0 || !newPublic) {
        rv = WriteObjectRecord(newPublic, block.data(), block.size(), &offset, obj);
        if (rv == CKR_OK) rv = RemoveObjectRecord(obj);
        if (rv == CKR_OK) {
            txn.Commit();
            path->SetIndex(offset);
            path->SetLength(size);
            path->SetPublicArea(newPublic);
            return CKR_OK;
        }
        if (rv != CKR_DEVICE_MEMORY) return txn.Undo(rv);
        txn.Undo(rv);
    }
    // The first attempt is undone or never ran: its transaction must not undo the retry's
    // work when it goes out of scope.
    txn.Commit();
    StoreTransaction retry(this);
    rv = RemoveObjectRecord(obj);
    if (rv != CKR_OK) return rv;
    if (labelKind != 0 && newPublic)
        rv = WriteLabelledRecord(labelKind == 1, block.data(), block.size(), &offset, obj);
    else
        rv = WriteObjectRecord(newPublic, block.data(), block.size(), &offset, obj);
    if (rv != CKR_OK) return rv;  // the transaction lists the old record again
    retry.Commit();
    path->SetIndex(offset);
    path->SetLength(size);
    path->SetPublicArea(newPublic);
    return CKR_OK;
}

CK_RV CBuddyStore::WriteObjectToArea(CP11ObjBase* obj) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    return WithTokenCheck([&] { return ReplaceRecord(obj, LabelKind(obj)); });
}

CK_RV CBuddyStore::WriteObjectToAreaEx(CP11ObjBase* obj, CK_BYTE isLabel25) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    return WithTokenCheck([&] { return ReplaceRecord(obj, isLabel25 ? 1 : 2); });
}

// One transaction spans the record and the flush: a flush that fails takes the record back, so
// the mirror never keeps a change the caller was told failed for the next flush to store.
CK_RV CBuddyStore::RewriteObject(CP11ObjBase* obj) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    if (BuddyPathOf(obj) == nullptr) return CKR_GENERAL_ERROR;
    return WithTokenCheck([&]() -> CK_RV {
        StoreTransaction txn(this);
        txn.Keep(obj);
        CK_RV rv = WriteObjectToArea(obj);
        if (rv == CKR_OK) rv = FlushToToken(0);
        if (rv != CKR_OK) return txn.Undo(rv);
        txn.Commit();
        return CKR_OK;
    });
}
