// Random numbers, identity and information answers, symmetric ciphers and parameters.
#include <openssl/rand.h>

#include <cstring>

#include "runtime/ModuleConfig.h"
#include "vtoken/card/CDisplayTokenApplet.h"
#include "vtoken/card/StandInBlockCipher.h"

#include <mbedtls/des.h>

namespace vtoken {

namespace {

// Key ids of the stored 16-byte and 32-byte symmetric keys, the same ids cmdWriteKey accepts.
constexpr uint8_t kSsf33Kid = 0x0A;
constexpr uint8_t kScb2Kid = 0x0B;
// Only its low six bits are compared, since the key id in P1 has six bits: P1 FD gives key id 3F
// and direction 1, which takes the key from the data.
constexpr uint8_t kKeyInApdu = 0xFF;

// DES CBC-MAC (ISO/IEC 9797-1 algorithm 1, method 2 padding) with an initial value.
Bytes CbcMac(const uint8_t key[8], const Bytes& iv, Bytes msg) {
    // Method 2 padding always adds 0x80, so a 7-byte header becomes exactly one 8-byte block; the
    // first 8 iv bytes start the chain.
    msg.push_back(0x80);
    while (msg.size() % 8) msg.push_back(0x00);
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    mbedtls_des_setkey_enc(&ctx, key);
    uint8_t chain[8];
    std::memcpy(chain, iv.data(), 8);
    for (size_t i = 0; i < msg.size(); i += 8) {
        for (int j = 0; j < 8; ++j) chain[j] ^= msg[i + j];
        mbedtls_des_crypt_ecb(&ctx, chain, chain);
    }
    mbedtls_des_free(&ctx);
    return Bytes(chain, chain + 8);
}

}  // namespace

Bytes CDisplayTokenApplet::cmdGetChallenge(const CardApdu& a) {
    // Le 0 asks for 8 bytes, and more than 256 answers 6700.
    size_t n = a.le == 0 ? 8 : a.le;
    if (n > 256) return Sw(0x6700);
    Bytes r(n);
    RAND_bytes(r.data(), static_cast<int>(n));
    // A shorter draw (random bytes for the host) leaves the stored challenge as it was.
    if (n >= 8) m_challenge.assign(r.begin(), r.begin() + 8);
    return WithSw(r, 0x9000);
}

Bytes CDisplayTokenApplet::cmdIdentity(const CardApdu& a) {
    switch (a.p1) {
        case 0x02: {  // 32 bytes: model text, then the serial as hex
            // Spaces pad the 32 bytes. The model text starts at byte 0, and 16 hex characters of
            // the serial fill from byte 16.
            Bytes id(32, ' ');
            const char model[] = "Otrel4103";
            std::memcpy(id.data(), model, sizeof model - 1);
            std::string hex = m_state.SerialHex();
            std::memcpy(id.data() + 16, hex.data(), 16);
            return WithSw(id, 0x9000);
        }
        case 0x03: {  // 17 bytes of ATR information
            Bytes atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x65,
                         0x46, 0x53, 0x05, 0x30, 0x06, 0x71, 0xDF, 0x00};
            return WithSw(atr, 0x9000);
        }
        case 0x04: {  // retry byte: maximum tries, remaining tries
            // The data is a PIN reference and then 0B: 11 reads userMax and userLeft, 12 reads
            // soMax and soLeft.
            if (a.data.size() != 2 || a.data[1] != 0x0B) return Sw(0x6A80);
            // The maximum goes in the high nibble and the remaining tries in the low one, so a
            // maximum of 6 with 4 left gives 64.
            if (a.data[0] == 0x11)
                return WithSw({static_cast<uint8_t>(m_state.userMax << 4 | m_state.userLeft)},
                              0x9000);
            if (a.data[0] == 0x12)
                return WithSw({static_cast<uint8_t>(m_state.soMax << 4 | m_state.soLeft)}, 0x9000);
            return Sw(0x6A88);
        }
        default:
            return Sw(0x6A86);
    }
}

