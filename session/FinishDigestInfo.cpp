/*
 * Closes a digest and lays out DigestInfo as the mechanism's prefix followed by the digest. When
 * no update ever created a digest object, a fresh one is made and initialised first.
 */
#include "session/FinishDigestInfo.h"

#include "crypto/DigestFactory.h"
#include "crypto/DigestInfo.h"

CK_RV FinishDigestInfo(std::unique_ptr<CDigestObj>* digest, CK_MECHANISM_TYPE mechanism,
                       std::vector<CK_BYTE>* digestInfo, CK_ULONG* hashOffset) {
    const DigestInfoPrefix* info = FindDigestInfo(mechanism);
    if (info == nullptr || info->signMechanism != mechanism) return CKR_MECHANISM_INVALID;
    if (*digest == nullptr) {  // no update: the digest of empty data
        *digest = MakeSignDigest(mechanism);
        if (*digest == nullptr) return CKR_MECHANISM_INVALID;
        (*digest)->Init();
    }
    digestInfo->assign(info->prefix, info->prefix + info->prefixLength);
    // A P-byte prefix and an L-byte digest give a vector of P+L bytes, with *hashOffset set to P.
    digestInfo->resize(info->prefixLength + (*digest)->GetDigestLen());
    (*digest)->Final(digestInfo->data() + info->prefixLength);
    *hashOffset = info->prefixLength;
    return CKR_OK;
}
