// Mechanism objects: one CKA_MECHANISM_TYPE attribute, empty until a template sets it.
#pragma once

#include "object/CP11ObjBase.h"

class CP11Obj_Mech : public CP11ObjBase {
public:
    explicit CP11Obj_Mech(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
        m_strTypeName = "Mech Object";
    }
    CK_RV InitDefaultAttrs() override {
        static const DefaultAttr kDefaults[] = {{CKA_MECHANISM_TYPE, DefaultAttr::Empty, 0}};
        return AddDefaultAttrs(kDefaults);
    }
};
