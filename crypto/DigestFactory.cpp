/*
 * Maps a PKCS#11 digest mechanism, or its matching hash-with-RSA signing mechanism, to a newly
 * built software hash object through one table. Each call returns a new object owned by the
 * caller.
 */
#include "crypto/DigestFactory.h"

namespace {

struct DigestRow {
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE sign;
    std::unique_ptr<CDigestObj> (*make)();
};

template <class D>
std::unique_ptr<CDigestObj> Make() {
    return std::make_unique<D>();
}

// Lookups scan these rows in order and return the first match. CSM3Obj has no row, so neither
// function ever returns one.
const DigestRow kRows[] = {
    {CKM_MD2, CKM_MD2_RSA_PKCS, Make<CMD2Obj>},
    {CKM_MD5, CKM_MD5_RSA_PKCS, Make<CMD5Obj>},
    {CKM_SHA_1, CKM_SHA1_RSA_PKCS, Make<CSHA1Obj>},
    {CKM_SHA256, CKM_SHA256_RSA_PKCS, Make<CSHA256Obj>},
    {CKM_SHA224, CKM_SHA224_RSA_PKCS, Make<CSHA224Obj>},
    {CKM_SHA384, CKM_SHA384_RSA_PKCS, Make<CSHA384Obj>},
    {CKM_SHA512, CKM_SHA512_RSA_PKCS, Make<CSHA512Obj>},
};

}  // namespace

std::unique_ptr<CDigestObj> MakeDigest(CK_MECHANISM_TYPE digestMechanism) {
    for (const DigestRow& row : kRows) {
        if (row.digest == digestMechanism) return row.make();
    }
    return nullptr;
}

std::unique_ptr<CDigestObj> MakeSignDigest(CK_MECHANISM_TYPE signMechanism) {
    for (const DigestRow& row : kRows) {
        if (row.sign == signMechanism) return row.make();
    }
    return nullptr;
}
