// The token's own block ciphers SSF33 and SCB2: probes, ECB and CBC over chunked APDUs (the
// CBC chaining between APDUs is done here), encryption with a key kept on the token, key writes.
#include <cstring>
#include <vector>

#include "runtime/pkcs11_vendor.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

// Runs the token's SSF33 and SCB2 block ciphers on host buffers by sending them to the token in
// APDUs of at most kChunk bytes, and writes or uses keys held on the token. The ECB and CBC entry
// points check their arguments, join the key and the data, and pass them to cmdSymCipher with
// kKeyInApdu. cmdSymCipher splits the data into chunks and, for CBC, carries the chaining value
// from one APDU to the next. The CBC wrappers apply the caller's IV to the first block on the host
// and leave the next IV in the caller's buffer. cmd_SSF33_Encrypt and WriteSymKey work with keys
// held on the token instead.
constexpr CK_ULONG kBlock = 16;
constexpr CK_ULONG kChunk = 4080;
constexpr CK_ULONG kResponseRoom = 4128;
// Passed as the key id when the key travels in the APDU; in cmdSymCipher it gives P1 = (0xFF*4 |
// 1) cut to a byte = 0xFD for encryption and 0xFE for decryption.
constexpr CK_BYTE kKeyInApdu = 0xFF;
// This status word is checked before any other failure and is mapped to
// CKR_KEY_FUNCTION_NOT_PERMITTED.
constexpr uint16_t kKeyNotPermitted = 0x9090;

// One supported mechanism: the instruction and class bytes of its APDU, the key bytes that lead
// each APDU, and whether the token chains blocks within a chunk.
struct SymAlgRow {
    CK_ULONG algorithm;
    CK_BYTE ins;
    CK_BYTE cla;
    CK_ULONG keyLength;
    bool cbc;
};
constexpr SymAlgRow kSymAlgs[] = {
    {0x80000023, 0x40, 0xC0, 16, true},
    {0x80000024, 0x40, 0x00, 16, false},
    {0x8000002A, 0x42, 0xC0, 32, true},
    {0x8000002B, 0x42, 0x00, 32, false},
};

void XorBlock(CK_BYTE* into, const CK_BYTE* with) {
    for (CK_ULONG i = 0; i < kBlock; ++i) into[i] ^= with[i];
}

}  // namespace

