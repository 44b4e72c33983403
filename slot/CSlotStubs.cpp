// Slot operations still to come.
#include "slot/CSlot.h"

CK_RV CSlot::PKIInitToken(const CK_BYTE*, CK_ULONG, const CK_BYTE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSlot::LowLevelPKIInitToken(const std::vector<CK_BYTE>&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSlot::TransmitAPDU(const CK_BYTE*, CK_ULONG, CK_ULONG, CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE, const SlotSessionRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSlot::DelExchangeKey(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSlot::DelOldObjs(const CK_ATTRIBUTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSlot::checkCKIDLastByte() { return CKR_OK; }
CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM*, const CK_ATTRIBUTE*, CK_ULONG, const CK_ATTRIBUTE*, CK_ULONG,
                             CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*, const SlotSessionRef*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CP11Obj_Container* CSlot::GetContainer(const std::string&) const { return nullptr; }
std::set<std::string> CSlot::GetContainerList() const { return {}; }
bool CSlot::IsContainerExist(const std::string&) const { return false; }
CK_RV CSlot::CreateContainer(const std::string&, CP11Obj_Container**) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSlot::DeleteContainer(const std::string&) { return CKR_FUNCTION_NOT_SUPPORTED; }
