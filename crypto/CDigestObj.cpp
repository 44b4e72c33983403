#include "crypto/CDigestObj.h"

void CSM3Obj::Update(const CK_BYTE* data, CK_ULONG length) {
    // The hash takes 32-bit lengths; feed longer input in pieces.
    constexpr CK_ULONG kChunk = 0x40000000;
    while (length > kChunk) {
        SM3HashUpdate(&m_ctx, data, uint32_t(kChunk));
        data += kChunk;
        length -= kChunk;
    }
    SM3HashUpdate(&m_ctx, data, uint32_t(length));
}