// Sends the probe instruction with no data and an expected answer of one byte. The cipher counts
// as present only when the status is success and that byte is zero. Every other answer gives
// CKR_KEY_FUNCTION_NOT_PERMITTED.
static CK_RV SymTest(CTokenc7kVAZO& token, CK_BYTE ins) {
    CK_BYTE answer[256];
    CK_ULONG len = sizeof answer;
    uint16_t status = token.Transmit(ApduCommand(0x00, ins, 0x00, 0x00, 0, nullptr, 1), answer,
                                     &len, nullptr, 0, 0, CTokenc7kVAZO::kCommandTimeout);
    if (status == sw::kVendorError) return kVendorErrorRv;
    if (status == sw::kExchangeFailed) return CKR_DEVICE_ERROR;
    if (status == sw::kLockFailed) return CKR_CANT_LOCK;
    if (status == sw::kSuccess && len == 1 && answer[0] == 0) return CKR_OK;
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CTokenc7kVAZO::cmdTestSSF33() { return SymTest(*this, 0x40); }

CK_RV CTokenc7kVAZO::cmdTestSCB2() { return SymTest(*this, 0x42); }

CK_RV CTokenc7kVAZO::cmdSymCipher(CK_BYTE keyId, CK_ULONG algorithm, const CK_BYTE* keyAndData,
                                  CK_BYTE* out, CK_ULONG totalLength, CK_BYTE encrypt) {
    // The mechanism must be both enabled on this token and listed in kSymAlgs.
    if (m_mechanisms.find(algorithm) == m_mechanisms.end()) return CKR_MECHANISM_INVALID;
    const SymAlgRow* alg = nullptr;
    for (const SymAlgRow& row : kSymAlgs)
        if (row.algorithm == algorithm) alg = &row;
    if (!alg) return CKR_MECHANISM_INVALID;
    const CK_ULONG keyLength = alg->keyLength;
    // The data after the key must be a whole number of blocks, which may be zero. An empty data
    // part sends no APDU and returns CKR_OK.
    if (!keyAndData || totalLength == 0 || totalLength < keyLength ||
        (totalLength - keyLength) % kBlock != 0)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG dataLength = totalLength - keyLength;
    // Each APDU repeats the key, so less data fits: 4080-16 = 4064 bytes (254 blocks) for a
    // 16-byte key, and 4080-32 = 4048 bytes (253 blocks) for a 32-byte key.
    const CK_ULONG perChunk = kChunk - keyLength;
    // A key id of 10 gives 41 (0x29) to encrypt and 42 (0x2A) to decrypt.
    const CK_BYTE p1 = static_cast<CK_BYTE>((keyId * 4) | (encrypt ? 1 : 2));
    const bool cbcEncrypt = alg->cbc && encrypt;
    const bool cbcDecrypt = alg->cbc && !encrypt;

    SecureBytes command(kChunk), response(kResponseRoom);
    std::memcpy(command.data(), keyAndData, keyLength);
    const CK_BYTE* data = keyAndData + keyLength;
    CK_BYTE chain[kBlock] = {};  // last block of the previous chunk
    CK_RV rv = CKR_OK;
    for (CK_ULONG done = 0; done < dataLength && rv == CKR_OK;) {
        const CK_ULONG n = dataLength - done < perChunk ? dataLength - done : perChunk;
        const bool full = n == perChunk;
        std::memcpy(command.data() + keyLength, data + done, n);
        // The token chains only inside one APDU. The first block of every later chunk is therefore
        // XORed on the host with the last ciphertext block of the chunk before. This is done on
        // the command copy, so the caller's input is left unchanged.
        if (cbcEncrypt && done > 0) XorBlock(command.data() + keyLength, chain);
        CK_ULONG len = response.size();
        // P2 is the number of blocks in this chunk.
        uint16_t status = Transmit(
            ApduCommand(alg->cla, alg->ins, p1, n / kBlock, keyLength + n, command.data(), 0),
            response.data(), &len, nullptr, 0, 0, kCommandTimeout);
        if (status == sw::kVendorError)
            rv = kVendorErrorRv;
        else if (status == kKeyNotPermitted)
            rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
        else if (status != sw::kSuccess)
            rv = full ? CKR_KEY_FUNCTION_NOT_PERMITTED : CKR_GENERAL_ERROR;
        else if (len != n)
            rv = CKR_GENERAL_ERROR;
        // Output already copied for earlier chunks stays in out.
        if (rv != CKR_OK) break;
        // When decrypting, the first plaintext block of a later chunk still holds the previous
        // chunk's last ciphertext block XORed in. Removing it needs the ciphertext, which is taken
        // from the input and not from the response.
        if (cbcDecrypt && done > 0) XorBlock(response.data(), chain);
        // The next chunk chains on this chunk's last ciphertext block.
        std::memcpy(chain, (cbcEncrypt ? response.data() : data + done) + n - kBlock, kBlock);
        // With out null, every chunk is still sent and checked, but nothing is copied.
        if (out) std::memcpy(out + done, response.data(), n);
        done += n;
    }
    return rv;
}

// The ECB core: key and data joined into one buffer, the key travelling in every APDU.
static CK_RV JoinedCipher(CTokenc7kVAZO& token, CK_ULONG algorithm, CK_ULONG keyLength,
                          const CK_BYTE* key, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                          CK_BYTE encrypt) {
    // Growing from the key alone would free a copy of the key unwiped; SecureBytes wipes every
    // block it lets go.
    SecureBytes joined(key, key + keyLength);
    joined.insert(joined.end(), in, in + length);
    return token.cmdSymCipher(kKeyInApdu, algorithm, joined.data(), out, joined.size(), encrypt);
}

static CK_RV CheckCipherArgs(const CK_BYTE* key, CK_ULONG keyLength, CK_ULONG needKey,
                             const CK_BYTE* in, const CK_BYTE* out, CK_ULONG length) {
    // A key longer than needKey is accepted; only its first needKey bytes are used.
    if (!in || !out || !key || keyLength < needKey) return CKR_ARGUMENTS_BAD;
    // The IV handling needs at least one block.
    if (length == 0 || length % kBlock != 0) return CKR_DATA_LEN_RANGE;
    return CKR_OK;
}

// The key id and the last byte are not used. The key always travels in the APDU, marked by
// kKeyInApdu.
CK_RV CTokenc7kVAZO::SSF33EcbCore(CK_BYTE, CK_ULONG algorithm, const CK_BYTE* key,
                                  CK_ULONG keyLength, const CK_BYTE* in, CK_BYTE* out,
                                  CK_ULONG length, CK_BYTE encrypt, CK_BYTE) {
    CK_RV rv = CheckCipherArgs(key, keyLength, 16, in, out, length);
    if (rv != CKR_OK) return rv;
    return JoinedCipher(*this, algorithm, 16, key, in, out, length, encrypt);
}

CK_RV CTokenc7kVAZO::SCB2EcbCore(CK_BYTE, CK_ULONG algorithm, const CK_BYTE* key,
                                 CK_ULONG keyLength, const CK_BYTE* in, CK_BYTE* out,
                                 CK_ULONG length, CK_BYTE encrypt, CK_BYTE) {
    CK_RV rv = CheckCipherArgs(key, keyLength, 32, in, out, length);
    if (rv != CKR_OK) return rv;
    return JoinedCipher(*this, algorithm, 32, key, in, out, length, encrypt);
}

CK_RV CTokenc7kVAZO::SSF33EcbCrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                   const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                                   CK_BYTE encrypt, CK_BYTE spare) {
    return SSF33EcbCore(keyId, CKM_SSF33_ECB, key, keyLength, in, out, length, encrypt, spare);
}

