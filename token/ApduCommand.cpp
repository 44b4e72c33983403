/*
 * Builds the byte form of one token command. Serialize checks the output area, writes the four
 * header bytes and then either the plain length-field encoding or one of three secure-messaging
 * forms. Each secure form puts P3 at byte 4 and the body from byte 5. The MAC and enciphered-data
 * forms then append a 4-byte MAC over the header, P3 and the body, so P3 counts the body plus the
 * 4 MAC bytes.
 */
#include "token/ApduCommand.h"

#include <cstring>

#include "crypto/DesRoutines.h"

namespace {

// Enciphers whole 8-byte blocks in ECB mode under a DES or two-key 3DES key.
bool EcbEncipher(const CK_BYTE* key, CK_ULONG keyLength, const uint8_t* in, size_t length,
                 uint8_t* out) {
    // The cipher routines return the byte count processed, so a short count (for example on a
    // length that is not a multiple of 8) counts as failure.
    if (keyLength == 8) return DesEcbEncrypt(out, in, length, key) == length;
    if (keyLength == 16) return TripleDesEcbEncrypt(out, in, length, key) == length;
    return false;
}

bool Mac(const CK_BYTE* key, CK_ULONG keyLength, const CK_BYTE* challenge, const uint8_t* data,
         size_t length, uint8_t mac[4]) {
    // The MAC routines signal success by returning 1; any other value fails the command.
    if (keyLength == 8) return DesMac(key, challenge, data, mac, length) == 1;
    if (keyLength == 16) return TripleDesMac(key, challenge, data, mac, length) == 1;
    return false;
}

// Writes a length field of 0, 1 or 3 bytes at out[*pos].
void PutLengthField(CK_BYTE* out, CK_ULONG* pos, CK_ULONG value, CK_ULONG fieldLength) {
    if (fieldLength == 1) {
        out[(*pos)++] = static_cast<CK_BYTE>(value);
    } else if (fieldLength == 3) {
        out[(*pos)++] = static_cast<CK_BYTE>(value >> 16);
        out[(*pos)++] = static_cast<CK_BYTE>(value >> 8);
        out[(*pos)++] = static_cast<CK_BYTE>(value);
    }
}

// Examples: 0 gives no field, 200 gives a one-byte field, and 300 or 256 give a three-byte field
// (a zero byte, then the value high byte first).
CK_ULONG LengthFieldSize(CK_ULONG value) { return value == 0 ? 0 : (value < 256 ? 1 : 3); }

}  // namespace

ApduCommand::ApduCommand(CK_ULONG cla, CK_ULONG ins, CK_ULONG p1, CK_ULONG p2, CK_ULONG lc,
                         const CK_BYTE* data, CK_ULONG le)
    : m_cla(cla), m_ins(ins), m_p1(p1), m_p2(p2), m_lc(lc), m_le(le) {
    // A non-zero lc with a null data pointer leaves the vector empty, so Serialize later refuses
    // the command because of the size check.
    if (lc != 0 && data != nullptr) m_data.assign(data, data + lc);
}

CK_RV ApduCommand::Serialize(CK_BYTE* out, CK_ULONG* length, const CK_BYTE* key, CK_ULONG keyLength,
                             const CK_BYTE* challenge, CK_ULONG mode) const {
    if (!out || !length || *length < 5) return CKR_ARGUMENTS_BAD;
    const CK_ULONG capacity = *length;
    // The whole capacity is zeroed first, so bytes not written stay 0, including P3 in a plain
    // command with neither data nor Le.
    memset(out, 0, capacity);
    out[0] = static_cast<CK_BYTE>(m_cla);
    out[1] = static_cast<CK_BYTE>(m_ins);
    out[2] = static_cast<CK_BYTE>(m_p1);
    out[3] = static_cast<CK_BYTE>(m_p2);
    // On this or any later failure the header bytes have already been written into out.
    if (mode > kModeEncChallenge) return CKR_ARGUMENTS_BAD;
    // Lc counts the data: a vector shorter than Lc would send bytes we do not have.
    if (m_data.size() != m_lc) return CKR_ARGUMENTS_BAD;
    if (mode == kModePlain) return SerializePlain(out, capacity, length);
    return SerializeSecure(out, capacity, length, key, keyLength, challenge, mode);
}

