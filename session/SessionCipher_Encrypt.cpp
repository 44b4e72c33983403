// Encryption: single-part with PKCS#1 or block padding, multi-part through the byte queue.
#include <algorithm>

#include "crypto/Pkcs1Padding.h"
#include "object/CKeyObject.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/SessionCipher.h"
#include "session/Sm2Cipher.h"
#include "session/WorkingMechanism.h"

namespace {

CK_RV AppendBlockPad(DataSlicer* queue, CK_ULONG blockSize) {
    const CK_ULONG n = blockSize - queue->GetAvailable() % blockSize;
    SecureBytes pad(n);
    std::fill(pad.data(), pad.data() + n, static_cast<CK_BYTE>(n));
    return queue->Append(pad.data(), n);
}

// max(1, ceil(n / (k - 11))) type-2 blocks: k - 11 bytes of data still fit one block.
CK_RV Pkcs1Blocks(DataSlicer* queue, CK_ULONG k) {
    if (k < 12) return CKR_KEY_SIZE_RANGE;
    const CK_ULONG room = k - 11;
    DataSlicer blocks;
    SecureBytes block(k);
    do {
        const CK_ULONG n = std::min(room, queue->GetAvailable());
        const CK_BYTE* data = queue->Peek(n);
        if (pkcs1_add_padding_type2(block.data(), k, data, n) != 1) return CKR_FUNCTION_FAILED;
        CK_RV rv = blocks.Append(block.data(), k);
        if (rv != CKR_OK) return rv;
        queue->Consume(n);
    } while (queue->GetAvailable() != 0);
    queue->Swap(blocks);
    return CKR_OK;
}

}  // namespace

CK_RV SessionCipher::Encrypt(CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                             CK_ULONG* outLen) {
    return RunCall(
        slot, OperationFlags::ENCRYPT, out == nullptr, data, dataLen, outLen,
        [&](CKeyObject* key) { return EncryptOnce(slot, key, data, dataLen, out, outLen); });
}

CK_RV SessionCipher::EncryptOnce(CSlot* slot, CKeyObject* key, const CK_BYTE* data,
                                 CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    CK_RV rv;
    const CipherPadding padding = SinglePartPadding(m_mech.tag);
    if (padding == CipherPadding::Sm2) {
        if (AnswerLength(dataLen + kSm2Overhead, out, outLen, &rv)) return rv;
        return Sm2EncryptWithKey(slot, m_key, data, dataLen, out, outLen);
    }
    if (padding == CipherPadding::Invalid) return CKR_MECHANISM_INVALID;
    CK_ULONG blockSize;
    if ((rv = BlockSize(key, &blockSize)) != CKR_OK) return rv;
    if (padding == CipherPadding::Pkcs1)
        return EncryptPkcs1(key, blockSize, data, dataLen, out, outLen);
    const CK_ULONG whole = dataLen / blockSize * blockSize;
    if (padding == CipherPadding::None && whole != dataLen) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    const CK_ULONG needed = padding == CipherPadding::Block ? whole + blockSize : whole;
    if (AnswerLength(needed, out, outLen, &rv)) return rv;
    *outLen = 0;
    if (needed == 0) return CKR_OK;
    WorkingMechanism working(m_mech);
    if ((rv = working.Status()) != CKR_OK) return rv;
    rv = RunBlocks(key, blockSize, data, out, whole, true, working.Get());
    if (rv != CKR_OK) return rv;
    if (padding == CipherPadding::Block) {
        // The tail and its pad make the last block.
        DataSlicer last;
        if ((rv = last.Append(data + whole, dataLen - whole)) != CKR_OK) return rv;
        if ((rv = AppendBlockPad(&last, blockSize)) != CKR_OK) return rv;
        rv = RunBlocks(key, blockSize, last.Peek(blockSize), out + whole, blockSize, true,
                       working.Get());
        if (rv != CKR_OK) return rv;
    }
    *outLen = needed;
    return CKR_OK;
}

CK_RV SessionCipher::EncryptPkcs1(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* data,
                                  CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    DataSlicer queue;
    CK_RV rv = queue.Append(data, dataLen);
    if (rv == CKR_OK) rv = Pkcs1Blocks(&queue, blockSize);
    if (rv != CKR_OK) return rv;
    const CK_ULONG length = queue.GetAvailable();
    return RunBlocksToOutput(key, blockSize, queue.Peek(length), length, true, out, outLen);
}

CK_RV SessionCipher::EncryptUpdate(CSlot* slot, const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                                   CK_ULONG* outLen) {
    const bool active = (m_flags.bits & OperationFlags::ENCRYPT) != 0;
    const CK_MECHANISM_TYPE mech = m_mech.tag;  // ending the operation clears it
    const CK_RV rv = RunCall(
        slot, OperationFlags::ENCRYPT, true, part, partLen, outLen,
        [&](CKeyObject* key) { return EncryptUpdateStep(key, part, partLen, out, outLen); });
    // Traced only when it fails: a log line per step would cost more than the cipher.
    if (active && !KeepsOperation(rv, true)) {
        HM_LOG_ERROR("_EncryptUpdate_: mechanism 0x%lx, result 0x%lx", mech, rv);
    }
    return rv;
}

CK_RV SessionCipher::EncryptUpdateStep(CKeyObject* key, const CK_BYTE* part, CK_ULONG partLen,
                                       CK_BYTE* out, CK_ULONG* outLen) {
    // The raw RSA mechanisms encrypt whole modulus blocks here; they have no final step.
    const CK_MECHANISM_TYPE mech = m_mech.tag;
    if (MultiPartPadding(mech) == CipherPadding::Invalid && mech != CKM_RSA_PKCS &&
        mech != CKM_RSA_X_509) {
        return CKR_MECHANISM_INVALID;
    }
    CK_ULONG blockSize;
    const CK_RV rv = BlockSize(key, &blockSize);
    if (rv != CKR_OK) return rv;
    return Update(key, blockSize, 0, true, part, partLen, out, outLen);
}

CK_RV SessionCipher::EncryptFinal(CSlot* slot, CK_BYTE* out, CK_ULONG* outLen) {
    return Final(slot, OperationFlags::ENCRYPT, CKR_DATA_LEN_RANGE, out, outLen,
                 &SessionCipher::EncryptFinalStep);
}

CK_RV SessionCipher::EncryptFinalStep(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out,
                                      CK_ULONG* outLen) {
    DataSlicer queue;
    const CK_ULONG held = m_queue.GetAvailable();
    CK_RV rv;
    if ((rv = queue.Append(m_queue.Peek(held), held)) != CKR_OK) return rv;
    if ((rv = AppendBlockPad(&queue, blockSize)) != CKR_OK) return rv;
    const CK_ULONG length = queue.GetAvailable();
    return RunBlocksToOutput(key, blockSize, queue.Peek(length), length, true, out, outLen);
}
