// A PKCS#11 client for the object scenarios, one step per call:
//   hide MODULE PIN     logged in: a token data object made with CKA_PRIVATE = 0x02, and a public
//                       one changed to CKA_PRIVATE = 0x02; neither may turn public again
//   peek MODULE         no login: neither object nor its value may be reachable
//   see MODULE PIN      logged in: both objects are there with their values
//   sm2 MODULE PIN      an SM2 key pair made by OpenSSL is imported with C_UnwrapKey under an
//                       SM2 key generated on the token; the imported key and the unwrapping key
//                       both sign, and OpenSSL verifies each signature with its public key
//   grow MODULE         a token data object whose value is grown past the token's room: the
//                       change is refused and the object keeps its value; a label change then
//                       succeeds
//   grown MODULE        another process finds the object by its new label, with the old value
// Exit 0 when the step holds; its findings go to standard output (the module logs to stderr).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/AttributeList.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/UserSession.h"

namespace {

using Bytes = std::vector<CK_BYTE>;
CK_FUNCTION_LIST* f = nullptr;
const char kHiddenLabel[] = "hm-made-private";
const char kTurnedLabel[] = "hm-turned-private";
const char kSecret[] = "only-for-the-user";

int Fail(const char* what, CK_RV rv = 0) {
    std::printf("%s (0x%lx)\n", what, rv);
    return 1;
}

bool Load(const char* path) {
    f = hmtest::LoadModule(path);
    return f != nullptr;
}

CK_SESSION_HANDLE OpenSession(const char* pin) { return hmtest::OpenUserSession(f, pin); }

std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG n = 0;
    if (f->C_FindObjectsInit(s, tmpl.data(), tmpl.size()) != CKR_OK) return {};
    f->C_FindObjects(s, found.data(), found.size(), &n);
    f->C_FindObjectsFinal(s);
    found.resize(n);
    return found;
}

Bytes Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* result = nullptr) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(s, h, &a, 1);
    Bytes out;
    if (rv == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        out.resize(a.ulValueLen);
        a.pValue = out.data();
        rv = f->C_GetAttributeValue(s, h, &a, 1);
    }
    if (result != nullptr) *result = rv;
    return rv == CKR_OK ? out : Bytes{};
}

std::vector<CK_OBJECT_HANDLE> FindLabel(CK_SESSION_HANDLE s, const char* label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    return Find(s, {{CKA_CLASS, &cls, sizeof cls},
                    {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}});
}

int Hide(const char* pin) {
    CK_SESSION_HANDLE s = OpenSession(pin);
    if (s == 0) return Fail("no logged-in session");
    CK_BBOOL no = CK_FALSE;
    CK_BYTE two = 0x02;
    // A token data object holding the secret, with the label and CKA_PRIVATE byte given.
    auto secret = [](const char* label, CK_BYTE isPrivate) {
        return hmtest::AttributeList()
            .Number(CKA_CLASS, CKO_DATA)
            .Flag(CKA_TOKEN)
            .Flag(CKA_PRIVATE, isPrivate)
            .Text(CKA_LABEL, label)
            .Text(CKA_VALUE, kSecret);
    };
    hmtest::AttributeList made = secret(kHiddenLabel, two), open = secret(kTurnedLabel, no);
    CK_OBJECT_HANDLE first = 0, second = 0;
    CK_RV rv = f->C_CreateObject(s, made.data(), made.size(), &first);
    if (rv != CKR_OK) return Fail("C_CreateObject with CKA_PRIVATE 0x02", rv);
    if ((rv = f->C_CreateObject(s, open.data(), open.size(), &second)) != CKR_OK) {
        return Fail("public object", rv);
    }
    CK_ATTRIBUTE turn = {CKA_PRIVATE, &two, 1};
    if ((rv = f->C_SetAttributeValue(s, second, &turn, 1)) != CKR_OK) {
        return Fail("C_SetAttributeValue CKA_PRIVATE 0x02", rv);
    }
    CK_ATTRIBUTE back = {CKA_PRIVATE, &no, 1};
    for (CK_OBJECT_HANDLE h : {first, second}) {
        if ((rv = f->C_SetAttributeValue(s, h, &back, 1)) != CKR_ATTRIBUTE_READ_ONLY) {
            return Fail("CKA_PRIVATE went back to false", rv);
        }
    }
    f->C_Finalize(nullptr);
    return 0;
}

