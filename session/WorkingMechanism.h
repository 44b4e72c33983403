// A working copy of a cipher operation's mechanism for one call: the block routines advance
// the chaining value in its parameter, and the operation takes the new value over only when
// the whole call went through. A parameter of IV size stays on the stack, so a multi-part step
// allocates nothing; either way the copy is wiped.
#pragma once

#include <string.h>
#include <strings.h>

#include <cstddef>
#include <memory>
#include <new>

#include "runtime/pkcs11.h"
#include "session/ByteBlob.h"

class WorkingMechanism {
public:
    explicit WorkingMechanism(const ByteBlob& source) : m_mech(source.AsMechanism()) {
        if (source.data == nullptr || source.length == 0) return;
        CK_BYTE* copy = m_small;
        if (source.length > sizeof(m_small)) {
            m_large.reset(new (std::nothrow) CK_BYTE[source.length]);
            copy = m_large.get();
        }
        if (copy == nullptr) {
            m_status = CKR_HOST_MEMORY;
            return;
        }
        memcpy(copy, source.data, source.length);
        m_mech.pParameter = copy;
    }
    ~WorkingMechanism() {
        if (m_mech.pParameter != nullptr && m_mech.pParameter != m_source) {
            explicit_bzero(m_mech.pParameter, m_mech.ulParameterLen);
        }
    }
    WorkingMechanism(const WorkingMechanism&) = delete;
    WorkingMechanism& operator=(const WorkingMechanism&) = delete;

    // CKR_HOST_MEMORY when a large parameter found no room.
    CK_RV Status() const { return m_status; }
    CK_MECHANISM* Get() { return &m_mech; }
    // The advanced parameter back into the operation it was copied from.
    void CommitTo(ByteBlob* target) const {
        if (m_mech.pParameter != nullptr && target->data != nullptr &&
            target->length == m_mech.ulParameterLen) {
            memcpy(target->data, m_mech.pParameter, m_mech.ulParameterLen);
        }
    }

private:
    alignas(alignof(std::max_align_t)) CK_BYTE m_small[32];
    std::unique_ptr<CK_BYTE[]> m_large;
    CK_MECHANISM m_mech;
    const void* m_source = m_mech.pParameter;  // set before the copy replaces it
    CK_RV m_status = CKR_OK;
};
