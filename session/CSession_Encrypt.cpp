// Encryption: single-part with PKCS#1 or block padding, multi-part through the byte queue.
#include <algorithm>

#include "object/CKeyObject.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/Pkcs1Padding.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/WipedBuffer.h"
#include "slot/CSlot.h"

namespace {

CK_RV AppendBlockPad(DataSlicer* queue, CK_ULONG blockSize) {
    // n is always 1 to blockSize, so block-aligned data gains a whole block; with blockSize 16 and
    // 20 bytes queued, n = 16 - 4 = 12 bytes of value 12.
    const CK_ULONG n = blockSize - queue->GetAvailable() % blockSize;
    WipedBuffer pad(n);
    std::fill(pad.data(), pad.data() + n, static_cast<CK_BYTE>(n));
    return queue->Append(pad.data(), n);
}

// max(1, ceil(n / (k - 11))) type-2 blocks: k - 11 bytes of data still fit one block.
CK_RV Pkcs1Blocks(DataSlicer* queue, CK_ULONG k) {
    // Below 12 there is no room for a data byte beside the 11 bytes of PKCS#1 type-2 overhead.
    if (k < 12) return CKR_KEY_SIZE_RANGE;
    const CK_ULONG room = k - 11;
    DataSlicer blocks;
    WipedBuffer block(k);
    // The do-while gives empty input one block; with k = 128 and 300 bytes, room 117 gives blocks
    // of 117, 117 and 66 bytes, so 384 bytes out.
    do {
        const CK_ULONG n = std::min(room, queue->GetAvailable());
        const CK_BYTE* data = queue->Peek(n);
        if (pkcs1_add_padding_type2(block.data(), k, data, n) != 1) return CKR_FUNCTION_FAILED;
        CK_RV rv = blocks.Append(block.data(), k);
        if (rv != CKR_OK) return rv;
        queue->Consume(n);
    } while (queue->GetAvailable() != 0);
    // Swap leaves the padded blocks in the caller's queue in place of the consumed data.
    queue->Swap(blocks);
    return CKR_OK;
}

bool BadArgs(const CK_BYTE* data, CK_ULONG len, const CK_ULONG* outLen) {
    return outLen == nullptr || (data == nullptr && len != 0);
}

}  // namespace

