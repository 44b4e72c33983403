// Import of an RSA key made outside the token: public key in two pieces, private key as its
// five CRT components, all least significant byte first.
#include <algorithm>
#include <cstring>

#include "runtime/MessageLoggerFuncInOut.h"
#include "token/CTokenc7kVAZO.h"
#include "token/KeyIds.h"
#include "token/StatusWords.h"

// The modulus arrives least significant byte first and is reversed into work after a six-byte
// header. The first 70 bytes carry the header and 64 modulus bytes, and the next 192 carry the
// rest, so 256 modulus bytes are always sent. A shorter modulus is followed by the zeroed tail of
// work. Only the first command's status keeps its own mapping; later failures become
// CKR_DEVICE_ERROR.
CK_RV CTokenc7kVAZO::im_RSAWritePubKey_Aux(CK_BYTE keyIndex, const CK_BYTE* modulus,
                                           CK_ULONG modulusLength, const CK_BYTE* exponent,
                                           CK_ULONG exponentLength) {
    MessageLoggerFuncInOut trace("im_RSAWritePubKey_Aux");
    // The index must be valid both for the key ID table and for the token's own maximum.
    if (keyIndex >= kKeyIdCount || keyIndex > GetMaxKeyIndex(0)) return CKR_ARGUMENTS_BAD;
    if (!modulus || modulusLength == 0 || modulusLength > 256 || !exponent || exponentLength == 0 ||
        exponentLength > 4)
        return CKR_ARGUMENTS_BAD;
    const CK_BYTE kid = kKeyIdTable[keyIndex];
    CK_BYTE work[300] = {0x83, 0x02, kid, 0x2B, 0x89, 0x40};
    std::reverse_copy(modulus, modulus + modulusLength, work + 6);
    auto send = [&](CK_ULONG ins, CK_ULONG p1, CK_ULONG p2, CK_ULONG lc, const CK_BYTE* d) {
        return Transmit(ApduCommand(0x00, ins, p1, p2, lc, d, 0), nullptr, nullptr, nullptr, 0, 0,
                        kCommandTimeout);
    };
    uint16_t status = send(0x22, 0x01, 0xB8, 70, work);
    if (status != sw::kSuccess) return StatusWordToRv(status);
    if (send(0x46, 0x0B, 0x00, 192, work + 70) != sw::kSuccess) return CKR_DEVICE_ERROR;
    const CK_BYTE mse[4] = {0x83, 0x02, kid, 0x2B};
    if (send(0x22, 0x01, 0xB8, 4, mse) != sw::kSuccess) return CKR_DEVICE_ERROR;
    // The exponent is reversed into e the same way. For example, 01 00 01 stays 01 00 01, while 03
    // 00 becomes 00 03. Only exponentLength bytes of e are sent.
    CK_BYTE e[4];
    std::reverse_copy(exponent, exponent + exponentLength, e);
    if (send(0x46, 0x0D, 0x00, exponentLength, e) != sw::kSuccess) return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// Each CRT component goes as its own item, numbered 1 to 5 in the order p, q, dp, dq, qinv. The
// length passed is modulusBits / 16, half the modulus in bytes. Only 2048 bits gives the 128 that
// each item accepts, so any other size fails on p before anything is sent.
CK_RV CTokenc7kVAZO::im_RSAWritePrvKey_Aux(CK_BYTE keyIndex, CK_ULONG modulusBits, const void*,
                                           const void*, const CK_BYTE* p, const CK_BYTE* q,
                                           const CK_BYTE* dp, const CK_BYTE* dq,
                                           const CK_BYTE* qinv) {
    MessageLoggerFuncInOut trace("im_RSAWritePrvKey_Aux");
    const CK_BYTE* items[5] = {p, q, dp, dq, qinv};
    for (CK_BYTE i = 0; i < 5; ++i) {
        CK_RV rv = im_RSAWritePrvKey_Item(keyIndex, i + 1, items[i], modulusBits / 16);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// Each component is preceded by a fresh selection of the key slot. The reversed copy is made in
// SecureBytes, so the caller's buffer is left untouched.
CK_RV CTokenc7kVAZO::im_RSAWritePrvKey_Item(CK_BYTE keyIndex, CK_BYTE item,
                                            const CK_BYTE* component, CK_ULONG length) {
    MessageLoggerFuncInOut trace("im_RSAWritePrvKey_Item");
    if (length != 128 || !component || item < 1 || item > 5) return CKR_ARGUMENTS_BAD;
    if (keyIndex >= kKeyIdCount || keyIndex > GetMaxKeyIndex(0)) return CKR_ARGUMENTS_BAD;
    const CK_BYTE kid = kKeyIdTable[keyIndex];
    const CK_BYTE mse[4] = {0x84, 0x02, kid, 0x23};
    uint16_t status = Transmit(ApduCommand(0x00, 0x22, 0x01, 0xB8, 4, mse, 0), nullptr, nullptr,
                               nullptr, 0, 0, kCommandTimeout);
    if (status != sw::kSuccess) return StatusWordToRv(status);
    SecureBytes work(component, component + length);
    std::reverse(work.begin(), work.end());
    // P1 carries the item number, which is how the token tells the five components apart.
    status = Transmit(ApduCommand(0x00, 0x46, item, 0x00, 128, work.data(), 0), nullptr, nullptr,
                      nullptr, 0, 0, kCommandTimeout);
    return status == sw::kSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// Raw private-key operations are not offered here: the method always returns
// CKR_FUNCTION_NOT_SUPPORTED without sending anything.
CK_RV CTokenc7kVAZO::im_RSAPrvRawCipher_Aux(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                                            CK_ULONG*) {
    MessageLoggerFuncInOut trace("im_RSAPrvRawCipher_Aux");
    return CKR_FUNCTION_NOT_SUPPORTED;
}
