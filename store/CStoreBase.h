// The abstract object store of a token. Objects reach it through the first three operations;
// the slot that owns the store uses the rest. Every operation runs with the owning slot's
// lock held by the caller; the store takes no slot lock itself.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "object/CObjectStore.h"
#include "runtime/pkcs11.h"

class CP11ObjBase;
class CTokenBase;
class CStoreOwner;
struct LowLevelInitParams;

// A new CKA_VALUE for a labelled token data object (a certificate index) that must reach the
// token together with a deletion.
struct StoreValueRewrite {
    CP11ObjBase* obj;
    bool isLabel25;  // the "3AEBAB25" writer, else the "3AEBAB26" one
    std::vector<CK_BYTE> value;
};

// What objects call (AssignObjectHandle, FlushToToken, WritePublicKey) is CObjectStore's.
class CStoreBase : public CObjectStore {
public:
    CStoreBase() = default;
    CStoreBase(CTokenBase* token, CStoreOwner* owner) : m_pToken(token), m_pOwner(owner) {}

    // ---- what the slot calls (stores that do not implement one answer as below) -------------
    virtual CK_ULONG GetStoreType() const { return 0; }
    virtual CK_RV RefreshPublicArea() { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV Prepare() { return CKR_OK; }
    // Store side of low-level initialisation.
    virtual CK_RV Attach(LowLevelInitParams*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // What a new object needs sent to the token before its record, in the same hold and under
    // the same claim as the write's check and after it (a key pair generated into the key slot
    // it chooses then). Run again where the write is placed again (the token had changed, or
    // the claim went before anything was written); it answers CKR_DEVICE_ERROR itself where
    // what it sent before cannot be taken up again.
    using BeforeRecords = std::function<CK_RV()>;
    // Stores a new token object: the object is not in the slot's list; the store gives it its
    // id (and a key object its key slot, CP11ObjBase::SendKeyToToken) from the view its check
    // confirmed, writes it, and only then lists it under its handle. On failure the caller
    // still owns the object, which is listed nowhere.
    virtual CK_RV CreateObject(CP11ObjBase*, const BeforeRecords& = nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // As CreateObject, but without events; the record is flushed before it returns.
    virtual CK_RV CreateLabelledDataObject(CP11ObjBase*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV AddObject(CP11ObjBase* obj) { return CreateObject(obj); }
    // Stores the token objects of a pair in one write: a failure leaves neither on the token.
    virtual CK_RV CreateObjectPair(CP11ObjBase*, CP11ObjBase*, const BeforeRecords& = nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Removes the object's record (and its container entry) and flushes. The object stays in
    // the slot's list; the caller erases and destroys it on success only.
    virtual CK_RV DeleteObject(CP11ObjBase*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // As DeleteObject, with the rewrites done first in the same operation: one flush carries
    // them all, and a failed deletion leaves the rewritten objects' values and records as
    // they were. A rewrite that cannot be made is skipped; the deletion goes on.
    virtual CK_RV DeleteObjectWithRewrites(CP11ObjBase*, const std::vector<StoreValueRewrite>&) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // A new key container, stored as CreateObject stores an object.
    virtual CK_RV WriteObject(CP11ObjBase*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV PrepareContainerName(CP11ObjBase*) { return CKR_OK; }
    virtual CK_RV DeleteContainer(const std::string&) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Rewrites a changed token object's record (not flushed).
    virtual CK_RV WriteObjectToArea(CP11ObjBase*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Rewrites a changed token object's record and flushes it (C_SetAttributeValue). A store
    // that can undo leaves the record and its place as they were when either step fails, so no
    // later flush stores the refused change; this default only writes and flushes.
    virtual CK_RV RewriteObject(CP11ObjBase* obj) {
        const CK_RV rv = WriteObjectToArea(obj);
        return rv == CKR_OK ? FlushToToken(0) : rv;
    }
    virtual CK_RV WriteObjectToAreaEx(CP11ObjBase*, CK_BYTE /*isLabel25*/) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    virtual CK_RV AttachArea(CK_BYTE /*isPublic*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV CheckStore() { return CKR_OK; }
    // Brings the owner's token objects up to date with the shared mirrors.
    virtual CK_RV SyncObjects() { return CKR_OK; }
    // With the slot lock, inside the token hold that is to use it: brings the owner's token
    // objects up to date with what the token holds where another shared state changed it (the
    // key slots the objects name are then those in use on the token).
    virtual CK_RV FollowTokenIfChanged() { return CKR_OK; }
    // Right after FollowTokenIfChanged, in the same hold: adds the key slots that the key blocks
    // on the token name, in either area, whether or not the owner lists them (logged out, a
    // block the loader skipped). CKR_USER_NOT_LOGGED_IN where the private blocks are neither in
    // the owner's view nor readable on the token. A store that keeps no blocks adds none.
    virtual CK_RV KeySlotsNamed(std::set<CK_BYTE>* /*slots*/) { return CKR_OK; }
    // Without the slot lock: true when a sync would change nothing for the owner as it is logged
    // in and no shared work is due, so a call that keeps to this process's view may go without
    // the slot lock.
    virtual bool IsViewCurrent() const { return false; }
    virtual CK_RV OnLogoff() { return CKR_OK; }
    // The owner deleted its token objects: the next sync builds them again from the areas.
    virtual void OnObjectsDropped() {}
    virtual CK_RV AttachStore(LowLevelInitParams*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV PostAttach() { return CKR_OK; }
    // C_InitToken: SO PIN check, fresh information area with the label.
    virtual CK_RV WriteTokenInfo(const CK_BYTE* /*pin*/, CK_ULONG /*pinLength*/,
                                 const char* /*label*/) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Flushes under a long write guard and announces the handle (when non-zero).
    virtual CK_RV WriteNewObject(CK_ULONG /*handle*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Closes the segments (they stay for the other processes) and empties the store.
    virtual CK_RV DetachStore() { return CKR_OK; }
    // Detaches, then waits until no process can open the segments any more.
    virtual CK_RV RecreateSegments() { return CKR_OK; }
    // Frees the three segments; only the process that handled the token's removal or a
    // low-level initialisation calls it.
    virtual CK_RV ClearSegments() { return CKR_OK; }
    virtual bool IsAttached() const { return false; }
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO*) { return CKR_TOKEN_NOT_RECOGNIZED; }
    // The free bytes of the public or private area as GetTokenInfo reports them, without asking
    // the token for the PIN state.
    virtual CK_RV GetFreeMemory(bool isPrivate, CK_ULONG* bytes) {
        CK_TOKEN_INFO info{};
        const CK_RV rv = bytes != nullptr ? GetTokenInfo(&info) : CKR_ARGUMENTS_BAD;
        if (rv == CKR_OK) *bytes = isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory;
        return rv;
    }
    // UTF-8 label; a longer one keeps its first 32 bytes, cut between two characters.
    virtual CK_RV SetTokenLabel(const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV SetLoginInfo(CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV SetInfoValue(CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV SetTimeout(CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV GetTimeout(CK_ULONG* out) {
        if (out == nullptr) return CKR_ARGUMENTS_BAD;
        *out = 0;
        return CKR_OK;
    }
    // Key-index count for CKM_RSA_PKCS_KEY_PAIR_GEN or CKM_SM2_KEY_PAIR_GEN, at most 8.
    virtual CK_BYTE GetMaxKeyIndex(CK_MECHANISM_TYPE) { return 0; }
    virtual CK_BYTE GetExtFlag() { return 0; }
    virtual CK_RV AttachPublicArea(bool /*force*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV AttachPrivateArea() { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV OpenPrivateSegment() { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV ReadPublicKey(CK_BYTE /*keyIndex*/, CK_BYTE* /*modulus*/,
                                CK_ULONG* /*modulusLength*/, CK_BYTE* /*exponent*/,
                                CK_ULONG* /*exponentLength*/, CK_BYTE /*flag*/) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }

    CTokenBase* GetToken() const { return m_pToken; }
    CStoreOwner* GetOwner() const { return m_pOwner; }

protected:
    CTokenBase* m_pToken = nullptr;
    CStoreOwner* m_pOwner = nullptr;
};
