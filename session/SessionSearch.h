// The object search of a session: the template and the handles the slot held when the search
// began, read out in batches. An object listed under another handle meanwhile (its block
// changed under this process, or the mirror was read again) is found under its new one.
#pragma once

#include <cstddef>
#include <unordered_set>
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
    // The handles the search goes through, and the same as a set: those taken in later are the
    // ones listed since.
    std::vector<CK_OBJECT_HANDLE> m_handles;
    std::unordered_set<CK_OBJECT_HANDLE> m_taken;
    size_t m_cursor = 0;
    // A handle of the search named no object any more.
    bool m_lost = false;
};
