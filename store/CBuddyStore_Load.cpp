// Turning the blocks of reloaded areas into the owner's token objects.
#include <cstring>
#include <memory>
#include <set>

#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "object/CDESKeyObj.h"
#include "object/CP11Obj_Cert.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_Data.h"
#include "object/CP11Obj_Mech.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "object/CSCB2KeyObj.h"
#include "object/CSSF33KeyObj.h"
#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"

namespace {
// A 32-bit attribute value of a block: present with at least 4 value bytes.
bool GetBlockULong(const CK_BYTE* block, CK_ULONG size, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
    if (out == nullptr) return false;
    CK_ATTRIBUTE a{};
    if (!FindAttrInBlock(block, size, type, &a) || a.pValue == nullptr || a.ulValueLen < 4)
        return false;
    uint32_t v;
    memcpy(&v, a.pValue, 4);
    *out = v;
    return true;
}

using Maker = CP11ObjBase* (*)(CK_SLOT_ID);
template <class T>
CP11ObjBase* Make(CK_SLOT_ID id) {
    return new T(id);
}

struct SecretKind {
    CK_KEY_TYPE type;
    Maker make;
};
const SecretKind kSecretKinds[] = {
    {CKK_RC2, Make<CRC2KeyObj>},     {CKK_RC4, Make<CRC4KeyObj>},
    {CKK_DES, Make<CDESKeyObj>},     {CKK_DES3, Make<C3DESKeyObj>},
    {CKK_AES, Make<CAESKeyObj>},     {0x80000021UL, Make<CSSF33KeyObj>},
    {0x80000028UL, Make<CSCB2KeyObj>},
};
}  // namespace

// Builds the object of a block by its class (and key or certificate type). CKR_OK with a
// null result: the class builds nothing.
CK_RV CBuddyStore::BuildFromBlock(bool containers, const CK_BYTE* block, CK_ULONG size,
                                  CP11ObjBase** out) {
    *out = nullptr;
    CK_ULONG cls = 0, sub = 0;
    GetBlockULong(block, size, CKA_CLASS, &cls);
    CK_SLOT_ID slot = m_pOwner->GetSlotId();
    if (containers) {
        *out = new CP11Obj_Container(slot);
        (*out)->SetSlot(m_pOwner->GetObjectContext());
        return CKR_OK;
    }
    switch (cls) {
        case CKO_DATA: *out = new CP11Obj_Data(slot); break;
        case CKO_CERTIFICATE:
            if (!GetBlockULong(block, size, CKA_CERTIFICATE_TYPE, &sub))
                return CKR_TEMPLATE_INCONSISTENT;
            if (sub == CKC_X_509) *out = new CP11Obj_Cert(slot);
            break;
        case CKO_PUBLIC_KEY: *out = new CP11Obj_RSAPubKey(slot); break;
        case CKO_PRIVATE_KEY: *out = new CP11Obj_RSAPrvKey(slot); break;
        case CKO_SECRET_KEY:
            if (!GetBlockULong(block, size, CKA_KEY_TYPE, &sub)) return CKR_TEMPLATE_INCONSISTENT;
            for (const SecretKind& k : kSecretKinds)
                if (k.type == sub) *out = k.make(slot);
            break;
        case CKO_MECHANISM: *out = new CP11Obj_Mech(slot); break;
        default: break;
    }
    if (*out != nullptr) (*out)->SetSlot(m_pOwner->GetObjectContext());
    return CKR_OK;
}

// One pass over an area's blocks. A block that fails is skipped and logged (offset and id,
// never bytes); the first error is kept for the caller.
CK_RV CBuddyStore::LoadPass(bool isPublic, bool containers, const BlockCache& before,
                            CK_RV* firstError) {
    auto& list = m_pOwner->GetObjList();
    auto fail = [&](uint32_t offset, CK_ULONG id, CK_RV rv) {
        HM_LOG_WARN("store: block at %u (id %lu) not loaded: 0x%lX", offset,
                    static_cast<unsigned long>(id), static_cast<unsigned long>(rv));
        if (*firstError == CKR_OK) *firstError = rv;
    };
    for (const auto& entry : GetBlockCache(isPublic)) {
        const CK_BYTE* block = entry.second.data();
        CK_ULONG size = entry.second.size(), cls = 0, id = 0;
        if (!GetBlockULong(block, size, CKA_CLASS, &cls)) continue;
        if ((cls == CKO_CONTAINER) != containers) continue;
        if (!GetObjIdFromBlock(block, size, &id) || id == 0) continue;
        auto it = list.find(id);
        if (it != list.end()) {
            CP11ObjBase* obj = it->second;
            const CP11ObjAttr* oc = obj->GetAttr(CKA_CLASS);
            if (oc != nullptr && oc->ULONGValue() == cls && obj->IsOnToken()) {
                auto same = before.find(entry.first);
                CBuddyPath* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
                bool unchanged = same != before.end() && same->second == entry.second &&
                                 path != nullptr && path->GetIndex() == entry.first;
                if (!unchanged) obj->LoadUpdateObject(isPublic, block, size);
                if (path != nullptr) {
                    path->SetIndex(entry.first);
                    path->SetLength(size);
                    path->SetPublicArea(isPublic);
                } else {
                    obj->SetPath(new CBuddyPath(entry.first, size, isPublic));
                }
                continue;
            }
            if (!obj->IsOnToken()) {
                fail(entry.first, id, CKR_GENERAL_ERROR);
                continue;
            }
            list.erase(it);
            delete obj;
        }
        CP11ObjBase* raw = nullptr;
        CK_RV rv = BuildFromBlock(containers, block, size, &raw);
        std::unique_ptr<CP11ObjBase> obj(raw);
        if (rv != CKR_OK) {
            fail(entry.first, id, rv);
            continue;
        }
        if (!obj) continue;
        rv = obj->InitDefaultAttrs();
        if (rv == CKR_OK) rv = obj->LoadUpdateObject(isPublic, block, size);
        if (rv == CKR_OK && obj->GetObjId() != id) rv = CKR_GENERAL_ERROR;
        if (rv == CKR_OK && list.count(id) != 0) rv = CKR_GENERAL_ERROR;  // duplicate id
        if (rv != CKR_OK) {
            if (!containers) fail(entry.first, id, rv);
            continue;
        }
        delete obj->GetPath();
        obj->SetPath(new CBuddyPath(entry.first, size, isPublic));
        list.emplace(id, obj.release());
    }
    return *firstError;
}

