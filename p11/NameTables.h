// Symbolic names of PKCS#11 values for log lines. Each returns a static text.
#pragma once

#include "runtime/pkcs11.h"

// Null for CKR_OK; "N/A (Unknown PKCS#11 error code)" for a value not in the list.
const char* CkrName(CK_RV rv);
// "CKA_VENDOR_DEFINED" for a value not in the list.
const char* CkaName(CK_ATTRIBUTE_TYPE type);
// "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED" for a value not in the list.
const char* CkmName(CK_MECHANISM_TYPE type);