CK_RV CTokenc7kVAZO::SCB2EcbCrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                  const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE encrypt,
                                  CK_BYTE spare) {
    return SCB2EcbCore(keyId, 0x8000002B, key, keyLength, in, out, length, encrypt, spare);
}

// Passes a CBC mechanism, so the token chains within each chunk and cmdSymCipher chains between
// chunks. The IV is left to CbcEncrypt and CbcDecrypt.
CK_RV CTokenc7kVAZO::SSF33CbcEncryptCore(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                         const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                                         CK_BYTE encrypt) {
    return SSF33EcbCore(keyId, CKM_SSF33_CBC, key, keyLength, in, out, length, encrypt, 1);
}

CK_RV CTokenc7kVAZO::SCB2CbcEncryptCore(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                        const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                                        CK_BYTE encrypt) {
    return SCB2EcbCore(keyId, 0x8000002A, key, keyLength, in, out, length, encrypt, 1);
}

// CBC over the token's chained chunks: the host applies the IV to the first block and keeps
// the chaining value in the caller's IV between calls.
using CbcCore = CK_RV (CTokenc7kVAZO::*)(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*,
                                         CK_BYTE*, CK_ULONG, CK_BYTE);

static CK_RV CbcEncrypt(CTokenc7kVAZO& token, CbcCore core, CK_ULONG needKey, CK_BYTE keyId,
                        const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv, CK_BYTE* in,
                        CK_BYTE* out, CK_ULONG length) {
    CK_RV rv = CheckCipherArgs(key, keyLength, needKey, in, out, length);
    if (rv != CKR_OK) return rv;
    if (!iv) return CKR_ARGUMENTS_BAD;
    CK_BYTE saved[kBlock];
    std::memcpy(saved, in, kBlock);
    // The IV is XORed into the caller's first plaintext block in place. That block is put back
    // from saved after the call, whether the call succeeded or not.
    XorBlock(in, iv);
    rv = (token.*core)(keyId, key, keyLength, in, out, length, 1);
    std::memcpy(in, saved, kBlock);
    if (rv != CKR_OK) return rv;
    // The IV is only advanced on success, to the last ciphertext block, so a following call
    // continues the same CBC stream.
    std::memcpy(iv, out + length - kBlock, kBlock);
    return CKR_OK;
}

