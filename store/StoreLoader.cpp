// Turning the blocks of reloaded areas into the owner's token objects.
#include "store/StoreLoader.h"

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "crypto/MbedCrypto.h"
#include "object/CP11Obj_Cert.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_Data.h"
#include "object/CP11Obj_Mech.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/SecretKeyKinds.h"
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
            *out = NewSecretKeyObj(slot, sub).release();
            break;
        case CKO_MECHANISM: *out = new CP11Obj_Mech(slot); break;
        default: break;
    }
    if (*out != nullptr) (*out)->SetSlot(owner->GetObjectContext());
    return CKR_OK;
}

// What one load makes of the blocks it cannot use: where they lie, for the objects that must
// leave the list, and the blocks already named in the log, so each is named once.
struct Refused {
    std::set<uint32_t> offsets[2];  // public, private
    StoreLoader::Reported* reported;
    CK_RV tokenError = CKR_OK;  // the first read of the token that failed
    // Set (not null) where a key block whose key slot holds another key, or none, and that was
    // not named before is left for the caller to look at again with the token's own blocks.
    bool* keySlotChanged = nullptr;
};

bool IsPrivateId(CK_ULONG id) { return id > 0x8000; }

// The token did not answer (an error, or it left): the block may be sound, the view is not whole.
bool TokenFailed(CK_RV rv) {
    return rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_FUNCTION_FAILED || rv == CKR_CANT_LOCK ||
           rv == CKR_HOST_MEMORY || rv == CKR_DEVICE_MEMORY;
}

std::array<uint8_t, 32> DigestOf(const SecureBytes& bytes) {
    std::array<uint8_t, 32> out{};
    MbedDigest::Hash(MbedHashKind::SHA256, bytes.data(), bytes.size(), out.data());
    return out;
}

// The block lies where this process left a block as it is, with the same bytes.
bool KnownKept(const Refused& r, bool isPublic, uint32_t offset, const SecureBytes& bytes) {
    if (r.reported == nullptr) return false;
    auto it = r.reported->find({isPublic, offset});
    return it != r.reported->end() && it->second.digest == DigestOf(bytes);
}

// How a block that cannot be used is told apart.
enum class Refusal { Bytes, IdTaken };

// What a block makes of the object listed under its id.
enum class Listed { Updated, Build, IdTaken };

// The object this process lists under the block's id: the same object (at the block's place,
// or its record moved) takes the block's bytes; one whose own block went while this block was
// left as it is (`kept`), or one of another class, leaves the list for a new object; an object
// not on the token keeps the id. `rv`: the error of bytes that do not update the object.
Listed TakeIntoListed(CStoreOwner::ObjList& list, CStoreOwner::ObjList::iterator it,
                      const BlockCache::value_type& entry, bool isPublic, CK_ULONG cls,
                      bool kept, const BlockCache& before, CK_RV* rv) {
    CP11ObjBase* obj = it->second;
    if (!obj->IsOnToken()) return Listed::IdTaken;
    CBuddyPath* path = BuddyPathOf(obj);
    const bool samePlace =
        path != nullptr && path->IsPublicArea() == isPublic && path->GetIndex() == entry.first;
    const CP11ObjAttr* oc = obj->GetAttr(CKA_CLASS);
    // A block left as it is meets the object listed under its id once that object's own block
    // went: the handle goes with the object.
    if ((kept && !samePlace) || oc == nullptr || oc->ULONGValue() != cls) {
        list.erase(it);
        delete obj;
        return Listed::Build;
    }
    auto same = before.find(entry.first);
    const bool unchanged = same != before.end() && same->second == entry.second && samePlace;
    const CK_ULONG size = entry.second.size();
    if (!unchanged) {
        *rv = obj->LoadUpdateObject(isPublic, entry.second.data(), size);
        if (*rv != CKR_OK) return Listed::Updated;
    }
    if (path != nullptr) {
        path->SetIndex(entry.first);
        path->SetLength(size);
        path->SetPublicArea(isPublic);
    } else {
        obj->SetPath(new CBuddyPath(entry.first, size, isPublic));
    }
    return Listed::Updated;
}

