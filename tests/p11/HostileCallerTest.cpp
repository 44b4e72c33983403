// The module through dlopen and a fresh virtual token, called the way a careless or hostile
// client would: templates that name an attribute twice, attributes with the array bit that hold
// no attribute records, search templates the module cannot hold, wrap templates a token key
// cannot keep, a search ended from another thread while it runs, and an E_UnlockSlot from a
// thread that does not hold the slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pkcs11.h"
#include "tests/common/AttributeList.h"
#include "tests/common/ModuleTokenTest.h"

namespace {

const std::string kPin = "730518";

class HostileCallerTest : public hmtest::ModuleTokenTest {
protected:
    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(m_slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h) {
        std::string copy = kPin;
        return f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]), copy.size());
    }
    // The data objects the session can find, by their CKA_TOKEN.
    CK_ULONG CountData(CK_SESSION_HANDLE h, CK_BBOOL onToken) {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &onToken, 1}};
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(h, tmpl, 2), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(h, found, 8, &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return count;
    }
};

// The access checks of C_CreateObject read a template's first CKA_TOKEN and CKA_PRIVATE, the
// object kept the last: a read-only session wrote a token object, a public session made a
// private one. An attribute repeated with another value is inconsistent; an equal repeat is not.
TEST_F(HostileCallerTest, AttributeRepeatedWithAnotherValueIsInconsistent) {
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = Open();
    CK_OBJECT_CLASS data = CKO_DATA, secret = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_BYTE value[] = {'v', 'a', 'l'};
    const CK_ATTRIBUTE dataClass = {CKA_CLASS, &data, sizeof data};
    const CK_ATTRIBUTE sessionObject = {CKA_TOKEN, &no, 1};
    const CK_ATTRIBUTE tokenObject = {CKA_TOKEN, &yes, 1};
    const CK_ATTRIBUTE publicObject = {CKA_PRIVATE, &no, 1};
    const CK_ATTRIBUTE privateObject = {CKA_PRIVATE, &yes, 1};
    const CK_ATTRIBUTE dataValue = {CKA_VALUE, value, sizeof value};
    struct Case {
        const char* name;
        CK_SESSION_HANDLE session;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV expected;
    };
    const Case cases[] = {
        {"token object from a read-only session", ro,
         {dataClass, sessionObject, tokenObject, publicObject, dataValue},
         CKR_TEMPLATE_INCONSISTENT},
        {"private object without a login", rw,
         {dataClass, sessionObject, publicObject, privateObject, dataValue},
         CKR_TEMPLATE_INCONSISTENT},
        {"data object with a key's class", rw,
         {dataClass, {CKA_CLASS, &secret, sizeof secret}, sessionObject, dataValue},
         CKR_TEMPLATE_INCONSISTENT},
        {"equal repeats", rw,
         {dataClass, sessionObject, dataClass, sessionObject, publicObject, dataValue},
         CKR_OK},
    };
    for (const Case& c : cases) {
        CK_OBJECT_HANDLE object = 0;
        std::vector<CK_ATTRIBUTE> tmpl = c.tmpl;
        EXPECT_EQ(f->C_CreateObject(c.session, tmpl.data(), tmpl.size(), &object), c.expected)
            << c.name;
    }
    EXPECT_EQ(CountData(rw, CK_TRUE), 0u) << "a token object was written";
    EXPECT_EQ(CountData(rw, CK_FALSE), 1u) << "only the equal repeats make an object";
}

