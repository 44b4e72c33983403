// Another process on the token, for the tests that need one: it loads the module, opens a
// read-write session on the first slot with a token and makes one call, then leaves.
//   test_p11_module_peer MODULE login PIN           C_Login as the user
//   test_p11_module_peer MODULE setpin OLD NEW      C_SetPIN in the public session
// Logged in as the user with PIN first:
//   test_p11_module_peer MODULE destroy PIN LABEL   C_DestroyObject of every object of the label
//   test_p11_module_peer MODULE replace PIN LABEL rsa|sm2
//                                                   the same, then a new token key pair of the
//                                                   label (RSA-1024 or SM2)
//   test_p11_module_peer MODULE sm2encrypt PIN LABEL HEX
//                                                   C_Encrypt (CKM_SM2_CRYPT) of the bytes under
//                                                   the public key of the label
// Prints "rv 0x..." with the call's result (and the ciphertext's hex after an encryption) and
// exits 0; exits 1 when it could not get that far.
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"

namespace {

CK_FUNCTION_LIST* f = nullptr;

CK_UTF8CHAR_PTR Chars(std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0]); }

// Every object of the label (and of the class, when one is given).
std::vector<CK_OBJECT_HANDLE> Labelled(CK_SESSION_HANDLE session, std::string label,
                                       CK_OBJECT_CLASS cls = CKO_VENDOR_DEFINED) {
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_LABEL, &label[0], CK_ULONG(label.size())}};
    if (cls != CKO_VENDOR_DEFINED) tmpl.push_back({CKA_CLASS, &cls, sizeof cls});
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(session, tmpl.data(), tmpl.size()) != CKR_OK) return {};
    if (f->C_FindObjects(session, found.data(), found.size(), &count) != CKR_OK) count = 0;
    f->C_FindObjectsFinal(session);
    found.resize(count);
    return found;
}

CK_RV Destroy(CK_SESSION_HANDLE session, const std::string& label) {
    const std::vector<CK_OBJECT_HANDLE> objects = Labelled(session, label);
    if (objects.empty()) return CKR_OBJECT_HANDLE_INVALID;
    for (CK_OBJECT_HANDLE object : objects) {
        const CK_RV rv = f->C_DestroyObject(session, object);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV GeneratePair(CK_SESSION_HANDLE session, std::string label, const std::string& kind) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    if (kind == "rsa")
        return hmtest::RsaKeyPairRequest(label, 1024).Generate(f, session, &pub, &prv);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubTmpl[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_LABEL, &label[0], CK_ULONG(label.size())}};
    CK_ATTRIBUTE prvTmpl[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_DECRYPT, &yes, 1},
                              {CKA_LABEL, &label[0], CK_ULONG(label.size())}};
    CK_MECHANISM gen = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    return f->C_GenerateKeyPair(session, &gen, pubTmpl, 3, prvTmpl, 4, &pub, &prv);
}

// The ciphertext follows the code when there is one.
CK_RV Sm2Encrypt(CK_SESSION_HANDLE session, const std::string& label, const hmtest::Bytes& plain,
                 std::string* cipherHex) {
    const std::vector<CK_OBJECT_HANDLE> keys = Labelled(session, label, CKO_PUBLIC_KEY);
    if (keys.size() != 1) return CKR_KEY_HANDLE_INVALID;
    CK_MECHANISM mechanism = {CKM_SM2_CRYPT, nullptr, 0};
    hmtest::Bytes cipher(plain.size() + 128);
    CK_ULONG length = cipher.size();
    CK_RV rv = f->C_EncryptInit(session, &mechanism, keys[0]);
    if (rv == CKR_OK) {
        rv = f->C_Encrypt(session, const_cast<CK_BYTE*>(plain.data()), plain.size(), cipher.data(),
                          &length);
    }
    if (rv == CKR_OK) *cipherHex = " " + hmtest::ToHex(cipher.data(), length);
    return rv;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 1;
    f = hmtest::LoadModule(argv[1]);
    CK_SLOT_ID slot = 0;
    if (f == nullptr || !hmtest::WaitForTokenSlot(f, &slot)) return 1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return 1;
    const std::string action = argv[2];
    std::string first = argv[3];
    const std::vector<std::string> more(argv + 4, argv + argc);
    const bool asUser = action == "destroy" || action == "replace" || action == "sm2encrypt";
    if (asUser &&
        (more.empty() || f->C_Login(session, CKU_USER, Chars(first), first.size()) != CKR_OK))
        return 1;
    CK_RV rv;
    std::string output;
    if (action == "login") {
        rv = f->C_Login(session, CKU_USER, Chars(first), first.size());
    } else if (action == "setpin" && more.size() == 1) {
        std::string second = more[0];
        rv = f->C_SetPIN(session, Chars(first), first.size(), Chars(second), second.size());
    } else if (action == "destroy") {
        rv = Destroy(session, more[0]);
    } else if (action == "replace" && more.size() == 2) {
        rv = Destroy(session, more[0]);
        if (rv == CKR_OK) rv = GeneratePair(session, more[0], more[1]);
    } else if (action == "sm2encrypt" && more.size() == 2) {
        rv = Sm2Encrypt(session, more[0], hmtest::Hex(more[1]), &output);
    } else {
        return 1;
    }
    std::printf("rv 0x%lx%s\n", rv, output.c_str());
    std::fflush(stdout);
    f->C_Finalize(nullptr);
    return 0;
}
