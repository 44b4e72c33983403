// The end of a hash-with-RSA operation, shared by signing and verification.
#pragma once

#include <memory>
#include <vector>

#include "crypto/CDigestObj.h"
#include "runtime/pkcs11.h"

// The final digest behind the mechanism's DigestInfo prefix; a missing digest object stands for
// empty data. *hashOffset: where the bare digest begins.
CK_RV FinishDigestInfo(std::unique_ptr<CDigestObj>* digest, CK_MECHANISM_TYPE mechanism,
                       std::vector<CK_BYTE>* digestInfo, CK_ULONG* hashOffset);