// Builds the block's object and lists it under the handle `handleFor` gives (a new one for a
// block that was left as it is).
CK_RV BuildListed(CStoreOwner* owner, bool containers, const BlockCache::value_type& entry,
                  bool isPublic, CK_ULONG id, bool kept,
                  const std::function<CK_OBJECT_HANDLE(CK_ULONG, bool, CP11ObjBase*)>& handleFor,
                  CK_OBJECT_HANDLE* handle) {
    auto& list = owner->GetObjList();
    const CK_BYTE* block = entry.second.data();
    const CK_ULONG size = entry.second.size();
    CP11ObjBase* raw = nullptr;
    CK_RV rv = BuildFromBlock(owner, containers, block, size, &raw);
    std::unique_ptr<CP11ObjBase> obj(raw);
    if (rv == CKR_OK && !obj) rv = CKR_ATTRIBUTE_VALUE_INVALID;  // a class that builds nothing
    if (rv == CKR_OK) rv = obj->InitDefaultAttrs();
    if (rv == CKR_OK) rv = obj->LoadUpdateObject(isPublic, block, size);
    if (rv == CKR_OK && obj->GetObjId() != id) rv = CKR_GENERAL_ERROR;
    if (rv == CKR_OK && CStoreOwner::FindStored(list, id) != list.end())
        rv = CKR_GENERAL_ERROR;  // duplicate id
    *handle = rv == CKR_OK ? handleFor(id, kept, obj.get()) : 0;
    if (rv == CKR_OK) rv = obj->SetObjId(*handle);
    if (rv == CKR_OK && list.count(*handle) != 0) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) return rv;
    delete obj->GetPath();
    obj->SetPath(new CBuddyPath(entry.first, size, isPublic));
    list.emplace(*handle, obj.release());
    return CKR_OK;
}

// One pass over an area's blocks. A block that cannot be used (no id or class, an id an
// earlier block or an object of the other area took, bytes that do not build its object) is
// skipped, noted and logged once by area and offset (never its bytes); the blocks that load are
// listed. The blocks this process left as they are come last: a listed object whose record
// moved meets its own block first. Such a block that loads now is a new object under a new
// handle: the object this process listed under its id was another.
void LoadPass(CStoreOwner* owner, const BlockCache& blocks, bool isPublic, bool containers,
              const BlockCache& before, std::set<CK_ULONG>* claimed, Refused* refused,
              const std::function<CK_OBJECT_HANDLE(CK_ULONG, bool, CP11ObjBase*)>& handleFor) {
    auto& list = owner->GetObjList();
    auto fail = [&](const BlockCache::value_type& entry, CK_ULONG id, CK_RV rv, Refusal why) {
        const uint32_t offset = entry.first;
        if (TokenFailed(rv)) {
            HM_LOG_WARN("store: %s block at %u (id %lu) not read from the token: 0x%lX",
                        isPublic ? "public" : "private", offset, static_cast<unsigned long>(id),
                        static_cast<unsigned long>(rv));
            if (refused->tokenError == CKR_OK) refused->tokenError = rv;
            return;
        }
        refused->offsets[isPublic ? 0 : 1].insert(offset);
        const bool known = KnownKept(*refused, isPublic, offset, entry.second);
        if (rv == CKR_KEY_HANDLE_INVALID && refused->keySlotChanged != nullptr && !known) {
            // The mirror may be older than the token (another shared state destroyed the pair
            // and made another key in its slot): nothing is named before the caller has read
            // the token again.
            *refused->keySlotChanged = true;
            return;
        }
        if (refused->reported != nullptr) {
            const bool named = known;
            (*refused->reported)[{isPublic, offset}] =
                StoreLoader::KeptBlock{DigestOf(entry.second), why == Refusal::IdTaken};
            if (named) return;
        }
        HM_LOG_WARN("store: %s block at %u (id %lu) not loaded: 0x%lX%s; left as it is",
                    isPublic ? "public" : "private", offset, static_cast<unsigned long>(id),
                    static_cast<unsigned long>(rv),
                    why == Refusal::IdTaken               ? " (id taken)"
                    : rv == CKR_KEY_HANDLE_INVALID ? " (its key slot holds another key or none)"
                                                   : "");
    };
    std::vector<const BlockCache::value_type*> order;
    for (const bool keptLast : {false, true})
        for (const auto& entry : blocks)
            if (KnownKept(*refused, isPublic, entry.first, entry.second) == keptLast)
                order.push_back(&entry);
    for (const BlockCache::value_type* e : order) {
        const BlockCache::value_type& entry = *e;
        const CK_BYTE* block = entry.second.data();
        CK_ULONG size = entry.second.size(), cls = 0, id = 0;
        const bool hasId = GetObjIdFromBlock(block, size, &id) && id != 0;
        if (!GetBlockULong(block, size, CKA_CLASS, &cls) || !hasId) {
            if (containers) fail(entry, id, CKR_GENERAL_ERROR, Refusal::Bytes);  // first pass
            continue;
        }
        if ((cls == CKO_CONTAINER) != containers) continue;
        // No writer puts a private object's id in the public area: objects only become private.
        if (isPublic && IsPrivateId(id)) {
            fail(entry, id, CKR_GENERAL_ERROR, Refusal::Bytes);
            continue;
        }
        // A second block with an id already loaded in this pass, or held by an object of the
        // other area, is not the same object moved: it would take over that object and hide
        // the block that holds it.
        if (!claimed->insert(id).second) {
            fail(entry, id, CKR_GENERAL_ERROR, Refusal::IdTaken);
            continue;
        }
        const bool kept = KnownKept(*refused, isPublic, entry.first, entry.second);
        auto it = CStoreOwner::FindStored(list, id);
        CK_RV rv = CKR_OK;
        const Listed listed = it == list.end()
                                  ? Listed::Build
                                  : TakeIntoListed(list, it, entry, isPublic, cls, kept, before, &rv);
        if (listed == Listed::Build) {
            CK_OBJECT_HANDLE handle = 0;
            rv = BuildListed(owner, containers, entry, isPublic, id, kept, handleFor, &handle);
        }
        if (rv != CKR_OK || listed == Listed::IdTaken) {
            fail(entry, id, rv != CKR_OK ? rv : CKR_GENERAL_ERROR,
                 listed == Listed::IdTaken ? Refusal::IdTaken : Refusal::Bytes);
            continue;
        }
        if (refused->reported != nullptr) refused->reported->erase({isPublic, entry.first});
    }
}

}  // namespace

