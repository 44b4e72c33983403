// The bodies behind the exported functions: one per PKCS#11 function (same name and
// arguments, in namespace p11body) and one per member of the auxiliary function list. The
// exports call them inside the guard; tests may call them directly.
#pragma once

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"

namespace p11body {

#define HM_DECLARE_BODY_(name, params) CK_RV name params;
CK_PKCS11_FUNCTIONS(HM_DECLARE_BODY_)
#undef HM_DECLARE_BODY_

CK_RV E_LowLevelInitToken(CK_SLOT_ID slotID, LowLevelInitParams* pParam);
CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_VOID_PTR pReserved1, CK_ULONG ulReserved2,
                      CK_ULONG ulReserved3, const char* pLabel);
CK_RV E_GetPinInfo(CK_SLOT_ID slotID, PinInfoRecord* pInfo);
CK_RV E_WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                           CK_ULONG_PTR pParam, CK_VOID_PTR pReserved);
CK_RV E_SetTokenInfoWord(CK_SLOT_ID slotID, CK_ULONG ulValue);
CK_RV E_GetTokenInfoWord(CK_SLOT_ID slotID, CK_ULONG_PTR pValue);
CK_RV E_IsTokenTimeout(CK_SLOT_ID slotID, CK_BYTE selector, CK_ULONG_PTR pValue,
                       CK_ULONG_PTR pulLen);
CK_RV E_TokenCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen);
CK_RV E_GetTokenDeviceInfo(CK_SLOT_ID slotID, TokenExtInfo* pInfo);
CK_RV E_LockSlot(CK_SLOT_ID slotID);
CK_RV E_TokenExtCall(CK_SLOT_ID slotID, CK_ULONG a1, CK_ULONG a2, CK_ULONG a3, CK_ULONG a4,
                     CK_ULONG a5, CK_ULONG a6, CK_ULONG a7);
CK_RV E_UnlockSlot(CK_SLOT_ID slotID);
CK_RV E_GetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount);

// The module's two constant lists.
const CK_FUNCTION_LIST* FunctionList();
const _AUX_FUNC_LIST* AuxFunctionList();

}  // namespace p11body
