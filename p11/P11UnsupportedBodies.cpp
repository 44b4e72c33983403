// Functions the module does not offer, and C_SeedRandom, which it accepts and ignores (the
// token's generator needs no seed). None needs C_Initialize.
#include "p11/P11Bodies.h"

namespace p11body {

// Each expansion defines a p11body function with unnamed parameters that returns
// CKR_FUNCTION_NOT_SUPPORTED. The macro is undefined after the list, so its name does not reach
// later code.
#define HM_NOT_SUPPORTED_(name, params) \
    CK_RV name params { return CKR_FUNCTION_NOT_SUPPORTED; }
// No argument is read, so null pointers, unknown handles and bad lengths all get the same answer,
// and no output is written.
HM_NOT_SUPPORTED_(C_CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                 CK_OBJECT_HANDLE_PTR))
HM_NOT_SUPPORTED_(C_GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))
HM_NOT_SUPPORTED_(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
HM_NOT_SUPPORTED_(C_SetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                                        CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))
HM_NOT_SUPPORTED_(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
HM_NOT_SUPPORTED_(C_DigestEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                          CK_ULONG_PTR))
HM_NOT_SUPPORTED_(C_DecryptDigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                          CK_ULONG_PTR))
HM_NOT_SUPPORTED_(C_SignEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                        CK_ULONG_PTR))
HM_NOT_SUPPORTED_(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                          CK_ULONG_PTR))
HM_NOT_SUPPORTED_(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
HM_NOT_SUPPORTED_(C_GetFunctionStatus, (CK_SESSION_HANDLE))
HM_NOT_SUPPORTED_(C_CancelFunction, (CK_SESSION_HANDLE))
#undef HM_NOT_SUPPORTED_

CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_OK; }

}  // namespace p11body
