// Decryption's own steps: the checks before it starts, and the PKCS#1 and block padding
// removed by the single-part and final calls.
#include <cstring>

#include "crypto/Pkcs1Padding.h"
#include "object/CKeyObject.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/SessionCipher.h"
#include "slot/CSlot.h"

namespace {

// Only the last byte is read: n in 1..B, and at least one block.
bool UnpadBlock(const CK_BYTE* data, CK_ULONG len, CK_ULONG blockSize, CK_ULONG* result) {
    if (len == 0 || len < blockSize) return false;
    const CK_ULONG n = data[len - 1];
    if (n == 0 || n > blockSize) return false;
    *result = len - n;
    return true;
}

// The data of the PKCS#1 type-2 blocks of k bytes each.
CK_RV DecryptPkcs1Blocks(const CK_BYTE* plain, CK_ULONG length, CK_ULONG k, SecureBytes* result) {
    if (length == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    SecureBytes data(k);
    for (CK_ULONG off = 0; off < length; off += k) {
        const int n =
            pkcs1_check_padding_type2(data.data(), static_cast<uint32_t>(k), plain + off + 1,
                                      static_cast<uint32_t>(k - 1), static_cast<uint32_t>(k));
        if (n < 0) return CKR_DATA_LEN_RANGE;
        result->insert(result->end(), data.data(), data.data() + n);
    }
    return CKR_OK;
}

}  // namespace

// Decryption alone has always wanted a usable token and refused to start beside another
// operation but a digest, a verification or operation data.
CK_RV SessionCipher::DecryptStartChecks(CSlot* slot, CK_OBJECT_HANDLE key) const {
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (slot->GetObject(key) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr) {
        return CKR_DEVICE_ERROR;
    }
    if (m_flags.bits != 0 && (m_flags.bits & (OperationFlags::DIGEST | OperationFlags::VERIFY |
                                              OperationFlags::DATA)) == 0) {
        return CKR_OPERATION_ACTIVE;
    }
    return CKR_OK;
}

CK_RV SessionCipher::DecryptOnce(CKeyObject* key, CK_ULONG blockSize, CipherPadding padding,
                                 const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                                 CK_ULONG* outLen) {
    if (dataLen % blockSize != 0) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    // A length query answers the input length: an upper bound, padded forms write less.
    if (padding == CipherPadding::None || out == nullptr) {
        return RunBlocksToOutput(key, blockSize, data, dataLen, false, out, outLen);
    }
    return DecryptPadded(key, blockSize, data, dataLen, out, outLen);
}

// PKCS#1 and block padding: the result length is known only after decrypting.
CK_RV SessionCipher::DecryptPadded(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* data,
                                   CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    const CipherPadding padding = SinglePartPadding(m_mech.tag);
    CK_RV rv;
    ByteBlob working;
    if ((rv = working.Assign(&m_mech)) != CKR_OK) return rv;
    if (padding == CipherPadding::Block && dataLen != 0 && *outLen >= dataLen - blockSize) {
        // All but the last block straight into the output; the last one through a scratch
        // block, wiped, for its pad.
        const CK_ULONG head = dataLen - blockSize;
        SecureBytes last(blockSize);
        rv = RunBlocks(key, blockSize, data, out, head, false, &working);
        if (rv == CKR_OK) {
            rv = RunBlocks(key, blockSize, data + head, last.data(), blockSize, false, &working);
        }
        CK_ULONG lastLen = 0;
        if (rv == CKR_OK && !UnpadBlock(last.data(), blockSize, blockSize, &lastLen)) {
            rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        if (rv == CKR_OK && !AnswerLength(head + lastLen, out, outLen, &rv)) {
            if (lastLen != 0) std::memcpy(out + head, last.data(), lastLen);
            *outLen = head + lastLen;
            return CKR_OK;
        }
        if (head != 0 && rv != CKR_BUFFER_TOO_SMALL) SecureWipe(out, head);
        return rv;
    }
    SecureBytes plain(dataLen);
    rv = RunBlocks(key, blockSize, data, plain.data(), dataLen, false, &working);
    if (rv != CKR_OK) return rv;
    const CK_BYTE* result = plain.data();
    CK_ULONG resultLen = dataLen;
    SecureBytes pkcs1;
    if (padding == CipherPadding::Pkcs1) {
        rv = DecryptPkcs1Blocks(plain.data(), dataLen, blockSize, &pkcs1);
        result = pkcs1.data();
        resultLen = pkcs1.size();
    } else if (!UnpadBlock(plain.data(), dataLen, blockSize, &resultLen)) {
        rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    if (rv == CKR_OK && !AnswerLength(resultLen, out, outLen, &rv)) {
        if (resultLen != 0) std::memcpy(out, result, resultLen);
        *outLen = resultLen;
    }
    return rv;
}

CK_RV SessionCipher::DecryptFinalStep(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out,
                                      CK_ULONG* outLen) {
    if (out == nullptr) {
        *outLen = blockSize;
        return CKR_OK;
    }
    const CK_ULONG held = m_queue.GetAvailable();
    if (held == 0 || held % blockSize != 0) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    SecureBytes plain(held);
    ByteBlob working;
    CK_RV rv;
    if ((rv = working.Assign(&m_mech)) != CKR_OK) return rv;
    rv = RunBlocks(key, blockSize, m_queue.Peek(held), plain.data(), held, false, &working);
    if (rv != CKR_OK) return rv;
    CK_ULONG resultLen;
    if (!UnpadBlock(plain.data(), held, blockSize, &resultLen)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (AnswerLength(resultLen, out, outLen, &rv)) return rv;
    if (resultLen != 0) std::memcpy(out, plain.data(), resultLen);
    *outLen = resultLen;
    return CKR_OK;
}
