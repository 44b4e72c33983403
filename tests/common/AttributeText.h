// An attribute as the test clients print it, so a test reads its own objects in the form its
// client processes answer in.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/pkcs11.h"
#include "tests/common/TestBytes.h"

namespace hmtest {

// "rv 0 VALUE" (hex; nothing after the space for an empty value) or "rv CODE" (hex).
inline std::string AttributeText(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, object, &a, 1);
    Bytes value;
    if (rv == CKR_OK) {
        value.resize(a.ulValueLen);
        a.pValue = value.data();
        rv = f->C_GetAttributeValue(session, object, &a, 1);
    }
    if (rv == CKR_OK) return "rv 0 " + ToHex(value);
    char code[24];
    std::snprintf(code, sizeof code, "%lX", static_cast<unsigned long>(rv));
    return std::string("rv ") + code;
}

}  // namespace hmtest
