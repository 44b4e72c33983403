// What each key operation of a session (cipher, sign, verify) holds: the session's operation
// bits it shares with the others, its mechanism, its key's handle and which object that handle
// named when the operation started. The key is found again by handle at every step, never kept
// as a pointer, and must still be that object.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/CDigestObj.h"
#include "crypto/DigestFactory.h"
#include "object/CP11ObjBase.h"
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

    // The operation's key from now on: the handle, and the object it names now.
    void TakeKey(CK_OBJECT_HANDLE handle, const CP11ObjBase& key) {
        m_key = handle;
        m_keyIdentity = key.Identity();
    }
    void DropKey() {
        m_key = 0;
        m_keyIdentity = 0;
    }
    // The object the handle names now is the one the operation started with. Another process may
    // have destroyed that key and made another under the same handle or in the same token key
    // slot since; a step with any other object must not go on.
    bool IsOperationKey(const CP11ObjBase* obj) const {
        return obj != nullptr && obj->Identity() == m_keyIdentity;
    }

    // A multi-part step of op: refused while the operation is not active; a failed step ends it.
    template <class Op, class Step>
    CK_RV UpdateCall(Op* op, Step step) {
        if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
        const CK_RV rv = step();
        if (rv != CKR_OK) op->End();
        return rv;
    }

    // Adds a part to the running hash of a hash-with-RSA sign or verify, made for the
    // mechanism on the first part; CKR_MECHANISM_INVALID when the mechanism hashes nothing.
    CK_RV HashPart(std::unique_ptr<CDigestObj>* digest, const CK_BYTE* part, CK_ULONG partLen) {
        if (*digest == nullptr) {
            *digest = MakeSignDigest(m_mech.tag);
            if (*digest == nullptr) return CKR_MECHANISM_INVALID;
            (*digest)->Init();
        }
        if (partLen != 0) (*digest)->Update(part, partLen);
        return CKR_OK;
    }

    OperationFlags& m_flags;
    ByteBlob m_mech;
    CK_OBJECT_HANDLE m_key = 0;
    uint64_t m_keyIdentity = 0;  // CP11ObjBase::Identity of the key; 0: none
};