CK_RV CSession::Encrypt(CK_SLOT_ID, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                        CK_ULONG* outLen) {
    if ((m_flags & OP_ENCRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = EncryptOnce(data, dataLen, out, outLen);
    // out == nullptr is passed as the length-query flag that KeepsOperation weighs with the code.
    if (!KeepsOperation(rv, out == nullptr)) EndCipher();
    return rv;
}

CK_RV CSession::EncryptOnce(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                            CK_ULONG* outLen) {
    if (BadArgs(data, dataLen, outLen)) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CKeyObject* key = CipherKey(&rv);
    if (key == nullptr) return rv;
    if ((rv = CipherLoginRule(key)) != CKR_OK) return rv;
    HM_LOG_INFO("Encrypt: mechanism 0x%lx, %lu bytes", m_cipherMech.tag, dataLen);
    const CipherPadding padding = SinglePartPadding(m_cipherMech.tag);
    if (padding == CipherPadding::Sm2) {
        // The length answered for SM2 is dataLen plus 96; the call then goes to SM2Encrypt with
        // the session's slot and the operation's key handle.
        if (AnswerLength(dataLen + 96, out, outLen, &rv)) return rv;
        return SM2Encrypt(m_slotId, m_cipherKey, data, dataLen, out, outLen);
    }
    if (padding == CipherPadding::Invalid) return CKR_MECHANISM_INVALID;
    CK_ULONG blockSize;
    if ((rv = CipherBlockSize(key, &blockSize)) != CKR_OK) return rv;
    DataSlicer queue;
    if ((rv = queue.Append(data, dataLen)) != CKR_OK) return rv;
    if (padding == CipherPadding::Pkcs1) rv = Pkcs1Blocks(&queue, blockSize);
    if (padding == CipherPadding::Block) rv = AppendBlockPad(&queue, blockSize);
    if (rv != CKR_OK) return rv;
    CK_ULONG whole;
    // whole is the byte count in complete blocks; any remainder means unpadded input that is not a
    // block multiple, as 20 bytes with blockSize 16 leave 4.
    const CK_BYTE* blocks = queue.GetBlocks(blockSize, &whole, 0);
    if (whole != queue.GetAvailable()) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (AnswerLength(whole, out, outLen, &rv)) return rv;
    *outLen = 0;
    if (whole == 0) return CKR_OK;
    ByteBlob working;
    // Only a copy of the mechanism is run, so the single-part call leaves the stored mechanism's
    // state untouched.
    if ((rv = working.Assign(&m_cipherMech)) != CKR_OK) return rv;
    if ((rv = RunBlocks(key, blockSize, blocks, out, whole, true, &working)) != CKR_OK) return rv;
    *outLen = whole;
    return CKR_OK;
}

CK_RV CSession::EncryptUpdate(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                              CK_ULONG* outLen) {
    HM_FUNC_TRACE("_EncryptUpdate_");
    if ((m_flags & OP_ENCRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = EncryptUpdateStep(part, partLen, out, outLen);
    // Only CKR_OK and CKR_BUFFER_TOO_SMALL keep the operation; any other code ends it.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) EndCipher();
    return rv;
}

CK_RV CSession::EncryptUpdateStep(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                                  CK_ULONG* outLen) {
    if (BadArgs(part, partLen, outLen)) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CKeyObject* key = CipherKey(&rv);
    if (key == nullptr) return rv;
    if ((rv = CipherLoginRule(key)) != CKR_OK) return rv;
    HM_LOG_INFO("cipher_mech_.mechanism = %lx", m_cipherMech.tag);
    // The raw RSA mechanisms encrypt whole modulus blocks here; they have no final step.
    const CK_MECHANISM_TYPE mech = m_cipherMech.tag;
    if (MultiPartPadding(mech) == CipherPadding::Invalid && mech != CKM_RSA_PKCS &&
        mech != CKM_RSA_X_509) {
        return CKR_MECHANISM_INVALID;
    }
    CK_ULONG blockSize;
    if ((rv = CipherBlockSize(key, &blockSize)) != CKR_OK) return rv;
    DataSlicer queue;
    const CK_ULONG held = m_cipherQueue.GetAvailable();
    // Held bytes and the new part are joined in a fresh queue, so a failure leaves m_cipherQueue
    // unchanged; 10 held plus 25 new with blockSize 16 encrypt 32 and keep 3.
    if ((rv = queue.Append(m_cipherQueue.Peek(held), held)) != CKR_OK) return rv;
    if ((rv = queue.Append(part, partLen)) != CKR_OK) return rv;
    CK_ULONG whole;
    const CK_BYTE* blocks = queue.GetBlocks(blockSize, &whole, 0);
    // A length query answers whole before any block runs.
    if (AnswerLength(whole, out, outLen, &rv)) return rv;
    ByteBlob working;
    if ((rv = working.Assign(&m_cipherMech)) != CKR_OK) return rv;
    if ((rv = RunBlocks(key, blockSize, blocks, out, whole, true, &working)) != CKR_OK) return rv;
    // The remainder and the chaining state are kept only after RunBlocks succeeds.
    queue.Consume(whole);
    m_cipherQueue.Swap(queue);
    m_cipherMech.Swap(working);  // carries the CBC chaining value
    *outLen = whole;
    return CKR_OK;
}

CK_RV CSession::EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if ((m_flags & OP_ENCRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = EncryptFinalStep(out, outLen);
    if (!KeepsOperation(rv, out == nullptr)) EndCipher();
    return rv;
}

CK_RV CSession::EncryptFinalStep(CK_BYTE* out, CK_ULONG* outLen) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CKeyObject* key = CipherKey(&rv);
    if (key == nullptr) return rv;
    if ((rv = CipherLoginRule(key)) != CKR_OK) return rv;
    const CipherPadding padding = MultiPartPadding(m_cipherMech.tag);
    if (padding == CipherPadding::None) {
        // Without padding, leftover bytes mean the total input was not block-aligned.
        if (m_cipherQueue.GetAvailable() != 0) return CKR_DATA_LEN_RANGE;
        *outLen = 0;
        return CKR_OK;
    }
    if (padding != CipherPadding::Block) return CKR_MECHANISM_INVALID;
    CK_ULONG blockSize;
    if ((rv = CipherBlockSize(key, &blockSize)) != CKR_OK) return rv;
    DataSlicer queue;
    const CK_ULONG held = m_cipherQueue.GetAvailable();
    if ((rv = queue.Append(m_cipherQueue.Peek(held), held)) != CKR_OK) return rv;
    // Final always emits at least one block: 0 held bytes with blockSize 16 give 16 bytes of
    // padding.
    if ((rv = AppendBlockPad(&queue, blockSize)) != CKR_OK) return rv;
    const CK_ULONG length = queue.GetAvailable();
    if (AnswerLength(length, out, outLen, &rv)) return rv;
    ByteBlob working;
    if ((rv = working.Assign(&m_cipherMech)) != CKR_OK) return rv;
    rv = RunBlocks(key, blockSize, queue.Peek(length), out, length, true, &working);
    if (rv != CKR_OK) return rv;
    *outLen = length;
    return CKR_OK;
}

CK_RV CSession::SM2Encrypt(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key, const CK_BYTE* data,
                           CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    HM_FUNC_TRACE("SM2Encrypt");
    CSlot* slot = GetSlotOf(slotId);
    // The slot is resolved by id, and a missing slot answers CKR_SESSION_HANDLE_INVALID.
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(key);
    if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // The object must report that class and cast to CP11Obj_RSAPubKey; otherwise the call answers
    // CKR_KEY_TYPE_INCONSISTENT.
    auto* pub = obj->IsObjOfClass("RSA Public Key Object") ? dynamic_cast<CP11Obj_RSAPubKey*>(obj)
                                                            : nullptr;
    if (pub == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
    return pub->SM2Encrypt(data, dataLen, out, outLen);
}
