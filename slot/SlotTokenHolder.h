// The token a slot drives and the store the slot keeps on it, and the hold the slot lock keeps
// on the token. Both are made by the slot's seams and owned here, or lent by
// whoever made the slot around them (then never freed). The slot calls in under its own lock (or
// before it is shared) and keeps the order of its locks: thread lock, process lock, token lock.
// Stands apart because making, connecting and replacing these two is all that touches them as
// objects; the rest of the slot only uses them.
#pragma once

#include <memory>

#include "runtime/pkcs11.h"
#include "slot/SlotSeams.h"

class CSlot;
class CStoreBase;
class CTokenBase;
class SlotHost;
struct LowLevelInitParams;

class SlotTokenHolder {
public:
    // What the layers above the slot add to every token a slot makes; null: nothing.
    using TokenSetup = void (*)(CTokenBase* token);
    static void SetTokenSetup(TokenSetup setup);

    // slot: handed to the seams, which make the token and store for it.
    SlotTokenHolder(CSlot& slot, const SlotSeams& seams, SlotHost* host);
    ~SlotTokenHolder();
    SlotTokenHolder(const SlotTokenHolder&) = delete;
    SlotTokenHolder& operator=(const SlotTokenHolder&) = delete;

    CTokenBase* Token() const { return m_pToken; }
    // The store the slot made, else the lent one; null: none.
    CStoreBase* Store() const { return m_store ? m_store.get() : m_pBorrowedStore; }
    // Only the store the slot made (null when none was or one is only lent).
    CStoreBase* OwnedStore() const { return m_store.get(); }
    // A token and a store someone else owns; a token the slot made stays alive until dropped.
    void Lend(CTokenBase* token, CStoreBase* store) {
        m_pToken = token;
        m_pBorrowedStore = store;
    }
    void LendStore(CStoreBase* store) { m_pBorrowedStore = store; }

    // Makes the reader's token, sets it up, connects it (again, for the kinds that need it) and
    // checks that it locks; on failure no token is kept. forCall: see CTokenBase::SetWaitForCall
    // (in force until the slot sets it back).
    CK_RV Connect(const char* readerName, CK_ULONG deviceKind, bool firstProcess, bool forCall);
    // The slot's store from the store factory, wired into the token; false when none is made.
    bool MakeStore(bool firstProcess);
    void DropStore();
    // Forgets the token (and the hold begun on it); a made one is freed.
    void DropToken();
    // The store steps of a low-level initialisation and the store's attach with `local`;
    // notUsable: the slot has no usable store, so a store of the accepted type may be made.
    CK_RV LowLevelInitWithStore(const LowLevelInitParams* params, LowLevelInitParams* local, bool notUsable);

    // The slot lock's hold of the token (CTokenBase::BeginHold), begun by the outermost Lock of
    // the slot: the token lock comes with the hold's first command, so a call that sends none
    // takes the slot's process lock alone.
    void HoldToken();
    // Ends that hold, giving back the token lock if the hold took it.
    void ReleaseToken();
    // The start of the call the slot lock's holder makes (0: none), for the token it drives and
    // for one it connects meanwhile (CTokenBase::SetCallStart).
    void SetCallStart(uint64_t startMs);

private:
    void SetUpMadeToken();
    void WireKeyIndexSource();

    CSlot& m_slot;
    const SlotSeams& m_seams;
    SlotHost* const m_host;
    std::unique_ptr<CTokenBase> m_ownedToken;
    CTokenBase* m_pToken = nullptr;
    std::unique_ptr<CStoreBase> m_store;
    CStoreBase* m_pBorrowedStore = nullptr;
    // A hold begun by HoldToken and not yet ended (guarded by the slot mutex).
    bool m_holding = false;
    // Guarded by the slot mutex.
    uint64_t m_callStart = 0;
};