namespace StoreLoader {

bool HoldsBlocksOf(const Reported& reported, bool isPublic) {
    for (const auto& entry : reported)
        if (entry.first.first == isPublic && entry.second.idTaken) return true;
    return false;
}

CK_RV Apply(CStoreOwner* owner, const BlockCache* pub, const BlockCache& pubBefore,
            const BlockCache* prv, const BlockCache& prvBefore, Reported* reported,
            bool* keySlotChanged) {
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
    auto isPrivateId = IsPrivateId;
    // Ids this process lists count as given, for as long as it runs, in the round they are
    // listed in (a later round's mark is never lowered by them).
    HandleMark now[2];
    for (const bool isPrivate : {false, true}) {
        CK_ULONG top = 0;
        for (const CK_ULONG id : ids)
            if (isPrivateId(id) == isPrivate && id > top) top = id;
        now[isPrivate ? 1 : 0] = owner->RaiseHandleMark(isPrivate, HandleMark{0, top});
    }
    HandleBook& book = owner->GetHandleBook();
    auto& list = owner->GetObjList();
    for (auto it = list.begin(); it != list.end();) {
        CP11ObjBase* o = it->second;
        const CBuddyPath* path = BuddyPathOf(o);
        bool area = path != nullptr ? (path->IsPublicArea() ? pubReloaded : prvReloaded)
                                    : (o->IsPrivate() ? prvReloaded : pubReloaded);
        const CK_ULONG id = StoredIdOf(it->first);
        // Gone from the token, or its id given to another object since this process last
        // looked: the block is then listed as a new object, under a new handle.
        if (o->IsOnToken() && area &&
            (ids.count(id) == 0 ||
             book.MayBeGivenAgain(isPrivateId(id), id, now[isPrivateId(id) ? 1 : 0]))) {
            delete o;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    // A block left as it is loads as a new object: a handle given before named another.
    // A parked handle comes back only to a block that holds what its object held.
    auto handleFor = [&](CK_ULONG id, bool fresh, CP11ObjBase* obj) {
        if (fresh) return book.ForNew(id);
        // The digest only where a handle waits for the id: most blocks listed anew have none.
        BlockDigest block;
        if (book.HasParked(id)) DigestOfObjectBlock(obj, &block);
        return book.ForListed(isPrivateId(id), id, now[isPrivateId(id) ? 1 : 0], block);
    };
    Refused refused{{}, reported};
    refused.keySlotChanged = keySlotChanged;
    if (keySlotChanged != nullptr) *keySlotChanged = false;
    // The ids of the objects listed from an area not loaded now stay theirs.
    std::set<CK_ULONG> claimed;
    for (const auto& entry : list) {
        const CP11ObjBase* o = entry.second;
        const CBuddyPath* path =
            o->IsOnToken() ? BuddyPathOf(o) : nullptr;
        if (path != nullptr && !(path->IsPublicArea() ? pubReloaded : prvReloaded))
            claimed.insert(StoredIdOf(entry.first));
    }
    if (pubReloaded) {
        LoadPass(owner, *pub, true, true, pubBefore, &claimed, &refused, handleFor);
        LoadPass(owner, *pub, true, false, pubBefore, &claimed, &refused, handleFor);
    }
    if (prvReloaded) {
        LoadPass(owner, *prv, false, true, prvBefore, &claimed, &refused, handleFor);
        LoadPass(owner, *prv, false, false, prvBefore, &claimed, &refused, handleFor);
    }
    // An object whose own block no longer loads leaves the list: what it would write goes over
    // a block that stays as it is.
    for (auto it = list.begin(); it != list.end();) {
        CP11ObjBase* o = it->second;
        const CBuddyPath* path = o->IsOnToken() ? BuddyPathOf(o) : nullptr;
        const int area = path != nullptr && path->IsPublicArea() ? 0 : 1;
        if (path != nullptr && refused.offsets[area].count(path->GetIndex()) != 0) {
            delete o;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    // The list of each range loaded now agrees with the marks.
    if (pubReloaded) book.SetSeen(false, now[0]);
    if (prvReloaded) book.SetSeen(true, now[1]);
    return refused.tokenError;
}

}  // namespace StoreLoader