int Peek() {
    CK_SESSION_HANDLE s = OpenSession(nullptr);
    if (s == 0) return Fail("no session");
    int leaks = 0;
    for (const char* label : {kHiddenLabel, kTurnedLabel}) {
        if (!FindLabel(s, label).empty()) {
            std::printf("found '%s' without a login\n", label);
            ++leaks;
        }
    }
    // Handles of either area, tried directly: no value may come back.
    for (CK_OBJECT_HANDLE h = 1; h < 0x10000; h = (h == 0x100 ? 0x8001 : h + 1)) {
        if (h > 0x8100) break;
        Bytes value = Attr(s, h, CKA_VALUE);
        if (value == Bytes(kSecret, kSecret + sizeof kSecret - 1)) {
            std::printf("the value of object 0x%lx read without a login\n", h);
            ++leaks;
        }
    }
    f->C_Finalize(nullptr);
    return leaks == 0 ? 0 : 1;
}

int See(const char* pin) {
    CK_SESSION_HANDLE s = OpenSession(pin);
    if (s == 0) return Fail("no logged-in session");
    for (const char* label : {kHiddenLabel, kTurnedLabel}) {
        auto found = FindLabel(s, label);
        if (found.size() != 1) return Fail(label, found.size());
        if (Attr(s, found[0], CKA_PRIVATE) != Bytes{1}) return Fail("not private");
        if (Attr(s, found[0], CKA_VALUE) != Bytes(kSecret, kSecret + sizeof kSecret - 1)) {
            return Fail("value");
        }
    }
    f->C_Finalize(nullptr);
    return 0;
}

// ---- a change the store refuses ----------------------------------------------------------

const char kGrownLabel[] = "hm-grown";
const char kRelabelled[] = "hm-grown-relabelled";
const char kSmall[] = "small";

int Grow() {
    CK_SESSION_HANDLE s = OpenSession(nullptr);
    if (s == 0) return Fail("no session");
    hmtest::AttributeList made = hmtest::AttributeList()
                                     .Number(CKA_CLASS, CKO_DATA)
                                     .Flag(CKA_TOKEN)
                                     .Flag(CKA_PRIVATE, CK_FALSE)
                                     .Text(CKA_LABEL, kGrownLabel)
                                     .Text(CKA_VALUE, kSmall);
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = f->C_CreateObject(s, made.data(), made.size(), &h);
    if (rv != CKR_OK) return Fail("C_CreateObject", rv);
    // More than the public area holds: the store refuses the record.
    Bytes big(20000, 0x5A);
    CK_ATTRIBUTE grow = {CKA_VALUE, big.data(), big.size()};
    if ((rv = f->C_SetAttributeValue(s, h, &grow, 1)) != CKR_DEVICE_MEMORY) {
        return Fail("growing the value past the token's room", rv);
    }
    const Bytes small(kSmall, kSmall + sizeof kSmall - 1);
    if (Attr(s, h, CKA_VALUE) != small) return Fail("the refused value stayed in this process");
    CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char*>(kRelabelled), std::strlen(kRelabelled)};
    if ((rv = f->C_SetAttributeValue(s, h, &label, 1)) != CKR_OK) return Fail("label change", rv);
    f->C_Finalize(nullptr);
    return 0;
}

int Grown() {
    CK_SESSION_HANDLE s = OpenSession(nullptr);
    if (s == 0) return Fail("no session");
    auto found = FindLabel(s, kRelabelled);
    if (found.size() != 1) return Fail("the relabelled object", found.size());
    const Bytes value = Attr(s, found[0], CKA_VALUE);
    if (value != Bytes(kSmall, kSmall + sizeof kSmall - 1)) {
        return Fail("the token holds the refused value; length", value.size());
    }
    f->C_Finalize(nullptr);
    return 0;
}

// ---- SM2 -------------------------------------------------------------------------------

const char kExchangeId[] = "hm-exchange";

// r || s from the token checked by OpenSSL over the message with the default user id.
bool Verifies(EVP_PKEY* key, const Bytes& message, const Bytes& rs) {
    return rs.size() == 64 && hmtest::Sm2VerifyMessage(key, message, rs);
}

CK_RV SignWith(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Bytes& message, Bytes* rs) {
    CK_MECHANISM mech = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    CK_RV rv = f->C_SignInit(s, &mech, key);
    if (rv != CKR_OK) return rv;
    rs->resize(128);
    CK_ULONG len = rs->size();
    rv = f->C_Sign(s, const_cast<CK_BYTE*>(message.data()), message.size(), rs->data(), &len);
    rs->resize(len);
    return rv;
}

std::vector<CK_OBJECT_HANDLE> Keys(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    return Find(s, {{CKA_CLASS, &cls, sizeof cls},
                    {CKA_ID, const_cast<char*>(kExchangeId), sizeof kExchangeId - 1}});
}

