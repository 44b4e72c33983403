// The module's vendor auxiliary function list, as applications see it: they find
// "E_GetAuxFunctionList" with dlsym next to "C_GetFunctionList" and call the members below.
// The record is packed (no alignment gaps, 162 bytes): two version bytes, then twenty 8-byte
// function pointers at byte 2 + 8 x slot. Unused slots (10 to 13, 17, 19) are null.
#pragma once

#include <cstddef>

#include "runtime/pkcs11.h"

// Records handed through the list unchanged; their layouts live with the token driver
// (token/PinInfoRecord.h: 12 bytes, token/TokenExtInfo.h: 84 bytes) and the store (the 96-byte
// low-level initialisation block). Only pointers to them cross this interface.
struct PinInfoRecord;
struct TokenExtInfo;
struct LowLevelInitParams;

extern "C" {

typedef CK_RV (*E_LOWLEVELINITTOKEN)(CK_SLOT_ID slotID, LowLevelInitParams* pParam);
// The three middle words are not used; callers pass null, 0, 0.
typedef CK_RV (*E_SETTOKENLABEL)(CK_SLOT_ID slotID, CK_VOID_PTR pReserved1, CK_ULONG ulReserved2,
                                 CK_ULONG ulReserved3, const char* pLabel);
typedef CK_RV (*E_GETPININFO)(CK_SLOT_ID slotID, PinInfoRecord* pInfo);
typedef CK_RV (*E_WAITFORSLOTEVENTEX)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                                      CK_ULONG_PTR pParam, CK_VOID_PTR pReserved);
typedef CK_RV (*E_NOTSUPPORTED)(CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG,
                                CK_ULONG);
// The slot's idle time-out in milliseconds.
typedef CK_RV (*E_SETTOKENINFOWORD)(CK_SLOT_ID slotID, CK_ULONG ulValue);
typedef CK_RV (*E_GETTOKENINFOWORD)(CK_SLOT_ID slotID, CK_ULONG_PTR pValue);
// pValue: 8 bytes (a CK_ULONG, 1 when the logged-in slot has been idle too long); a null pValue
// asks for the length.
typedef CK_RV (*E_ISTOKENTIMEOUT)(CK_SLOT_ID slotID, CK_BYTE selector, CK_ULONG_PTR pValue,
                                  CK_ULONG_PTR pulLen);
typedef CK_RV (*E_TOKENCOMMAND)(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen);
typedef CK_RV (*E_GETTOKENDEVICEINFO)(CK_SLOT_ID slotID, TokenExtInfo* pInfo);
typedef CK_RV (*E_LOCKSLOT)(CK_SLOT_ID slotID);
// A raw command to the token, each argument passed as a word: command, command length,
// response, response length (in/out), secure-messaging mode (0-2), key, key length.
typedef CK_RV (*E_TOKENEXTCALL)(CK_SLOT_ID slotID, CK_ULONG a1, CK_ULONG a2, CK_ULONG a3,
                                CK_ULONG a4, CK_ULONG a5, CK_ULONG a6, CK_ULONG a7);
typedef CK_RV (*E_UNLOCKSLOT)(CK_SLOT_ID slotID);
typedef CK_RV (*E_GETPINRETRYCOUNT)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                                    CK_ULONG_PTR pCount);
typedef CK_RV (*E_RESERVED)(void);

#pragma pack(push, 1)
typedef struct _AUX_FUNC_LIST {
    CK_BYTE versionMajor;  // 1
    CK_BYTE versionMinor;  // 0
    E_LOWLEVELINITTOKEN E_LowLevelInitToken;    // slot 0
    E_SETTOKENLABEL E_SetTokenLabel;            // slot 1
    E_GETPININFO E_GetPinInfo;                  // slot 2
    E_WAITFORSLOTEVENTEX E_WaitForSlotEventEx;  // slot 3
    E_NOTSUPPORTED E_NotSupported;              // slot 4
    E_SETTOKENINFOWORD E_SetTokenInfoWord;      // slot 5
    E_GETTOKENINFOWORD E_GetTokenInfoWord;      // slot 6
    E_ISTOKENTIMEOUT E_IsTokenTimeout;          // slot 7
    E_TOKENCOMMAND E_TokenCommand;              // slot 8
    E_GETTOKENDEVICEINFO E_GetTokenDeviceInfo;  // slot 9
    E_RESERVED reserved10;
    E_RESERVED reserved11;
    E_RESERVED reserved12;
    E_RESERVED reserved13;
    E_LOCKSLOT E_LockSlot;            // slot 14
    E_TOKENEXTCALL E_TokenExtCall;    // slot 15
    E_UNLOCKSLOT E_UnlockSlot;        // slot 16
    E_RESERVED reserved17;
    E_GETPINRETRYCOUNT E_GetPinRetryCount;  // slot 18
    E_RESERVED reserved19;
} _AUX_FUNC_LIST;
#pragma pack(pop)

typedef CK_RV (*E_GETAUXFUNCTIONLIST)(_AUX_FUNC_LIST** ppList);

// Hands out the module's own record; the caller neither provides nor frees storage.
CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** ppList);

}  // extern "C"

#define HM_AUX_SLOT_OFFSET(slot) (2 + 8 * (slot))
static_assert(sizeof(_AUX_FUNC_LIST) == 162, "_AUX_FUNC_LIST layout");
static_assert(offsetof(_AUX_FUNC_LIST, versionMinor) == 1, "_AUX_FUNC_LIST layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_LowLevelInitToken) == HM_AUX_SLOT_OFFSET(0), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_SetTokenLabel) == HM_AUX_SLOT_OFFSET(1), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_GetPinInfo) == HM_AUX_SLOT_OFFSET(2), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_WaitForSlotEventEx) == HM_AUX_SLOT_OFFSET(3), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_NotSupported) == HM_AUX_SLOT_OFFSET(4), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_SetTokenInfoWord) == HM_AUX_SLOT_OFFSET(5), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_GetTokenInfoWord) == HM_AUX_SLOT_OFFSET(6), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_IsTokenTimeout) == HM_AUX_SLOT_OFFSET(7), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_TokenCommand) == HM_AUX_SLOT_OFFSET(8), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_GetTokenDeviceInfo) == HM_AUX_SLOT_OFFSET(9), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, reserved10) == HM_AUX_SLOT_OFFSET(10), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_LockSlot) == HM_AUX_SLOT_OFFSET(14), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_TokenExtCall) == HM_AUX_SLOT_OFFSET(15), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_UnlockSlot) == HM_AUX_SLOT_OFFSET(16), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, reserved17) == HM_AUX_SLOT_OFFSET(17), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, E_GetPinRetryCount) == HM_AUX_SLOT_OFFSET(18), "layout");
static_assert(offsetof(_AUX_FUNC_LIST, reserved19) == HM_AUX_SLOT_OFFSET(19), "layout");