// CKA_ALLOWED_MECHANISMS has the array bit but holds mechanism numbers: read as attribute
// records, they were used as pointers, and a search without a login killed the host. It is a
// plain value, in a search and inside a wrap template alike.
TEST_F(HostileCallerTest, AnArrayOfMechanismNumbersIsAPlainValue) {
    const CK_SESSION_HANDLE h = Open();
    CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA1_RSA_PKCS};
    CK_ATTRIBUTE allowed = {CKA_ALLOWED_MECHANISMS, mechanisms, sizeof mechanisms};
    ASSERT_EQ(f->C_FindObjectsInit(h, &allowed, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 9;
    EXPECT_EQ(f->C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);

    hmtest::AttributeList key = hmtest::AttributeList()
                                    .Number(CKA_CLASS, CKO_SECRET_KEY)
                                    .Number(CKA_KEY_TYPE, CKK_AES)
                                    .Flag(CKA_TOKEN, CK_FALSE)
                                    .Flag(CKA_PRIVATE, CK_FALSE)
                                    .Add(CKA_VALUE, "0123456789abcdef", 16)
                                    .Add(CKA_WRAP_TEMPLATE, &allowed, sizeof allowed);
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(f->C_CreateObject(h, key.data(), key.size(), &made), CKR_OK);
    CK_MECHANISM_TYPE back[3] = {};
    CK_ATTRIBUTE record = {0, back, sizeof back};
    CK_ATTRIBUTE read = {CKA_WRAP_TEMPLATE, &record, sizeof record};
    ASSERT_EQ(f->C_GetAttributeValue(h, made, &read, 1), CKR_OK);
    EXPECT_EQ(record.type, CKA_ALLOWED_MECHANISMS);
    EXPECT_EQ(record.ulValueLen, sizeof mechanisms);
    EXPECT_EQ(back[1], CKM_SHA256_RSA_PKCS);
}

// A search template entry the module cannot hold fails C_FindObjectsInit and leaves no search:
// the search went on with the entries before it and handed out objects never asked for.
TEST_F(HostileCallerTest, ARefusedSearchEntryLeavesNoSearch) {
    const CK_SESSION_HANDLE h = Open();
    CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG four = 1;
    CK_ATTRIBUTE label = {CKA_LABEL, (void*)"a", 1};
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, 1}, label};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(f->C_CreateObject(h, object, 3, &made), CKR_OK);
    CK_ATTRIBUTE records[] = {label};
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV expected;
    };
    const Case cases[] = {
        {"ragged wrap template", {label, {CKA_WRAP_TEMPLATE, records, sizeof records + 1}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"boolean of four bytes", {label, {CKA_TOKEN, &four, 4}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"value without its bytes", {label, {CKA_ID, nullptr, 4}}, CKR_ARGUMENTS_BAD},
        {"two classes", {label, {CKA_CLASS, &data, sizeof data}, {CKA_CLASS, &cert, sizeof cert}},
         CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);  // a search that must end
        std::vector<CK_ATTRIBUTE> tmpl = c.tmpl;
        EXPECT_EQ(f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()), c.expected) << c.name;
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 9;
        EXPECT_EQ(f->C_FindObjects(h, found, 4, &count), CKR_OPERATION_NOT_INITIALIZED) << c.name;
    }
    // An equal repeat is no conflict.
    CK_ATTRIBUTE twice[] = {label, {CKA_CLASS, &data, sizeof data}, label};
    ASSERT_EQ(f->C_FindObjectsInit(h, twice, 3), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count), std::vector<CK_OBJECT_HANDLE>{made});
}

