/*
 * Supplies the default attribute templates of the secret keys and the lookup of their key value.
 * The constructor adds four supplementary attributes. AddSecretKeyDefaults adds the common
 * template for a subclass's key type, and KeyValue gives subclasses CKA_VALUE after checking that
 * it is present and long enough.
 */
#include "object/CSecretKeyObj.h"

CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId) {
    // The entries are constant, so one static table serves every object; it is added once per
    // construction.
    static const DefaultAttr kExt[] = {
        {CKA_WRAP_WITH_TRUSTED, DefaultAttr::Bool, CK_FALSE},
        {CKA_UNWRAP_TEMPLATE, DefaultAttr::Empty, 0},
        {CKA_WRAP_TEMPLATE, DefaultAttr::Empty, 0},
        {CKA_CHECK_VALUE, DefaultAttr::Empty, 0},
    };
    AddDefaultAttrs(kExt, true);
}

CK_RV CSecretKeyObj::AddSecretKeyDefaults(CK_KEY_TYPE keyType, bool generic) {
    // Built on each call because keyType and generic enter the entries. With generic true,
    // CKA_DERIVE is true and CKA_ENCRYPT and CKA_DECRYPT are false; the default gives the reverse.
    const DefaultAttr table[] = {
        {CKA_CLASS, DefaultAttr::ULong, CKO_SECRET_KEY},
        {CKA_TOKEN, DefaultAttr::Bool, CK_FALSE},
        {CKA_PRIVATE, DefaultAttr::Bool, CK_TRUE},
        {CKA_MODIFIABLE, DefaultAttr::Bool, CK_TRUE},
        {CKA_LABEL, DefaultAttr::Empty, 0},
        {CKA_KEY_TYPE, DefaultAttr::ULong, keyType},
        {CKA_ID, DefaultAttr::Empty, 0},
        {CKA_START_DATE, DefaultAttr::Empty, 0},
        {CKA_END_DATE, DefaultAttr::Empty, 0},
        {CKA_DERIVE, DefaultAttr::Bool, CK_ULONG(generic ? CK_TRUE : CK_FALSE)},
        {CKA_LOCAL, DefaultAttr::Bool, CK_FALSE},
        {CKA_SENSITIVE, DefaultAttr::Bool, CK_FALSE},
        {CKA_ENCRYPT, DefaultAttr::Bool, CK_ULONG(generic ? CK_FALSE : CK_TRUE)},
        {CKA_DECRYPT, DefaultAttr::Bool, CK_ULONG(generic ? CK_FALSE : CK_TRUE)},
        {CKA_SIGN, DefaultAttr::Bool, CK_FALSE},
        {CKA_VERIFY, DefaultAttr::Bool, CK_FALSE},
        {CKA_WRAP, DefaultAttr::Bool, CK_FALSE},
        {CKA_UNWRAP, DefaultAttr::Bool, CK_FALSE},
        {CKA_EXTRACTABLE, DefaultAttr::Bool, CK_TRUE},
        {CKA_NEVER_EXTRACTABLE, DefaultAttr::Bool, CK_FALSE},
        {CKA_ALWAYS_SENSITIVE, DefaultAttr::Bool, CK_FALSE},
        {CKA_VALUE, DefaultAttr::Empty, 0},
        {CKA_VALUE_LEN, DefaultAttr::Empty, 0},
    };
    return AddDefaultAttrs(table);
}

const CP11ObjAttr* CSecretKeyObj::KeyValue(CK_ULONG minLength, CK_RV* rv) const {
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    // An empty value is treated the same as a missing one.
    if (value == nullptr || value->Length() == 0) {
        *rv = CKR_TEMPLATE_INCOMPLETE;
        return nullptr;
    }
    // With minLength 1, as the RC2 and RC4 keys pass, this test never fails, since an empty value
    // was already refused.
    if (value->Length() < minLength) {
        *rv = CKR_KEY_SIZE_RANGE;
        return nullptr;
    }
    *rv = CKR_OK;
    return value;
}
