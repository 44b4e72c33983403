// Undo for one mutating store operation: snapshots the information area, the store's
// bookkeeping and the objects the operation touches, and unless committed puts them back, with
// every listed block's bytes, so the mirror never lists a record the operation left half done.
// When the operation's flush may have reached the token, what was put back goes to the token at
// once: a change reported as failed never stays there for the other processes to read.
#pragma once

#include <cstdint>
#include <vector>

#include "store/CBuddyStore.h"

class CP11ObjBase;

class StoreTransaction {
public:
    explicit StoreTransaction(CBuddyStore* store);
    // Undoes what was not committed; the answer goes nowhere, so every operation that flushes
    // calls Undo itself.
    ~StoreTransaction();
    void Commit() { m_committed = true; }
    // The object's place in its area and, for a key container, its entries are put back by an
    // undo; call before the operation changes them.
    void Keep(CP11ObjBase* obj);
    // An object the operation made and listed in the slot: an undo takes it out and deletes it.
    void Adopt(CP11ObjBase* obj);
    // Undoes the operation (once) and gives what the caller answers for `failure`: `failure`
    // itself when the token holds what it held before, CKR_DEVICE_ERROR when the token's content
    // is not known (the bytes put back could not be written); the mirror and this process then
    // follow the token.
    CK_RV Undo(CK_RV failure);

    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

private:
    struct KeptObject {
        CP11ObjBase* obj;
        bool hasPath;
        uint64_t offset, length;
        bool isPublic;
        std::vector<uint8_t> entries;  // a container's CKA_VALUE, else empty
    };

    void RestoreMirror(bool flushed);
    void RestoreArea(int index, StoreArea& now, const StoreArea& then, bool dirChanged,
                     bool flushed);
    void RestoreObjects();

    CBuddyStore* m_store;
    bool m_committed = false;
    bool m_done = false;
    bool m_haveInfo = false;
    std::vector<uint8_t> m_info;
    StoreArea m_pub;
    StoreArea m_prv;
    TokenInfoRecord m_record;
    bool m_infoDirty;
    uint64_t m_seen[3];
    bool m_seenCurrent[3];  // the view matched the segment when the operation began
    uint64_t m_flushes;
    uint64_t m_follows;
    std::vector<KeptObject> m_kept;
    std::vector<CP11ObjBase*> m_adopted;
};
