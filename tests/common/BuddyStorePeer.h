// What the store tests look at inside a CBuddyStore: its shared segments, the bookkeeping of
// its areas, its copy of the information record, and the record writers below the object
// operations. The store names this class its friend; the module never uses it.
#pragma once

#include "store/CBuddyStore.h"

class BuddyStorePeer {
public:
    explicit BuddyStorePeer(CBuddyStore& store) : m_store(store) {}

    CShareMemory& Segment(int index) const { return m_store.m_mirror.Seg(index); }
    const StoreArea& GetArea(bool isPublic) const { return m_store.AreaOf(isPublic); }
    const BlockCache& GetBlockCache(bool isPublic) const { return m_store.GetBlockCache(isPublic); }
    const TokenInfoRecord& GetRecord() const { return m_store.m_infoRecord; }

    CK_RV WriteObjectRecord(bool isPublic, const CK_BYTE* block, CK_ULONG length,
                            CK_ULONG* offsetOut) const {
        return m_store.WriteObjectRecord(isPublic, block, length, offsetOut);
    }
    CK_RV RemoveObjectRecord(const CP11ObjBase* obj) const {
        return m_store.RemoveObjectRecord(obj);
    }
    CK_RV RecreateSegments(const std::function<void()>& pause) const {
        return m_store.RecreateSegments(pause);
    }

private:
    CBuddyStore& m_store;
};
