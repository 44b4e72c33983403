/*
 * The DES block modes shared by both key sizes. ECB splits the data into 8-byte blocks for
 * EngineBlock, and CBC hands the whole run and the IV to EngineCbc.
 */
#include "object/CDESKeyInterface.h"

CK_RV CDESKeyInterface::Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    // 16 bytes run two blocks, while 12 bytes fail with CKR_DATA_LEN_RANGE before anything is
    // written.
    if (length % kBlockLen != 0) return CKR_DATA_LEN_RANGE;
    if (length != 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG off = 0; off < length; off += kBlockLen)
        EngineBlock(encrypt, in + off, out + off);
    return CKR_OK;
}

CK_RV CDESKeyInterface::Cbc(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                            CK_BYTE* iv) {
    if (iv == nullptr) return CKR_ARGUMENTS_BAD;
    return EngineCbc(encrypt, length, iv, in, out) == 0 ? CKR_OK : CKR_DATA_LEN_RANGE;
}
