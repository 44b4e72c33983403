// What a client makes and reads of token keys through the module.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/AttributeList.h"
#include "tests/common/TestBytes.h"

namespace hmtest {

// An attribute's value as the module reports it; empty where the call fails.
inline Bytes AttrValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {};
    return value;
}

// The token's key id of a key object: key index i is key id 02 + i ("none" without one).
inline std::string KeyIdOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    const Bytes index = AttrValue(f, session, key, CKA_KEY_INDEX);
    return index.size() == 1 && index[0] < 8 ? "0" + std::to_string(2 + index[0]) : "none";
}

// The objects of the label the session lists (up to four).
inline CK_ULONG CountLabelled(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                              const std::string& label) {
    CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjectsInit(session, &t, 1), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(session, found, 4, &count), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    return count;
}

// An SM2 pair on the token, both halves labelled, the private one able to sign and decrypt.
inline CK_RV GenerateSm2Pair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                             const std::string& label, CK_OBJECT_HANDLE* pub,
                             CK_OBJECT_HANDLE* prv) {
    CK_MECHANISM gen = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    AttributeList pubTmpl, prvTmpl;
    pubTmpl.Flags({CKA_TOKEN, CKA_ENCRYPT, CKA_VERIFY}).Text(CKA_LABEL, label);
    prvTmpl.Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT}).Text(CKA_LABEL, label);
    return f->C_GenerateKeyPair(session, &gen, pubTmpl.data(), pubTmpl.size(), prvTmpl.data(),
                                prvTmpl.size(), pub, prv);
}

}  // namespace hmtest