static CK_RV CbcDecrypt(CTokenc7kVAZO& token, CbcCore core, CK_ULONG needKey, CK_BYTE keyId,
                        const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv, CK_BYTE* in,
                        CK_BYTE* out, CK_ULONG length) {
    CK_RV rv = CheckCipherArgs(key, keyLength, needKey, in, out, length);
    if (rv != CKR_OK) return rv;
    if (!iv) return CKR_ARGUMENTS_BAD;
    // in and out may be the same buffer: keep the last ciphertext block first.
    CK_BYTE nextIv[kBlock];
    std::memcpy(nextIv, in + length - kBlock, kBlock);
    rv = (token.*core)(keyId, key, keyLength, in, out, length, 0);
    if (rv != CKR_OK) return rv;
    // Only the first block needs the IV, because cmdSymCipher has already chained every later
    // block to the ciphertext before it.
    XorBlock(out, iv);
    std::memcpy(iv, nextIv, kBlock);
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::SSF33CbcEncrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                     CK_BYTE* iv, CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    // The encrypt and decrypt wrappers share the same core. The direction is set by the last
    // argument that CbcEncrypt and CbcDecrypt pass to it.
    return CbcEncrypt(*this, &CTokenc7kVAZO::SSF33CbcEncryptCore, 16, keyId, key, keyLength, iv, in,
                      out, length);
}

CK_RV CTokenc7kVAZO::SSF33CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                     CK_BYTE* iv, CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return CbcDecrypt(*this, &CTokenc7kVAZO::SSF33CbcEncryptCore, 16, keyId, key, keyLength, iv, in,
                      out, length);
}

CK_RV CTokenc7kVAZO::SCB2CbcEncrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                    CK_BYTE* iv, CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return CbcEncrypt(*this, &CTokenc7kVAZO::SCB2CbcEncryptCore, 32, keyId, key, keyLength, iv, in,
                      out, length);
}

CK_RV CTokenc7kVAZO::SCB2CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                    CK_BYTE* iv, CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return CbcDecrypt(*this, &CTokenc7kVAZO::SCB2CbcEncryptCore, 32, keyId, key, keyLength, iv, in,
                      out, length);
}

CK_RV CTokenc7kVAZO::cmd_SSF33_Encrypt(CK_BYTE keyId, const CK_BYTE* in, CK_BYTE* out,
                                       CK_ULONG length) {
    // Unlike cmdSymCipher, this checks no mechanism and out may be null. The key is referred to by
    // keyId alone, so each APDU carries data only.
    if (!in || length == 0 || length % kBlock != 0) return CKR_ARGUMENTS_BAD;
    const CK_BYTE p1 = static_cast<CK_BYTE>(keyId * 4 + 1);
    SecureBytes response(kChunk);
    for (CK_ULONG done = 0; done < length;) {
        // With no key in the APDU, a chunk takes the full 4080 bytes (255 blocks). No value is
        // carried between chunks here.
        const CK_ULONG n = length - done < kChunk ? length - done : kChunk;
        CK_ULONG len = response.size();
        uint16_t status = Transmit(ApduCommand(0x00, 0x40, p1, n / kBlock, n, in + done, n),
                                   response.data(), &len, nullptr, 0, 0, kCommandTimeout);
        if (status == sw::kVendorError) return kVendorErrorRv;
        if (status == kKeyNotPermitted) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        // Any other failing status, or an answer length different from what was sent, becomes
        // CKR_DEVICE_ERROR.
        if (status != sw::kSuccess || len != n) return CKR_DEVICE_ERROR;
        if (out) std::memcpy(out + done, response.data(), n);
        done += n;
    }
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::WriteSymKey(CK_ULONG, CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength) {
    // Only ids 10 and 11 can be written; any other id from 1 to 16 gives CKR_MECHANISM_INVALID.
    // The first parameter is not used.
    if (keyId < 1 || keyId > 16 || !key) return CKR_ARGUMENTS_BAD;
    CK_BYTE usage = 0;
    CK_ULONG need = 0;
    if (keyId == 10)
        usage = 0x30, need = 16;
    else if (keyId == 11)
        usage = 0x32, need = 32;
    else
        return CKR_MECHANISM_INVALID;
    if (keyLength != need) return CKR_KEY_SIZE_RANGE;
    // The record is two zero bytes followed by the key. For id 11 with a 32-byte key, that is 34
    // bytes written with usage byte 0x32.
    SecureBytes record(2, 0);
    record.insert(record.end(), key, key + keyLength);
    return cmdWriteKeyUpdate(keyId, usage, record.data(), record.size());
}
