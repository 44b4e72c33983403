// Script of the fake PKCS#11 library used by the client programs' tests. The fake behaves
// like our module where the clients depend on it: a new C_FindObjectsInit ends a running
// search, slot events are queued only after the first E_WaitForSlotEventEx, and C_Finalize
// wakes every waiter. Tests reach these functions with dlsym on the loaded fake.
#pragma once

#include "runtime/pkcs11.h"

extern "C" {

// Forget every slot, session, event and scripted answer.
void fakep11_Reset(void);
// A slot with a token; `present` 0 leaves the token out until fakep11_Insert.
void fakep11_AddToken(CK_SLOT_ID slot, const char* label, CK_FLAGS tokenFlags, const char* pin,
                      CK_ULONG retries, int present);
// A certificate with its CKA_ID; `encrypt` is the CKA_ENCRYPT of its public key object, or
// -1 for none.
void fakep11_AddCert(CK_SLOT_ID slot, const unsigned char* der, CK_ULONG derLen,
                     const unsigned char* id, CK_ULONG idLen, int encrypt);
// A certificate with a key pair in the container `container` (also its CKA_ID): a public key
// object when `encrypt` is 0 or 1 (its CKA_ENCRYPT; -1: none) and, when `key` is not null, a
// private key (PKCS#8 DER) that signs in software. CKA_MODULUS of the public key comes from
// the certificate: the RSA modulus or the 65-byte SM2 point.
void fakep11_AddKeyPair(CK_SLOT_ID slot, const unsigned char* der, CK_ULONG derLen,
                        const char* container, const unsigned char* key, CK_ULONG keyLen,
                        int encrypt);
// Plug or unplug a token (event 1 or 2, queued only once a client waited for events).
void fakep11_Insert(CK_SLOT_ID slot);
void fakep11_Remove(CK_SLOT_ID slot);
// Plug `slot` in right after the next C_GetSlotList that fills a list.
void fakep11_InsertAfterSlotList(CK_SLOT_ID slot);
// The next C_SetPIN answers `rv` without looking at the PINs.
void fakep11_SetNextSetPinResult(CK_RV rv);
// The next E_SetTokenLabel answers `rv` and leaves the label.
void fakep11_SetNextLabelResult(CK_RV rv);
// Sets the user PIN's remaining tries of a slot's token.
void fakep11_SetRetries(CK_SLOT_ID slot, CK_ULONG retries);
// E_GetPinRetryCount fails with CKR_DEVICE_ERROR while set.
void fakep11_SetRetryCountFails(int fails);
// Counters and last values for the tests' checks.
CK_ULONG fakep11_SetPinCalls(void);
CK_ULONG fakep11_LastOldPin(char* out, CK_ULONG size);
CK_ULONG fakep11_OpenSessionCount(void);
CK_ULONG fakep11_BlockedWaiters(void);
CK_ULONG fakep11_Retries(CK_SLOT_ID slot);
CK_ULONG fakep11_Label(CK_SLOT_ID slot, char* out, CK_ULONG size);
int fakep11_IsInitialized(void);
// The PIN bytes of the last C_Login (at most `size`); returns their count.
CK_ULONG fakep11_LastLoginPin(unsigned char* out, CK_ULONG size);
// Calls of OpenSession, CloseSession, Login, Logout, SignInit, Sign, VerifyInit as
// "Name(slot) " and of Finalize as "Finalize ", in order; returns the full length.
CK_ULONG fakep11_Trace(char* out, CK_ULONG size);
void fakep11_ClearTrace(void);
// C_SignInit returns only after this many microseconds (0: at once).
void fakep11_SetSignDelay(CK_ULONG microseconds);
// A C_Login with the prompt value runs dialog(arg) on the caller's thread before it answers, as
// our module runs its PIN dialog (null: none; until fakep11_Reset). Like the module, the fake
// holds the token's slot meanwhile: calls on sessions from other threads wait for it, calls from
// inside the dialog do not.
void fakep11_SetDialog(void (*dialog)(void*), void* arg);
// Threads waiting for the slot that a dialog holds.
CK_ULONG fakep11_SlotWaiters(void);
// Every object with the attribute `type` answers `length` as its length (a value of zero
// bytes when read): an empty or absurd CKA_MODULUS or CKA_VALUE. Until fakep11_Reset.
void fakep11_SetAttributeLength(CK_ATTRIBUTE_TYPE type, CK_ULONG length);
// Signatures made with the keys of a slot's token, and its login state.
CK_ULONG fakep11_SignCount(CK_SLOT_ID slot);
int fakep11_IsLoggedIn(CK_SLOT_ID slot);

}  // extern "C"

// Every script function above, for tests that find them in the loaded fake (FakeP11Script.h).
// clang-format off
#define FAKEP11_SCRIPT_FUNCTIONS(X)                                                                \
    X(fakep11_Reset) X(fakep11_AddToken) X(fakep11_AddCert) X(fakep11_AddKeyPair)                  \
    X(fakep11_Insert) X(fakep11_Remove) X(fakep11_InsertAfterSlotList)                             \
    X(fakep11_SetNextSetPinResult) X(fakep11_SetRetries) X(fakep11_SetRetryCountFails)             \
    X(fakep11_SetPinCalls) X(fakep11_LastOldPin) X(fakep11_OpenSessionCount)                       \
    X(fakep11_BlockedWaiters) X(fakep11_Retries) X(fakep11_Label) X(fakep11_IsInitialized)         \
    X(fakep11_LastLoginPin) X(fakep11_Trace) X(fakep11_ClearTrace) X(fakep11_SetSignDelay)         \
    X(fakep11_SignCount) X(fakep11_IsLoggedIn) X(fakep11_SetAttributeLength)     \
    X(fakep11_SetNextLabelResult) X(fakep11_SetDialog) X(fakep11_SlotWaiters)
// clang-format on
