// The two constant function lists. Both records are complete at load time; the calls that
// hand them out only give their address.
#include "p11/P11Bodies.h"
#include "p11/P11Guard.h"

namespace {

// Each function in the X-macro becomes the address of its global export (hence ::), so the list's
// entries follow the macro's order after the version {2, 20}, the same version C_GetInfo reports;
// the exports file expands that same macro, so the list and the exports keep the same set of
// functions.
#define HM_LIST_ENTRY_(name, params) &::name,
const CK_FUNCTION_LIST kFunctionList = {{2, 20}, CK_PKCS11_FUNCTIONS(HM_LIST_ENTRY_)};
#undef HM_LIST_ENTRY_

// The auxiliary members carry the same guard as the exports.
CK_RV AuxLowLevelInitToken(CK_SLOT_ID slotID, LowLevelInitParams* pParam) {
    // Each auxiliary wrapper runs its p11body function inside P11Guard, so an out-of-memory
    // exception answers CKR_HOST_MEMORY and any other exception CKR_GENERAL_ERROR, and the call's
    // log records and call clock are set up as for an export.
    return P11Guard([&] { return p11body::E_LowLevelInitToken(slotID, pParam); });
}
CK_RV AuxSetTokenLabel(CK_SLOT_ID slotID, CK_VOID_PTR r1, CK_ULONG r2, CK_ULONG r3,
                       const char* pLabel) {
    return P11Guard([&] { return p11body::E_SetTokenLabel(slotID, r1, r2, r3, pLabel); });
}
CK_RV AuxGetPinInfo(CK_SLOT_ID slotID, PinInfoRecord* pInfo) {
    return P11Guard([&] { return p11body::E_GetPinInfo(slotID, pInfo); });
}
CK_RV AuxWaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                            CK_ULONG_PTR pParam, CK_VOID_PTR pReserved) {
    return P11Guard(
        [&] { return p11body::E_WaitForSlotEventEx(flags, pSlot, pEvent, pParam, pReserved); });
}
// Ignores its seven arguments and always answers CKR_FUNCTION_NOT_SUPPORTED; it throws nothing, so
// it runs without the guard.
CK_RV AuxNotSupported(CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV AuxSetTokenInfoWord(CK_SLOT_ID slotID, CK_ULONG ulValue) {
    return P11Guard([&] { return p11body::E_SetTokenInfoWord(slotID, ulValue); });
}
CK_RV AuxGetTokenInfoWord(CK_SLOT_ID slotID, CK_ULONG_PTR pValue) {
    return P11Guard([&] { return p11body::E_GetTokenInfoWord(slotID, pValue); });
}
CK_RV AuxIsTokenTimeout(CK_SLOT_ID slotID, CK_BYTE selector, CK_ULONG_PTR pValue,
                        CK_ULONG_PTR pulLen) {
    return P11Guard([&] { return p11body::E_IsTokenTimeout(slotID, selector, pValue, pulLen); });
}
CK_RV AuxTokenCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen) {
    return P11Guard([&] { return p11body::E_TokenCommand(slotID, pData, ulLen); });
}
CK_RV AuxGetTokenDeviceInfo(CK_SLOT_ID slotID, TokenExtInfo* pInfo) {
    return P11Guard([&] { return p11body::E_GetTokenDeviceInfo(slotID, pInfo); });
}
CK_RV AuxLockSlot(CK_SLOT_ID slotID) {
    return P11Guard([&] { return p11body::E_LockSlot(slotID); });
}
CK_RV AuxTokenExtCall(CK_SLOT_ID slotID, CK_ULONG a1, CK_ULONG a2, CK_ULONG a3, CK_ULONG a4,
                      CK_ULONG a5, CK_ULONG a6, CK_ULONG a7) {
    return P11Guard(
        [&] { return p11body::E_TokenExtCall(slotID, a1, a2, a3, a4, a5, a6, a7); });
}
CK_RV AuxUnlockSlot(CK_SLOT_ID slotID) {
    return P11Guard([&] { return p11body::E_UnlockSlot(slotID); });
}
CK_RV AuxGetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                          CK_ULONG_PTR pCount) {
    return P11Guard([&] { return p11body::E_GetPinRetryCount(hSession, userType, pCount); });
}

// The initialiser is positional: each entry fills the member at its place in _AUX_FUNC_LIST, so
// its order must follow the struct's members. It begins with the two leading values 1 and 0, and
// each nullptr leaves that member without a function, so a caller has to test a member before
// calling it.
const _AUX_FUNC_LIST kAuxFunctionList = {
    1,       0,
    &AuxLowLevelInitToken, &AuxSetTokenLabel,      &AuxGetPinInfo,
    &AuxWaitForSlotEventEx, &AuxNotSupported,      &AuxSetTokenInfoWord,
    &AuxGetTokenInfoWord,  &AuxIsTokenTimeout,     &AuxTokenCommand,
    &AuxGetTokenDeviceInfo, nullptr,               nullptr,
    nullptr,               nullptr,                &AuxLockSlot,
    &AuxTokenExtCall,      &AuxUnlockSlot,         nullptr,
    &AuxGetPinRetryCount,  nullptr,
};

}  // namespace

namespace p11body {

// Both lists are namespace-scope constants that live as long as the module; these return their
// addresses and copy nothing.
const CK_FUNCTION_LIST* FunctionList() { return &kFunctionList; }
const _AUX_FUNC_LIST* AuxFunctionList() { return &kAuxFunctionList; }

// Touches no environment or slot, so it answers before C_Initialize as well; a null out-pointer
// gives CKR_ARGUMENTS_BAD and writes nothing.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    // The C signature hands out a non-const pointer; callers only read the list.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST*>(&kFunctionList);
    return CKR_OK;
}

}  // namespace p11body
