// The software digest object of a digest mechanism or of a hash-with-RSA mechanism.
#pragma once

#include <memory>

#include "crypto/CDigestObj.h"
#include "runtime/pkcs11.h"

// Null for a mechanism without a digest.
std::unique_ptr<CDigestObj> MakeDigest(CK_MECHANISM_TYPE digestMechanism);
std::unique_ptr<CDigestObj> MakeSignDigest(CK_MECHANISM_TYPE signMechanism);
