// Encryption's own steps: the PKCS#1 and block padding added by the single-part and final
// calls.
#include <algorithm>

#include "crypto/Pkcs1Padding.h"
#include "object/CKeyObject.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/SessionCipher.h"
#include "session/WorkingMechanism.h"

namespace {

// The pad length n = B - held % B is always 1..B, and each pad byte holds n: with B = 8 and 5
// bytes held, three bytes of 3 follow; with 8 held, a whole block of eight 8s follows.
CK_RV AppendBlockPad(DataSlicer* queue, CK_ULONG blockSize) {
    const CK_ULONG n = blockSize - queue->GetAvailable() % blockSize;
    SecureBytes pad(n);
    std::fill(pad.data(), pad.data() + n, static_cast<CK_BYTE>(n));
    return queue->Append(pad.data(), n);
}

// max(1, ceil(n / (k - 11))) type-2 blocks: k - 11 bytes of data still fit one block.
CK_RV Pkcs1Blocks(DataSlicer* queue, CK_ULONG k) {
    // Under 12 bytes a block would leave no room for data beside the 11 bytes of type-2 padding.
    if (k < 12) return CKR_KEY_SIZE_RANGE;
    const CK_ULONG room = k - 11;
    DataSlicer blocks;
    SecureBytes block(k);
    // The loop runs at least once, so empty input still yields one k-byte block, e.g. k = 128
    // gives 128 bytes; 200 bytes give 117 then 83, two blocks, 256 bytes.
    do {
        const CK_ULONG n = std::min(room, queue->GetAvailable());
        const CK_BYTE* data = queue->Peek(n);
        if (pkcs1_add_padding_type2(block.data(), k, data, n) != 1) return CKR_FUNCTION_FAILED;
        CK_RV rv = blocks.Append(block.data(), k);
        if (rv != CKR_OK) return rv;
        queue->Consume(n);
    } while (queue->GetAvailable() != 0);
    // The queue now holds the padded blocks in place of the data.
    queue->Swap(blocks);
    return CKR_OK;
}

}  // namespace

CK_RV SessionCipher::EncryptOnce(CKeyObject* key, CK_ULONG blockSize, CipherPadding padding,
                                 const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                                 CK_ULONG* outLen) {
    if (padding == CipherPadding::Pkcs1)
        return EncryptPkcs1(key, blockSize, data, dataLen, out, outLen);
    // With B = 16 and 20 bytes, whole is 16; block padding then needs 32, and 32 bytes need 48,
    // since a full pad block is always added.
    const CK_ULONG whole = dataLen / blockSize * blockSize;
    if (padding == CipherPadding::None && whole != dataLen) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    const CK_ULONG needed = padding == CipherPadding::Block ? whole + blockSize : whole;
    CK_RV rv;
    // When AnswerLength settles the call, such as a length query, it ends here before any key use.
    if (AnswerLength(needed, out, outLen, &rv)) return rv;
    *outLen = 0;
    // Only unpadded empty input gets here.
    if (needed == 0) return CKR_OK;
    // One working copy serves both runs, so the padded last block continues the chain of the whole
    // blocks while m_mech keeps its starting value.
    WorkingMechanism working(m_mech);
    if ((rv = working.Status()) != CKR_OK) return rv;
    rv = RunBlocks(key, blockSize, data, out, whole, true, working.Get());
    if (rv != CKR_OK) return rv;
    if (padding == CipherPadding::Block) {
        // The tail and its pad make the last block.
        DataSlicer last;
        // The tail is under one block; with its pad it is exactly B, e.g. 4 bytes plus twelve 12s.
        if ((rv = last.Append(data + whole, dataLen - whole)) != CKR_OK) return rv;
        if ((rv = AppendBlockPad(&last, blockSize)) != CKR_OK) return rv;
        rv = RunBlocks(key, blockSize, last.Peek(blockSize), out + whole, blockSize, true,
                       working.Get());
        if (rv != CKR_OK) return rv;
    }
    *outLen = needed;
    return CKR_OK;
}

// The padded length decides the output: 10 bytes under k = 256 give 256 bytes.
CK_RV SessionCipher::EncryptPkcs1(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* data,
                                  CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    DataSlicer queue;
    CK_RV rv = queue.Append(data, dataLen);
    if (rv == CKR_OK) rv = Pkcs1Blocks(&queue, blockSize);
    if (rv != CKR_OK) return rv;
    const CK_ULONG length = queue.GetAvailable();
    return RunBlocksToOutput(key, blockSize, queue.Peek(length), length, true, out, outLen);
}

void SessionCipher::LogEncryptUpdateFailure(CK_MECHANISM_TYPE mechanism, CK_RV rv) {
    HM_LOG_ERROR("_EncryptUpdate_: mechanism 0x%lx, result 0x%lx", mechanism, rv);
}

CK_RV SessionCipher::EncryptFinalStep(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out,
                                      CK_ULONG* outLen) {
    DataSlicer queue;
    const CK_ULONG held = m_queue.GetAvailable();
    CK_RV rv;
    // The held bytes are copied so that padding never alters m_queue; 3 held with B = 8 encrypt 8
    // bytes, none held a whole pad block.
    if ((rv = queue.Append(m_queue.Peek(held), held)) != CKR_OK) return rv;
    if ((rv = AppendBlockPad(&queue, blockSize)) != CKR_OK) return rv;
    const CK_ULONG length = queue.GetAvailable();
    return RunBlocksToOutput(key, blockSize, queue.Peek(length), length, true, out, outLen);
}
