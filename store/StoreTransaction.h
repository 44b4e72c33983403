// Undo for one mutating store operation: snapshots the information area and the store's
// bookkeeping, and unless committed puts them back, with every listed block's bytes, so the
// mirror never lists a record the operation left half done.
#pragma once

#include <cstdint>
#include <vector>

#include "store/CBuddyStore.h"

class StoreTransaction {
public:
    explicit StoreTransaction(CBuddyStore* store);
    ~StoreTransaction();
    void Commit() { m_committed = true; }
    // Restores now (also done by the destructor when not committed).
    void Rollback();

    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

private:
    void RestoreArea(int index, StoreArea& now, const StoreArea& then, bool dirChanged);

    CBuddyStore* m_store;
    bool m_committed = false;
    bool m_done = false;
    bool m_haveInfo = false;
    std::vector<uint8_t> m_info;
    StoreArea m_pub;
    StoreArea m_prv;
    TokenInfoRecord m_record;
    bool m_infoDirty;
};
