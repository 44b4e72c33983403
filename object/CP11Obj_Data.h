// CKO_DATA objects.
#pragma once

#include "object/CP11ObjBase.h"

class CP11Obj_Data : public CP11ObjBase {
public:
    explicit CP11Obj_Data(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
        m_strTypeName = "Data Object";
    }
    // Returns whatever AddDefaultAttrs reports for the CKO_DATA default table.
    CK_RV InitDefaultAttrs() override;
};
