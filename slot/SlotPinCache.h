// The PIN a slot remembers between calls: a 16-byte block (the PIN, zeros after it) kept only
// encrypted, with single DES in ECB mode under a random key that this cache makes and that never
// leaves the process. Every copy of the block or the key is wiped when it is let go.
#pragma once

#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"

class SlotPinCache {
public:
    static constexpr CK_ULONG kBlock = 16;

    SlotPinCache();
    SlotPinCache(const SlotPinCache&) = delete;
    SlotPinCache& operator=(const SlotPinCache&) = delete;

    // Encrypts and keeps a PIN of at most 16 bytes; a longer one is not cached.
    void Cache(const CK_BYTE* pin, CK_ULONG length);
    // One 16-byte block under the cache's key; any other length: CKR_PIN_LEN_RANGE.
    CK_RV Encrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) const;
    // The decrypted block; the length is that of the PIN, up to its first zero byte.
    CK_RV Decrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) const;
    // Replaces the cached (encrypted) bytes; none given: the cache is left empty.
    void Store(const CK_BYTE* data, CK_ULONG size);
    // The cached bytes in a zeroed 16-byte block.
    SecureBytes CopyCached() const;
    // The cached PIN block decrypted (the PIN, zeros after it); length: the PIN's, when asked.
    SecureBytes Plain(CK_ULONG* length = nullptr) const;
    void Wipe();

private:
    SecureArray<8> m_key;
    SecureBytes m_cached;
};
