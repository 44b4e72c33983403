// Turning the blocks of reloaded areas into the owner's token objects.
#include "store/StoreLoader.h"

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

// Builds the object of a block by its class (and key or certificate type). CKR_OK with a
// null result: the class builds nothing.
CK_RV BuildFromBlock(CStoreOwner* owner, bool containers, const CK_BYTE* block, CK_ULONG size,
                     CP11ObjBase** out) {
    *out = nullptr;
    CK_ULONG cls = 0, sub = 0;
    GetBlockULong(block, size, CKA_CLASS, &cls);
    CK_SLOT_ID slot = owner->GetSlotId();
    if (containers) {
        *out = new CP11Obj_Container(slot);
        (*out)->SetSlot(owner->GetObjectContext());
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
    if (*out != nullptr) (*out)->SetSlot(owner->GetObjectContext());
    return CKR_OK;
}

// One pass over an area's blocks. A block that fails is skipped and logged (offset and id,
// never bytes); the first error is kept for the caller.
CK_RV LoadPass(CStoreOwner* owner, const BlockCache& blocks, bool isPublic, bool containers,
               const BlockCache& before, std::set<CK_ULONG>* claimed, CK_RV* firstError) {
    auto& list = owner->GetObjList();
    auto fail = [&](uint32_t offset, CK_ULONG id, CK_RV rv) {
        HM_LOG_WARN("store: block at %u (id %lu) not loaded: 0x%lX", offset,
                    static_cast<unsigned long>(id), static_cast<unsigned long>(rv));
        if (*firstError == CKR_OK) *firstError = rv;
    };
    for (const auto& entry : blocks) {
        const CK_BYTE* block = entry.second.data();
        CK_ULONG size = entry.second.size(), cls = 0, id = 0;
        if (!GetBlockULong(block, size, CKA_CLASS, &cls)) continue;
        if ((cls == CKO_CONTAINER) != containers) continue;
        if (!GetObjIdFromBlock(block, size, &id) || id == 0) continue;
        // A second block with an id already loaded in this pass is not the same object
        // moved: it would take over that object and hide the block that holds it.
        if (!claimed->insert(id).second) {
            fail(entry.first, id, CKR_GENERAL_ERROR);
            continue;
        }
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
        CK_RV rv = BuildFromBlock(owner, containers, block, size, &raw);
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

}  // namespace

namespace StoreLoader {

CK_RV Apply(CStoreOwner* owner, const BlockCache* pub, const BlockCache& pubBefore,
            const BlockCache* prv, const BlockCache& prvBefore) {
    std::set<CK_ULONG> ids;
    auto collect = [&ids](const BlockCache& cache) {
        for (const auto& b : cache) {
            CK_ULONG id = 0;
            if (GetObjIdFromBlock(b.second.data(), b.second.size(), &id) && id != 0)
                ids.insert(id);
        }
    };
    const bool pubReloaded = pub != nullptr, prvReloaded = prv != nullptr;
    if (pubReloaded) collect(*pub);
    if (prvReloaded) collect(*prv);
    auto& list = owner->GetObjList();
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
    // Handles this process lists count as given, for as long as it runs.
    for (const bool isPrivate : {false, true}) {
        CK_ULONG top = 0;
        for (const CK_ULONG id : ids)
            if ((id > 0x8000) == isPrivate && id > top) top = id;
        if (top != 0) owner->RaiseHandleMark(isPrivate, top);
    }
    CK_RV first = CKR_OK;
    std::set<CK_ULONG> claimed;
    if (pubReloaded) {
        LoadPass(owner, *pub, true, true, pubBefore, &claimed, &first);
        LoadPass(owner, *pub, true, false, pubBefore, &claimed, &first);
    }
    if (prvReloaded) {
        LoadPass(owner, *prv, false, true, prvBefore, &claimed, &first);
        LoadPass(owner, *prv, false, false, prvBefore, &claimed, &first);
    }
    return first;
}

}  // namespace StoreLoader