// One import of a fresh OpenSSL key pair; the imported private key's handle and point out.
int ImportOne(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE unwrapping, EVP_PKEY* to,
              CK_OBJECT_HANDLE* imported, EVP_PKEY** known) {
    *known = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    Bytes point(65);
    size_t pointLen = 0;
    BIGNUM* d = nullptr;
    if (*known == nullptr ||
        EVP_PKEY_get_octet_string_param(*known, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &pointLen) <= 0 ||
        pointLen != 65 || EVP_PKEY_get_bn_param(*known, OSSL_PKEY_PARAM_PRIV_KEY, &d) <= 0) {
        return Fail("OpenSSL key pair");
    }
    Bytes plain(point.begin() + 1, point.end());
    plain.resize(96);
    BN_bn2binpad(d, plain.data() + 64, 32);
    BN_clear_free(d);
    Bytes envelope = hmtest::Sm2Envelope(to, plain);
    if (envelope.empty()) return Fail("envelope");
    hmtest::AttributeList tmpl = hmtest::AttributeList()
                                     .Number(CKA_CLASS, CKO_PRIVATE_KEY)
                                     .Number(CKA_KEY_TYPE, CKK_SM2)
                                     .Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT})
                                     .Text(CKA_LABEL, "hm-imported")
                                     .Text(CKA_ID, kExchangeId);
    CK_MECHANISM mech = {CKM_SM2_CRYPT, nullptr, 0};
    CK_RV rv = f->C_UnwrapKey(s, &mech, unwrapping, envelope.data(), envelope.size(), tmpl.data(),
                              tmpl.size(), imported);
    if (rv != CKR_OK) return Fail("C_UnwrapKey", rv);
    // The public half that came with it carries the imported point.
    bool havePublic = false;
    for (CK_OBJECT_HANDLE h : Keys(s, CKO_PUBLIC_KEY)) havePublic |= Attr(s, h, CKA_MODULUS) == point;
    if (!havePublic) return Fail("no public key with the imported point");
    return 0;
}

int Sm2(const char* pin) {
    CK_SESSION_HANDLE s = OpenSession(pin);
    if (s == 0) return Fail("no logged-in session");
    CK_MECHANISM gen = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    hmtest::AttributeList pubTmpl, prvTmpl;
    pubTmpl.Flags({CKA_TOKEN, CKA_VERIFY}).Text(CKA_LABEL, "hm-exchange").Text(CKA_ID, kExchangeId);
    prvTmpl.Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT, CKA_UNWRAP})
        .Text(CKA_LABEL, "hm-exchange")
        .Text(CKA_ID, kExchangeId);
    CK_OBJECT_HANDLE pubKey = 0, unwrapping = 0;
    CK_RV rv = f->C_GenerateKeyPair(s, &gen, pubTmpl.data(), pubTmpl.size(), prvTmpl.data(),
                                    prvTmpl.size(), &pubKey, &unwrapping);
    if (rv != CKR_OK) return Fail("SM2 key pair on the token", rv);
    EVP_PKEY* exchange = hmtest::Sm2Public(Attr(s, pubKey, CKA_MODULUS));
    if (exchange == nullptr) return Fail("unwrapping key's point");
    const Bytes message = {'p', 'a', 'y', ' ', '1', '0', '0'};

    Bytes first;
    if ((rv = SignWith(s, unwrapping, message, &first)) != CKR_OK || !Verifies(exchange, message, first)) {
        return Fail("the unwrapping key's own signature", rv);
    }
    // Twice: the second import replaces the first pair, never the unwrapping pair.
    CK_OBJECT_HANDLE imported = 0;
    for (int round = 0; round < 2; ++round) {
        EVP_PKEY* known = nullptr;
        if (ImportOne(s, unwrapping, exchange, &imported, &known) != 0) return 1;
        Bytes rs;
        if ((rv = SignWith(s, imported, message, &rs)) != CKR_OK) return Fail("imported key signs", rv);
        if (!Verifies(known, message, rs)) return Fail("OpenSSL rejects the imported key's signature");
        EVP_PKEY_free(known);
        if ((rv = SignWith(s, unwrapping, message, &rs)) != CKR_OK) {
            return Fail("unwrapping key signs", rv);
        }
        if (!Verifies(exchange, message, rs)) return Fail("OpenSSL rejects the unwrapping key's signature");
    }
    const size_t privates = Keys(s, CKO_PRIVATE_KEY).size(), publics = Keys(s, CKO_PUBLIC_KEY).size();
    if (privates != 2 || publics != 2) {
        std::printf("%zu private and %zu public keys with the exchange id\n", privates, publics);
        return 1;
    }
    EVP_PKEY_free(exchange);
    f->C_Finalize(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !Load(argv[2])) return Fail("usage: hide|peek|see|sm2|grow|grown MODULE [PIN]");
    const std::string step = argv[1];
    const char* pin = argc > 3 ? argv[3] : nullptr;
    if (step == "hide" && pin) return Hide(pin);
    if (step == "peek") return Peek();
    if (step == "see" && pin) return See(pin);
    if (step == "sm2" && pin) return Sm2(pin);
    if (step == "grow") return Grow();
    if (step == "grown") return Grown();
    return Fail("unknown step");
}