Bytes CDisplayTokenApplet::cmdSerialInfo(const CardApdu& a) {
    if (a.p2 == 0x00) return WithSw(m_state.serial, 0x9000);
    if (a.p2 == 0x02) return WithSw({0x01, 0x00, 0x01, 0x00, 0x00}, 0x9000);
    return Sw(0x6A86);
}

Bytes CDisplayTokenApplet::cmdClaimProbe(const CardApdu&) { return Sw(0x9000); }

Bytes CDisplayTokenApplet::cmdSymCipher(const CardApdu& a) {
    if (a.p1 == 0 && a.p2 == 0) {
        // With the "symmetric" control off, every form answers 6D00.
        if (!m_symPresent) return Sw(0x6D00);
        return WithSw({0x00}, 0x9000);
    }
    if (!m_symPresent) return Sw(0x6D00);
    // INS 40 selects the 16-byte-key cipher and any other INS the 32-byte one; a CLA with both top
    // bits set selects CBC.
    const bool ssf33 = a.ins == 0x40;
    const size_t keyLen = ssf33 ? 16 : 32;
    const bool cbc = (a.cla & 0xC0) == 0xC0;
    const uint8_t kid = a.p1 >> 2;
    const uint8_t dir = a.p1 & 0x03;
    if (dir != 1 && dir != 2) return Sw(0x6A86);
    Bytes key, data;
    if (kid == (kKeyInApdu & 0x3F)) {
        if (a.data.size() < keyLen) return Sw(0x6700);
        key.assign(a.data.begin(), a.data.begin() + static_cast<long>(keyLen));
        data.assign(a.data.begin() + static_cast<long>(keyLen), a.data.end());
    } else {
        if (kid != (ssf33 ? kSsf33Kid : kScb2Kid)) return Sw(0x6A88);
        key = ssf33 ? m_state.ssf33Key : m_state.scb2Key;
        if (key.size() != keyLen) return Sw(0x6A88);
        data = a.data;
    }
    // The data must be whole 16-byte blocks with P2 as their count, so 48 bytes need P2 03.
    if (data.empty() || data.size() % 16 != 0 || data.size() / 16 != a.p2) return Sw(0x6700);
    Bytes out;
    if (!StandInBlockCipher::Crypt(key, cbc, dir == 1, data, out)) return Sw(0x6F00);
    return WithSw(out, 0x9000);
}

Bytes CDisplayTokenApplet::cmdSetMFParam(const CardApdu& a) {
    // Mode-1 form: P3 = 6, data 3F 00 and a 4-byte MAC, optionally followed by the Le 02.
    if (a.data.size() != 6 || a.data[0] != 0x3F || a.data[1] != 0x00) return Sw(0x6700);
    Bytes header = {a.cla, a.ins, a.p1, a.p2, 0x06, 0x3F, 0x00};
    // The MAC is keyed from the module configuration and chained from the last challenge of at
    // least 8 bytes, so GET CHALLENGE must come first; only the MAC's first 4 bytes are compared.
    Bytes mac = CbcMac(GetModuleConfig().mfParamMacKey, m_challenge, header);
    if (!std::equal(mac.begin(), mac.begin() + 4, a.data.begin() + 2)) return Sw(0x6988);
    ++m_mfParamCalls;
    return Sw(0x9000);
}

Bytes CDisplayTokenApplet::cmdWriteParam(const CardApdu& a) {
    // The data is a two-byte big-endian id, a length byte equal to the rest, then the value: 01 02
    // 02 AA BB stores AA BB under 0x0102, replacing any earlier value.
    if (a.data.size() < 3 || a.data[2] != a.data.size() - 3) return Sw(0x6700);
    m_state.params[static_cast<uint16_t>(a.data[0] << 8 | a.data[1])] =
        Bytes(a.data.begin() + 3, a.data.end());
    return Sw(0x9000);
}

}  // namespace vtoken
