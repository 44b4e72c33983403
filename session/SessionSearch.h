// The object search of a session: the template and the handles the slot held when the search
// began, read out in batches.
#pragma once

#include <cstddef>
#include <vector>

#include "object/CP11ObjBase.h"
#include "runtime/pkcs11.h"
#include "session/OperationFlags.h"

class CSlot;

class SessionSearch {
public:
    SessionSearch(CK_SLOT_ID slotId, OperationFlags& flags) : m_flags(flags), m_tmpl(slotId) {}
    SessionSearch(const SessionSearch&) = delete;
    SessionSearch& operator=(const SessionSearch&) = delete;

    // slot: the session's own slot, null when it is gone.
    CK_RV Init(CSlot* slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV Next(CSlot* slot, CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count);
    void End();

private:
    OperationFlags& m_flags;
    CP11ObjBase m_tmpl;
    std::vector<CK_OBJECT_HANDLE> m_handles;
    size_t m_cursor = 0;
};
