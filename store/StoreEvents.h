// Slot event codes the store sends through its owner, and the long write guard.
#pragma once

#include "runtime/pkcs11.h"
#include "store/CStoreOwner.h"

namespace StoreEvent {
constexpr CK_ULONG kObjCreate = 3;
constexpr CK_ULONG kObjDelete = 4;
constexpr CK_ULONG kWriteBegin = 259;
constexpr CK_ULONG kWriteEnd = 260;
constexpr CK_ULONG kWriteErr = 261;
}  // namespace StoreEvent

// Sends WRITE_BEGIN now and WRITE_END or WRITE_ERR (by the watched result) when it ends.
class StoreWriteGuard {
public:
    StoreWriteGuard(CStoreOwner* owner, CK_ULONG param, const CK_RV* result)
        : m_owner(owner), m_param(param), m_result(result) {
        if (m_owner) m_owner->SendSlotEvent(StoreEvent::kWriteBegin, m_param);
    }
    ~StoreWriteGuard() {
        if (m_owner)
            m_owner->SendSlotEvent(*m_result == CKR_OK ? StoreEvent::kWriteEnd
                                                        : StoreEvent::kWriteErr,
                                   m_param);
    }
    StoreWriteGuard(const StoreWriteGuard&) = delete;
    StoreWriteGuard& operator=(const StoreWriteGuard&) = delete;

private:
    CStoreOwner* m_owner;
    CK_ULONG m_param;
    const CK_RV* m_result;
};
