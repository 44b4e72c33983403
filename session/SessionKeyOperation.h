// What each key operation of a session (cipher, sign, verify) holds: the session's operation
// bits it shares with the others, its mechanism and its key's handle. The key is found again
// by handle at every step, never kept as a pointer.
#pragma once

#include "runtime/pkcs11.h"
#include "session/ByteBlob.h"
#include "session/OperationFlags.h"

// Bits: the operation bits of OperationFlags that this operation owns.
template <CK_ULONG Bits>
class SessionKeyOperation {
public:
    explicit SessionKeyOperation(OperationFlags& flags) : m_flags(flags) {}
    SessionKeyOperation(const SessionKeyOperation&) = delete;
    SessionKeyOperation& operator=(const SessionKeyOperation&) = delete;

    CK_OBJECT_HANDLE KeyHandle() const { return m_key; }

protected:
    ~SessionKeyOperation() = default;

    bool Active() const { return (m_flags.bits & Bits) != 0; }

    OperationFlags& m_flags;
    ByteBlob m_mech;
    CK_OBJECT_HANDLE m_key = 0;
};