CK_RV ApduCommand::SerializePlain(CK_BYTE* out, CK_ULONG capacity, CK_ULONG* length) const {
    // Each field size is chosen on its own, so a short Lc can be followed by a three-byte Le
    // field.
    const CK_ULONG lcField = LengthFieldSize(m_lc);
    const CK_ULONG leField = LengthFieldSize(m_le);
    if (m_lc > 0xFFFF) return CKR_ARGUMENTS_BAD;
    // Example: Lc 3 with Le 0 gives 4+1+3+0 = 8 bytes. Lc 0 with Le 0 gives 4, raised below to 5
    // so that a zero P3 byte is sent.
    CK_ULONG total = 4 + lcField + m_lc + leField;
    if (total < 5) total = 5;
    if (total > capacity) return CKR_ARGUMENTS_BAD;
    CK_ULONG pos = 4;
    PutLengthField(out, &pos, m_lc, lcField);
    if (m_lc) memcpy(out + pos, m_data.data(), m_lc);
    pos += m_lc;
    PutLengthField(out, &pos, m_le, leField);
    *length = total;
    return CKR_OK;
}

CK_RV ApduCommand::SerializeSecure(CK_BYTE* out, CK_ULONG capacity, CK_ULONG* length,
                                   const CK_BYTE* key, CK_ULONG keyLength,
                                   const CK_BYTE* challenge, CK_ULONG mode) const {
    // The secure-messaging forms need a DES or two-key 3DES key and the challenge.
    if (!key || (keyLength != 8 && keyLength != 16) || !challenge) return CKR_ARGUMENTS_BAD;
    const CK_BYTE* data = m_data.data();
    CK_ULONG p3 = 0;
    if (mode == kModeMac) {
        // Example: Lc 10 gives P3 14. The data sits at out[5..14], and the MAC is computed over
        // out[0..14] (p3 + 1 = 15 bytes) and written to out[15..18], for 19 bytes in all.
        p3 = m_lc + 4;
        if (p3 > 255 || p3 + 5 > capacity) return CKR_ARGUMENTS_BAD;
        if (m_lc) memcpy(out + 5, data, m_lc);
    } else if (mode == kModeEncMac) {
        // P3 and the data, always ISO-padded, enciphered from byte 5.
        size_t padded = m_lc + 1;
        // The work block has 8 spare bytes beyond the work area, so Lc + 1 may reach the work area
        // size and still leave room for padding.
        if (padded + 8 > kTripleDesWorkArea + 8) return CKR_ARGUMENTS_BAD;
        SecureBytes block(kTripleDesWorkArea + 8);
        block[0] = static_cast<uint8_t>(m_lc);
        if (m_lc) memcpy(block.data() + 1, data, m_lc);
        IsoPad(block.data(), &padded);
        p3 = padded + 4;
        if (p3 > 255 || p3 + 5 > capacity ||
            !EcbEncipher(key, keyLength, block.data(), padded, out + 5)) {
            return CKR_ARGUMENTS_BAD;
        }
    } else {
        // Enciphered challenge: no caller sends data in this form.
        if (m_lc != 0) return CKR_ARGUMENTS_BAD;
        // The 8 enciphered challenge bytes form the whole body, with no MAC, so the result is
        // always 13 bytes.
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
    // The MAC is taken after encipherment, so in the enciphered form it covers the ciphertext.
    if (!Mac(key, keyLength, challenge, out, p3 + 1, mac)) return CKR_ARGUMENTS_BAD;
    memcpy(out + p3 + 1, mac, 4);
    *length = p3 + 5;
    return CKR_OK;
}