// Every writer of the change counters and of the ahead mark holds the slot lock. The caller
// holds it too, or (from IsViewCurrent) only the owner's thread lock, so they are read
// atomically and without the segment locks. Equal to what this process last saw they promise the
// same view the full pass below would keep; a writer elsewhere that has not finished comes after
// a caller that finds the view current, which reads nothing else of the mirrors.
bool CBuddyStore::ViewCurrent() const {
    if (m_mirror.IsStale() || m_mirror.ReloadDue(true) || !IsPublicAreaOpen() || !IsAttached() ||
        !m_pub.loaded)
        return false;
    const uint32_t info = m_mirror.Seg(0).GetChangeCount(), pub = m_mirror.Seg(1).GetChangeCount();
    if (info == 0 || pub == 0 || info != m_mirror.Seen(0) || pub != m_mirror.Seen(1)) return false;
    if (m_flush.MirrorAheadOfToken()) return false;
    if (!m_pOwner->IsUserLoggedIn()) return true;
    const uint32_t prv = m_mirror.Seg(2).IsOpen() ? m_mirror.Seg(2).GetChangeCount() : 0;
    return !m_mirror.ReloadDue(false) && m_login.IsJoined() && m_prv.loaded && prv != 0 &&
           prv == m_mirror.Seen(2);
}

// Called holding only the owner's thread lock, while writers in other processes may be at work.
// An owner logged in, or still counted as logged in, or with the private mirror in view has
// shared work to do (reload or drop the mirror, leave the count), which needs the slot lock.
bool CBuddyStore::IsViewCurrent() const {
    if (m_pOwner == nullptr || m_pOwner->IsUserLoggedIn() || m_login.IsJoined()) return false;
    if (m_mirror.Seg(2).IsOpen() && m_mirror.Seg(2).GetChangeCount() != 0) return false;
    return ViewCurrent();
}

CK_RV CBuddyStore::LoadObjects() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (ViewCurrent()) {
        if (!m_pOwner->IsUserLoggedIn()) m_login.DropPrivateMirrorIfUnused();
        return CKR_OK;
    }
    if (m_mirror.IsStale()) DetachStore();
    // An area no process could read yet is read again now.
    if (!IsPublicAreaOpen() || m_mirror.Seg(1).GetChangeCount() == 0) {
        CK_RV rv = AttachPublicArea(true);
        if (rv != CKR_OK) return rv;
    }
    // Checked after the attach too: a process that just joined the mirrors must not show what
    // a dead writer left there.
    if (IsPublicAreaOpen() && m_mirror.Seg(0).Lock() == 0) {
        bool ahead = false;
        {
            ShareMemoryLockHolder hold(&m_mirror.Seg(0));
            ahead = m_flush.MirrorAheadOfToken();
        }
        if (ahead) {
            CK_RV rv = ReattachFromToken();
            if (rv != CKR_OK) return rv;
        }
    }
    RefreshArea(0);
    if (!IsAttached()) return CKR_TOKEN_NOT_RECOGNIZED;
    BlockCache pubBefore = GetBlockCache(true), prvBefore = GetBlockCache(false);
    std::set<CK_ULONG> ids;
    auto collect = [&ids](const BlockCache& cache) {
        for (const auto& b : cache) {
            CK_ULONG id = 0;
            if (GetObjIdFromBlock(b.second.data(), b.second.size(), &id) && id != 0)
                ids.insert(id);
        }
    };
    bool pubReloaded = false, prvReloaded = false;
    if ((RefreshArea(1) || m_mirror.ReloadDue(true)) && m_pub.loaded) {
        m_mirror.SetReloadDue(true, false);
        pubReloaded = true;
        collect(GetBlockCache(true));
    }
    if (m_pOwner->IsUserLoggedIn()) {
        if (!m_mirror.Seg(2).IsOpen() || m_mirror.Seg(2).GetChangeCount() == 0 ||
            !m_login.IsJoined())
            AttachPrivateArea();
        if (m_login.IsJoined() && (RefreshArea(2) || m_mirror.ReloadDue(false)) &&
            m_prv.loaded) {
            m_mirror.SetReloadDue(false, false);
            prvReloaded = true;
            collect(GetBlockCache(false));
        }
    } else {
        m_login.DropPrivateMirrorIfUnused();
    }
    auto& list = m_pOwner->GetObjList();
    for (auto it = list.begin(); it != list.end();) {
        CP11ObjBase* o = it->second;
        bool area = o->IsPrivate() ? prvReloaded : pubReloaded;
        if (o->IsOnToken() && area && ids.count(it->first) == 0) {
            delete o;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    CK_RV first = CKR_OK;
    if (pubReloaded) {
        LoadPass(true, true, pubBefore, &first);
        LoadPass(true, false, pubBefore, &first);
    }
    if (prvReloaded) {
        LoadPass(false, true, prvBefore, &first);
        LoadPass(false, false, prvBefore, &first);
    }
    return first;
}
