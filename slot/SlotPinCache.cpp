/*
 * Keeps a PIN as one 16-byte block encrypted with DES-ECB. Cache pads the PIN, encrypts it and
 * passes it to Store. Plain copies the cached bytes into a block and decrypts it. The key made at
 * construction lasts for the cache's life, so every stored block decrypts under it.
 */
#include "slot/SlotPinCache.h"

#include <cstring>

#include "crypto/DesRoutines.h"
#include "crypto/RandomBytes.h"

// A random key per cache, so one cache cannot decrypt another's block.
SlotPinCache::SlotPinCache() { GenRandomBytes(m_key.data(), m_key.size()); }

void SlotPinCache::Cache(const CK_BYTE* pin, CK_ULONG length) {
    if (pin == nullptr || length > kBlock) return;
    SecureArray<kBlock> block;
    SecureArray<kBlock> out;
    // Lengths above 16 have already returned. Only length bytes are copied, and the rest of the
    // block keeps what SecureArray holds.
    std::memcpy(block.data(), pin, length);
    CK_ULONG outLength = 0;
    if (Encrypt(block.data(), kBlock, out.data(), &outLength) == CKR_OK) Store(out.data(), outLength);
}

CK_RV SlotPinCache::Encrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) const {
    if (length != kBlock || data == nullptr || out == nullptr || outLength == nullptr)
        return CKR_PIN_LEN_RANGE;
    DesEcbEncrypt(out, data, kBlock, m_key.data());
    *outLength = kBlock;
    return CKR_OK;
}

CK_RV SlotPinCache::Decrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) const {
    if (length != kBlock || data == nullptr || out == nullptr || outLength == nullptr)
        return CKR_PIN_LEN_RANGE;
    DesEcbDecrypt(out, data, kBlock, m_key.data());
    // The PIN ends at the first zero byte. For example, "1234" followed by twelve zeros gives 4,
    // and sixteen nonzero bytes give 16.
    const void* nul = std::memchr(out, 0, kBlock);
    *outLength = nul == nullptr ? kBlock : static_cast<CK_ULONG>(static_cast<const CK_BYTE*>(nul) - out);
    return CKR_OK;
}

void SlotPinCache::Store(const CK_BYTE* data, CK_ULONG size) {
    // Wipes first, so empty input leaves the cache empty rather than holding the old block.
    Wipe();
    if (data == nullptr || size == 0) return;
    m_cached.assign(data, data + size);
}

SecureBytes SlotPinCache::CopyCached() const {
    SecureBytes copy(kBlock, 0);
    if (!m_cached.empty())
        std::memcpy(copy.data(), m_cached.data(), m_cached.size() < kBlock ? m_cached.size() : kBlock);
    return copy;
}

SecureBytes SlotPinCache::Plain(CK_ULONG* length) const {
    const SecureBytes cached = CopyCached();
    SecureBytes plain(kBlock, 0);
    CK_ULONG pinLength = 0;
    // The return code is not read. With kBlock and non-null buffers, Decrypt's argument checks
    // pass.
    Decrypt(cached.data(), kBlock, plain.data(), &pinLength);
    if (length != nullptr) *length = pinLength;
    return plain;
}

void SlotPinCache::Wipe() {
    m_cached = SecureBytes();  // releasing the storage wipes it
}
