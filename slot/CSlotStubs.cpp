// Slot operations still to come.
#include "slot/CSlot.h"

// Every call returns CKR_FUNCTION_NOT_SUPPORTED without reading its arguments or writing either
// output handle.
CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM*, const CK_ATTRIBUTE*, CK_ULONG, const CK_ATTRIBUTE*, CK_ULONG,
                             CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*, const SlotSessionRef*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
