// The SM2 import of C_UnwrapKey: a key pair that arrives in a fixed 195-byte envelope
// (04 81 C0, then C1 64 bytes, C2 96 bytes, C3 32 bytes) encrypted to an SM2 key of the slot.
#pragma once

#include <vector>

#include "p11/P11Frame.h"
#include "runtime/SecureBytes.h"

// The objects an unwrap has created so far; destroyed again unless kept.
class CreatedObjects {
public:
    explicit CreatedObjects(const p11frame::SessionTarget& target) : m_target(target) {}
    ~CreatedObjects() { DestroyAll(); }
    CreatedObjects(const CreatedObjects&) = delete;
    CreatedObjects& operator=(const CreatedObjects&) = delete;

    void Add(CK_OBJECT_HANDLE handle) { m_handles.push_back(handle); }
    const std::vector<CK_OBJECT_HANDLE>& Handles() const { return m_handles; }
    void Keep() { m_handles.clear(); }
    void DestroyAll();

private:
    const p11frame::SessionTarget& m_target;
    std::vector<CK_OBJECT_HANDLE> m_handles;
};

// One decryption with the unwrapping key (its CKA_UNWRAP must allow it) into *out.
CK_RV DecryptWithUnwrapKey(const p11frame::SessionTarget& target, CK_MECHANISM_PTR mechanism,
                           CK_OBJECT_HANDLE key, const CK_BYTE* in, CK_ULONG inLength,
                           SecureBytes* out);

constexpr CK_ULONG kSm2EnvelopeSize = 195;
constexpr CK_ULONG kSm2CallerValueMax = 100;

// Creates the private key (*phKey) and the public key.
CK_RV ImportSm2KeyPair(const p11frame::SessionTarget& target, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* envelope,
                       CK_ULONG envelopeLength, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       CreatedObjects* created, CK_OBJECT_HANDLE_PTR phKey);

// Once the import stands: removes the slot's older objects that carry the unwrapping key's
// CKA_ID, never the unwrapping key itself or the objects just made.
void RemoveOldExchangeObjects(const p11frame::SessionTarget& target,
                              CK_OBJECT_HANDLE hUnwrappingKey,
                              const std::vector<CK_OBJECT_HANDLE>& keep);
