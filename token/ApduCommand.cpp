#include "token/ApduCommand.h"

#include <cstring>

#include "crypto/DesRoutines.h"

namespace {

// Enciphers whole 8-byte blocks in ECB mode under a DES or two-key 3DES key.
bool EcbEncipher(const CK_BYTE* key, CK_ULONG keyLength, const uint8_t* in, size_t length,
                 uint8_t* out) {
    if (keyLength == 8) return DesEcbEncrypt(out, in, length, key) == length;
    if (keyLength == 16) return TripleDesEcbEncrypt(out, in, length, key) == length;
    return false;
}

bool Mac(const CK_BYTE* key, CK_ULONG keyLength, const CK_BYTE* challenge, const uint8_t* data,
         size_t length, uint8_t mac[4]) {
    if (keyLength == 8) return DesMac(key, challenge, data, mac, length) == 1;
    if (keyLength == 16) return TripleDesMac(key, challenge, data, mac, length) == 1;
    return false;
}

}  // namespace

ApduCommand::ApduCommand(CK_ULONG cla, CK_ULONG ins, CK_ULONG p1, CK_ULONG p2, CK_ULONG lc,
                         const CK_BYTE* data, CK_ULONG le)
    : m_cla(cla), m_ins(ins), m_p1(p1), m_p2(p2), m_lc(lc), m_le(le) {
    if (lc != 0 && data != nullptr) m_data.assign(data, data + lc);
}

CK_RV ApduCommand::Serialize(CK_BYTE* out, CK_ULONG* length, const CK_BYTE* key, CK_ULONG keyLength,
                             const CK_BYTE* challenge, CK_ULONG mode) const {
    if (!out || !length || *length < 5) return CKR_ARGUMENTS_BAD;
    const CK_ULONG capacity = *length;
    memset(out, 0, capacity);
    out[0] = static_cast<CK_BYTE>(m_cla);
    out[1] = static_cast<CK_BYTE>(m_ins);
    out[2] = static_cast<CK_BYTE>(m_p1);
    out[3] = static_cast<CK_BYTE>(m_p2);
    if (mode > kModeEncChallenge) return CKR_ARGUMENTS_BAD;
    // Lc counts the data: a vector shorter than Lc would send bytes we do not have.
    if (m_data.size() != m_lc) return CKR_ARGUMENTS_BAD;
    const CK_BYTE* data = m_data.data();

    if (mode == kModePlain) {
        const CK_ULONG lcField = m_lc == 0 ? 0 : (m_lc < 256 ? 1 : 3);
        const CK_ULONG leField = m_le == 0 ? 0 : (m_le < 256 ? 1 : 3);
        if (m_lc > 0xFFFF) return CKR_ARGUMENTS_BAD;
        CK_ULONG total = 4 + lcField + m_lc + leField;
        if (total < 5) total = 5;
        if (total > capacity) return CKR_ARGUMENTS_BAD;
        CK_ULONG pos = 4;
        if (lcField == 1) {
            out[pos++] = static_cast<CK_BYTE>(m_lc);
        } else if (lcField == 3) {
            out[pos++] = static_cast<CK_BYTE>(m_lc >> 16);
            out[pos++] = static_cast<CK_BYTE>(m_lc >> 8);
            out[pos++] = static_cast<CK_BYTE>(m_lc);
        }
        if (m_lc) memcpy(out + pos, data, m_lc);
        pos += m_lc;
        if (leField == 1) {
            out[pos++] = static_cast<CK_BYTE>(m_le);
        } else if (leField == 3) {
            out[pos++] = static_cast<CK_BYTE>(m_le >> 16);
            out[pos++] = static_cast<CK_BYTE>(m_le >> 8);
            out[pos++] = static_cast<CK_BYTE>(m_le);
        }
        *length = total;
        return CKR_OK;
    }

    // The secure-messaging forms need a DES or two-key 3DES key and the challenge.
    if (!key || (keyLength != 8 && keyLength != 16) || !challenge) return CKR_ARGUMENTS_BAD;
    CK_ULONG p3 = 0;
    if (mode == kModeMac) {
        p3 = m_lc + 4;
        if (p3 > 255 || p3 + 5 > capacity) return CKR_ARGUMENTS_BAD;
        if (m_lc) memcpy(out + 5, data, m_lc);
    } else if (mode == kModeEncMac) {
        // P3 and the data, always ISO-padded, enciphered from byte 5.
        uint8_t block[kTripleDesWorkArea + 8];
        size_t padded = m_lc + 1;
        if (padded + 8 > sizeof(block)) return CKR_ARGUMENTS_BAD;
        block[0] = static_cast<uint8_t>(m_lc);
        if (m_lc) memcpy(block + 1, data, m_lc);
        IsoPad(block, &padded);
        p3 = padded + 4;
        if (p3 > 255 || p3 + 5 > capacity || !EcbEncipher(key, keyLength, block, padded, out + 5)) {
            memset(block, 0, sizeof(block));
            return CKR_ARGUMENTS_BAD;
        }
        memset(block, 0, sizeof(block));
    } else {
        // Enciphered challenge: no caller sends data in this form.
        if (m_lc != 0) return CKR_ARGUMENTS_BAD;
        p3 = 8;
        if (p3 + 5 > capacity || !EcbEncipher(key, keyLength, challenge, 8, out + 5)) {
            return CKR_ARGUMENTS_BAD;
        }
        out[4] = static_cast<CK_BYTE>(p3);
        *length = p3 + 5;
        return CKR_OK;
    }
    out[4] = static_cast<CK_BYTE>(p3);
    // The MAC covers the header, P3 and the body before it.
    uint8_t mac[4];
    if (!Mac(key, keyLength, challenge, out, p3 + 1, mac)) return CKR_ARGUMENTS_BAD;
    memcpy(out + p3 + 1, mac, 4);
    *length = p3 + 5;
    return CKR_OK;
}
