/*
 * Supplies the default attributes for CKO_DATA objects: a session object that is public and
 * modifiable, whose label, application, value and object ID start empty until a template fills
 * them.
 */
#include "object/CP11Obj_Data.h"

CK_RV CP11Obj_Data::InitDefaultAttrs() {
    static const DefaultAttr kDefaults[] = {
        {CKA_CLASS, DefaultAttr::ULong, CKO_DATA},    {CKA_TOKEN, DefaultAttr::Bool, CK_FALSE},
        {CKA_PRIVATE, DefaultAttr::Bool, CK_FALSE},   {CKA_LABEL, DefaultAttr::Empty, 0},
        {CKA_MODIFIABLE, DefaultAttr::Bool, CK_TRUE}, {CKA_APPLICATION, DefaultAttr::Empty, 0},
        {CKA_VALUE, DefaultAttr::Empty, 0},           {CKA_OBJECT_ID, DefaultAttr::Empty, 0},
    };
    return AddDefaultAttrs(kDefaults);
}
