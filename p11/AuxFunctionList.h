// The module's vendor auxiliary function list, handed out by E_GetAuxFunctionList next to
// the standard list: token services that PKCS#11 lacks. The record is packed (no alignment
// gaps) because clients built elsewhere read it by byte offset: a 2-byte version, then 20
// function pointers of 8 bytes each; unused slots are null.
#pragma once

#include <cstddef>

#include "runtime/pkcs11.h"

extern "C" {

#pragma pack(push, 1)
typedef struct _AUX_FUNC_LIST {
    CK_BYTE versionMajor;  // 1
    CK_BYTE versionMinor;  // 0
    CK_RV (*E_LowLevelInitToken)(CK_SLOT_ID slotID, CK_VOID_PTR pParam);                 // 0
    CK_RV (*E_SetTokenLabel)(CK_SLOT_ID slotID, CK_VOID_PTR pReserved1, CK_ULONG reserved2,
                             CK_ULONG reserved3, const char* pLabel);                    // 1
    CK_RV (*E_GetPinInfo)(CK_SLOT_ID slotID, CK_VOID_PTR pInfo);                         // 2
    CK_RV (*E_WaitForSlotEventEx)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                                  CK_ULONG_PTR pParam, CK_VOID_PTR pReserved);           // 3
    CK_RV (*E_NotSupported)(CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG,
                            CK_ULONG);                                                   // 4
    CK_RV (*E_SetTokenInfoWord)(CK_SLOT_ID slotID, CK_ULONG value);                      // 5
    CK_RV (*E_GetTokenInfoWord)(CK_SLOT_ID slotID, CK_ULONG_PTR pValue);                 // 6
    CK_RV (*E_IsTokenTimeout)(CK_SLOT_ID slotID, CK_BYTE selector, CK_VOID_PTR pValue,
                              CK_ULONG_PTR pulLen);                                      // 7
    CK_RV (*E_TokenCommand)(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen);       // 8
    CK_RV (*E_GetTokenDeviceInfo)(CK_SLOT_ID slotID, CK_VOID_PTR pInfo);                 // 9
    CK_VOID_PTR reserved10;
    CK_VOID_PTR reserved11;
    CK_VOID_PTR reserved12;
    CK_VOID_PTR reserved13;
    CK_RV (*E_LockSlot)(CK_SLOT_ID slotID);                                              // 14
    CK_RV (*E_TokenExtCall)(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG,
                            CK_ULONG, CK_ULONG, CK_ULONG);                               // 15
    CK_RV (*E_UnlockSlot)(CK_SLOT_ID slotID);                                            // 16
    CK_VOID_PTR reserved17;
    CK_RV (*E_GetPinRetryCount)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                                CK_ULONG_PTR pCount);                                    // 18
    CK_VOID_PTR reserved19;
} _AUX_FUNC_LIST;
#pragma pack(pop)

typedef _AUX_FUNC_LIST* _AUX_FUNC_LIST_PTR;
typedef CK_RV (*E_GetAuxFunctionList_t)(_AUX_FUNC_LIST** ppList);

}  // extern "C"

// The byte offset of auxiliary slot i.
constexpr std::size_t AuxSlotOffset(std::size_t i) { return 2 + 8 * i; }
static_assert(sizeof(void*) == 8, "the auxiliary list is laid out for 64-bit pointers");
static_assert(sizeof(_AUX_FUNC_LIST) == 162, "packed: 2 version bytes + 20 pointers");
static_assert(offsetof(_AUX_FUNC_LIST, E_LowLevelInitToken) == AuxSlotOffset(0));
static_assert(offsetof(_AUX_FUNC_LIST, E_SetTokenLabel) == AuxSlotOffset(1));
static_assert(offsetof(_AUX_FUNC_LIST, E_WaitForSlotEventEx) == AuxSlotOffset(3));
static_assert(offsetof(_AUX_FUNC_LIST, E_GetTokenDeviceInfo) == AuxSlotOffset(9));
static_assert(offsetof(_AUX_FUNC_LIST, E_LockSlot) == AuxSlotOffset(14));
static_assert(offsetof(_AUX_FUNC_LIST, E_GetPinRetryCount) == AuxSlotOffset(18));
static_assert(offsetof(_AUX_FUNC_LIST, reserved19) == AuxSlotOffset(19));