// A key takes a wrap or unwrap template at creation as it takes it later. The token never keeps
// such a template, so on a token key it would hold in this process alone, and every other
// process would wrap without it: refused there, at creation and later.
TEST_F(HostileCallerTest, WrapTemplatesAtCreationAndOnTokenKeys) {
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h), CKR_OK);
    CK_KEY_TYPE aes = CKK_AES;
    CK_ATTRIBUTE wanted[] = {{CKA_KEY_TYPE, &aes, sizeof aes}};
    auto secret = [&](CK_BBOOL onToken) {
        return hmtest::AttributeList()
            .Number(CKA_CLASS, CKO_SECRET_KEY)
            .Number(CKA_KEY_TYPE, CKK_AES)
            .Flag(CKA_TOKEN, onToken)
            .Flag(CKA_PRIVATE)
            .Add(CKA_WRAP_TEMPLATE, wanted, sizeof wanted)
            .Add(CKA_UNWRAP_TEMPLATE, wanted, sizeof wanted);
    };
    // The public key's template asks for a session key; a private key on the token takes it
    // there too.
    auto pair = [&](CK_BBOOL privateOnToken, CK_OBJECT_HANDLE* pub) {
        hmtest::AttributeList p = hmtest::AttributeList()
                                      .Flag(CKA_TOKEN, CK_FALSE)
                                      .Number(CKA_MODULUS_BITS, 1024)
                                      .Add(CKA_WRAP_TEMPLATE, wanted, sizeof wanted);
        hmtest::AttributeList q = hmtest::AttributeList().Flag(CKA_TOKEN, privateOnToken).Flag(CKA_PRIVATE);
        if (!privateOnToken) q.Add(CKA_UNWRAP_TEMPLATE, wanted, sizeof wanted);
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE prv = 0;
        return f->C_GenerateKeyPair(h, &gen, p.data(), p.size(), q.data(), q.size(), pub, &prv);
    };
    auto generate = [&](CK_BBOOL onToken, CK_OBJECT_HANDLE* key) {
        hmtest::AttributeList t = secret(onToken).Number(CKA_VALUE_LEN, 16);
        CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
        return f->C_GenerateKey(h, &gen, t.data(), t.size(), key);
    };
    auto create = [&](CK_BBOOL onToken, CK_OBJECT_HANDLE* key) {
        hmtest::AttributeList t = secret(onToken).Add(CKA_VALUE, "0123456789abcdef", 16);
        return f->C_CreateObject(h, t.data(), t.size(), key);
    };
    struct Case {
        const char* name;
        std::function<CK_RV(CK_BBOOL, CK_OBJECT_HANDLE*)> make;
    };
    const Case cases[] = {{"C_CreateObject", create}, {"C_GenerateKey", generate},
                          {"C_GenerateKeyPair", pair}};
    for (const Case& c : cases) {
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(c.make(CK_FALSE, &key), CKR_OK) << c.name << " of a session key";
        CK_ATTRIBUTE read = {CKA_WRAP_TEMPLATE, nullptr, 0};
        ASSERT_EQ(f->C_GetAttributeValue(h, key, &read, 1), CKR_OK) << c.name;
        EXPECT_EQ(read.ulValueLen, sizeof(CK_ATTRIBUTE)) << c.name;
        key = 0;
        EXPECT_EQ(c.make(CK_TRUE, &key), CKR_TEMPLATE_INCONSISTENT) << c.name << " of a token key";
    }
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tokenKeys[] = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_TOKEN, &yes, 1}};
    ASSERT_EQ(f->C_FindObjectsInit(h, tokenKeys, 2), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 9;
    EXPECT_EQ(f->C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 0u) << "a refused pair reached the token";

    // A token key made without one refuses it later; an empty one restricts nothing and stays
    // accepted.
    hmtest::AttributeList plain = hmtest::AttributeList()
                                      .Number(CKA_KEY_TYPE, CKK_AES)
                                      .Flag(CKA_TOKEN)
                                      .Flag(CKA_PRIVATE)
                                      .Number(CKA_VALUE_LEN, 16);
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE tokenKey = 0;
    ASSERT_EQ(f->C_GenerateKey(h, &gen, plain.data(), plain.size(), &tokenKey), CKR_OK);
    CK_ATTRIBUTE set = {CKA_UNWRAP_TEMPLATE, wanted, sizeof wanted};
    EXPECT_EQ(f->C_SetAttributeValue(h, tokenKey, &set, 1), CKR_ATTRIBUTE_READ_ONLY);
    CK_ATTRIBUTE empty = {CKA_UNWRAP_TEMPLATE, nullptr, 0};
    EXPECT_EQ(f->C_SetAttributeValue(h, tokenKey, &empty, 1), CKR_OK);
}

// C_FindObjectsFinal ended the search without the slot lock while another thread's
// C_FindObjects walked it: a use after free under AddressSanitizer.
TEST_F(HostileCallerTest, SearchEndedFromAnotherThreadWhileItRuns) {
    const CK_SESSION_HANDLE h = Open();
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, 1}};
    for (int i = 0; i < 40; ++i) {
        CK_OBJECT_HANDLE created = 0;
        ASSERT_EQ(f->C_CreateObject(h, object, 2, &created), CKR_OK);
    }
    std::atomic<bool> stop{false};
    std::thread finisher([&] {
        while (!stop) f->C_FindObjectsFinal(h);
    });
    int odd = 0;
    for (int i = 0; i < 3000; ++i) {
        const CK_RV init = f->C_FindObjectsInit(h, object, 2);
        CK_OBJECT_HANDLE found[64];
        CK_ULONG count = 0;
        const CK_RV next = f->C_FindObjects(h, found, 64, &count);
        // Either call may come after the other thread's end of the search, never a failure.
        if (init != CKR_OK || (next != CKR_OK && next != CKR_OPERATION_NOT_INITIALIZED)) ++odd;
    }
    stop = true;
    finisher.join();
    EXPECT_EQ(odd, 0);
}

// An E_UnlockSlot from a thread that does not hold the slot took the holder's token lock count:
// the holder's own E_UnlockSlot then kept the token lock, and every other thread waited for it
// for ever.
TEST_F(HostileCallerTest, UnlockFromAThreadThatDoesNotHoldTheSlot) {
    ASSERT_EQ(x->E_LockSlot(m_slot), CKR_OK);
    std::thread([&] { x->E_UnlockSlot(m_slot); }).join();
    ASSERT_EQ(x->E_UnlockSlot(m_slot), CKR_OK);

    std::atomic<bool> answered{false};
    std::thread other([&] {
        CK_TOKEN_INFO info;
        EXPECT_EQ(f->C_GetTokenInfo(m_slot, &info), CKR_OK);
        answered = true;
    });
    for (int i = 0; i < 200 && !answered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!answered) {
        // The waiting thread can never be joined: end the program with the failure.
        std::fprintf(stderr, "FAIL: another thread still waits for the slot after 10 s\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    other.join();
}

}  // namespace
