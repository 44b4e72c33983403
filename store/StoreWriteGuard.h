// The long write guard: the write events the store sends through its owner around a write.
#pragma once

#include "runtime/pkcs11.h"
#include "store/CStoreOwner.h"
#include "token/SlotEventCode.h"

// Sends WRITE_BEGIN now and WRITE_END or WRITE_ERR (by the watched result) when it ends.
class StoreWriteGuard {
public:
    StoreWriteGuard(CStoreOwner* owner, CK_ULONG param, const CK_RV* result)
        : m_owner(owner), m_param(param), m_result(result) {
        if (m_owner) m_owner->SendSlotEvent(VZ_EVENT_WRITE_BEGIN, m_param);
    }
    ~StoreWriteGuard() {
        if (m_owner)
            m_owner->SendSlotEvent(*m_result == CKR_OK ? VZ_EVENT_WRITE_END : VZ_EVENT_WRITE_ERR,
                                   m_param);
    }
    StoreWriteGuard(const StoreWriteGuard&) = delete;
    StoreWriteGuard& operator=(const StoreWriteGuard&) = delete;

private:
    CStoreOwner* m_owner;
    CK_ULONG m_param;
    const CK_RV* m_result;
};
