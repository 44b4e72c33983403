// Bodies that wait for the slot and session layers: until those are in the tree the module
// answers these calls CKR_FUNCTION_NOT_SUPPORTED once initialised.
#include "p11/P11Bodies.h"
#include "p11/VZCSP11Env.h"

namespace {

// The initialisation check comes first, so a caller gets CKR_CRYPTOKI_NOT_INITIALIZED before
// C_Initialize and CKR_FUNCTION_NOT_SUPPORTED after it. These two codes are the only results of
// every body below.
CK_RV Pending() {
    if (!VZCSP11Env::GetInstance()->GetP11Env()->IsInitialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

namespace p11body {

// The parameters are unnamed and never read, so null pointers, zero lengths and unknown slot IDs
// give the same answer as valid ones. No output count or list is written.
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) { return Pending(); }
CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) { return Pending(); }
CK_RV C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) { return Pending(); }
// No token, PIN or label state changes, and the initialisation and PIN events are never sent.
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return Pending(); }
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return Pending(); }
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return Pending(); }
// No handle is written through the output pointer, so a caller must not read *phSession after
// these results.
CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR) { return Pending(); }
CK_RV C_CloseSession(CK_SESSION_HANDLE) { return Pending(); }
CK_RV C_CloseAllSessions(CK_SLOT_ID) { return Pending(); }
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR) { return Pending(); }
CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return Pending(); }
CK_RV C_Logout(CK_SESSION_HANDLE) { return Pending(); }
// No object is created or found, and no search state is kept. C_FindObjects after
// C_FindObjectsInit gets the same result as C_FindObjectsInit itself, never
// CKR_OPERATION_NOT_INITIALIZED.
CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return Pending(); }
CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return Pending(); }
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) { return Pending(); }
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE) { return Pending(); }
// No cipher operation is ever started. The Update and Final calls answer like the Init call, not
// with CKR_OPERATION_NOT_INITIALIZED.
CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return Pending(); }
CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return Pending(); }
CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
// Digest, sign and verify keep no operation either. Each step of a multi-part sequence returns the
// same code as its Init.
CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return Pending(); }
CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return Pending(); }
CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return Pending(); }
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return Pending(); }
CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return Pending(); }
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return Pending(); }
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
// Neither output handle of C_GenerateKeyPair, nor the handle of C_UnwrapKey, is written, not even
// with CK_INVALID_HANDLE.
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return Pending(); }
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) { return Pending(); }
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return Pending(); }
CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return Pending(); }
// C_WaitForSlotEvent returns at once even without CKF_DONT_BLOCK, because Pending never waits.
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return Pending(); }
// The module's E_ extensions follow the same rule, and their record pointers such as
// LowLevelInitParams, PinInfoRecord and TokenExtInfo are left untouched.
CK_RV E_LowLevelInitToken(CK_SLOT_ID, LowLevelInitParams*) { return Pending(); }
CK_RV E_SetTokenLabel(CK_SLOT_ID, CK_VOID_PTR, CK_ULONG, CK_ULONG, const char*) { return Pending(); }
CK_RV E_GetPinInfo(CK_SLOT_ID, PinInfoRecord*) { return Pending(); }
CK_RV E_WaitForSlotEventEx(CK_FLAGS, CK_SLOT_ID_PTR, CK_ULONG_PTR, CK_ULONG_PTR, CK_VOID_PTR) { return Pending(); }
CK_RV E_SetTokenInfoWord(CK_SLOT_ID, CK_ULONG) { return Pending(); }
CK_RV E_GetTokenInfoWord(CK_SLOT_ID, CK_ULONG_PTR) { return Pending(); }
CK_RV E_IsTokenTimeout(CK_SLOT_ID, CK_BYTE, CK_ULONG_PTR, CK_ULONG_PTR) { return Pending(); }
CK_RV E_TokenCommand(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG) { return Pending(); }
CK_RV E_GetTokenDeviceInfo(CK_SLOT_ID, TokenExtInfo*) { return Pending(); }
CK_RV E_LockSlot(CK_SLOT_ID) { return Pending(); }
CK_RV E_TokenExtCall(CK_SLOT_ID, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG) { return Pending(); }
CK_RV E_UnlockSlot(CK_SLOT_ID) { return Pending(); }
CK_RV E_GetPinRetryCount(CK_SESSION_HANDLE, CK_USER_TYPE, CK_ULONG_PTR) { return Pending(); }

}  // namespace p11body
