// Another process on the token for the shared-key tests: it loads the module itself and runs
// one command per line of its standard input, answering one line each (a loop answers one line
// per round and "done" last):
//
//   open                     a read-write session, logged in as the user   -> ok | error RV
//   find pub|prv LABEL       the one key of that class and label           -> handle H | error RV
//   signinit MECH H          C_SignInit                                    -> rv RV
//   sign HEX                 C_Sign of the bytes                           -> rv RV [SIGNATURE]
//   signupdate HEX           C_SignUpdate of the bytes                     -> rv RV
//   signfinal                C_SignFinal                                   -> rv RV [SIGNATURE]
//   decinit MECH H [PARAM]   C_DecryptInit (PARAM: the mechanism's parameter bytes)
//                                                                          -> rv RV
//   decrypt HEX              C_Decrypt of the bytes                        -> rv RV [PLAIN]
//   encinit MECH H [PARAM]   C_EncryptInit                                 -> rv RV
//   encrypt HEX              C_Encrypt of the bytes                        -> rv RV [CIPHER]
//   genrsa LABEL             an RSA-1024 token key pair                    -> handles PUB PRV | error RV
//   gensm2 LABEL             an SM2 token key pair, the private half signing -> handles PUB PRV | error RV
//   mkdata LABEL PRIV        a token data object, private when PRIV is 1   -> handle H | error RV
//   login                    C_Login of the user on the session            -> rv RV
//   label H                  C_GetAttributeValue of CKA_LABEL              -> rv RV [LABEL]
//   attr H TYPE              C_GetAttributeValue of the attribute          -> rv RV [VALUE]
//   wrap MECH WRAPPER H      C_WrapKey of key H under key WRAPPER          -> rv RV [WRAPPED]
//   setlabel H TEXT          C_SetAttributeValue of CKA_LABEL              -> rv RV
//   destroy H                C_DestroyObject                               -> rv RV
//   verifyinit MECH H        C_VerifyInit                                  -> rv RV
//   verify HEX SIGNATURE     C_Verify of the bytes                         -> rv RV
//   recoverinit MECH H       C_VerifyRecoverInit                           -> rv RV
//   recover SIGNATURE        C_VerifyRecover of the signature              -> rv RV [DATA]
//   findinit                 C_FindObjectsInit, every object               -> rv RV
//   findnext                 C_FindObjects, up to 64                       -> rv RV [H ...]
//   findfinal                C_FindObjectsFinal                            -> rv RV
//   prvkeys                  every private key: handle, label, key index   -> rv RV [H:LABEL:INDEX ...]
//   modulus H                C_GetAttributeValue of CKA_MODULUS            -> rv RV [MODULUS]
//   waitslot gone|back       until the module lists no token, or one       -> ok | timeout
//   sm2enc H COUNT           COUNT random 32-byte messages, each with C_EncryptInit (CKM_SM2_CRYPT)
//                            and C_Encrypt                   -> enc RV [PLAIN CIPHER] ..., done
//   sm2sign H COUNT          COUNT SM2 signatures of random messages       -> done OK FAILED
//   quit
//
// Numbers are hexadecimal. The caller checks every result with the key it was meant for.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/AttributeList.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/AttributeText.h"
#include "tests/common/TestBytes.h"
#include "tests/common/UserSession.h"

namespace {

using hmtest::Bytes;

CK_FUNCTION_LIST* f = nullptr;
CK_SESSION_HANDLE g_session = 0;

std::string Rv(CK_RV rv) {
    char text[24];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(rv));
    return text;
}

unsigned long Number(const std::string& hex) { return std::strtoul(hex.c_str(), nullptr, 16); }

Bytes Random(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

std::string Open() {
    CK_SLOT_ID slot = 0;
    if (!hmtest::WaitForTokenSlot(f, &slot)) return "error " + Rv(CKR_TOKEN_NOT_PRESENT);
    g_session = hmtest::OpenUserSession(f, hmtest::TestUserPin().c_str());
    return g_session != 0 ? "ok" : "error " + Rv(CKR_GENERAL_ERROR);
}

std::string Find(const std::string& kind, const std::string& label) {
    CK_OBJECT_CLASS cls = kind == "prv" ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    CK_RV rv = f->C_FindObjectsInit(g_session, tmpl, 2);
    if (rv == CKR_OK) rv = f->C_FindObjects(g_session, found, 2, &count);
    f->C_FindObjectsFinal(g_session);
    if (rv == CKR_OK && count != 1) rv = CKR_KEY_HANDLE_INVALID;
    return rv == CKR_OK ? "handle " + Rv(found[0]) : "error " + Rv(rv);
}

std::string SignInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {mech, nullptr, 0};
    return "rv " + Rv(f->C_SignInit(g_session, &mechanism, key));
}

std::string Sign(const Bytes& data) {
    Bytes signature(512);
    CK_ULONG length = signature.size();
    const CK_RV rv = f->C_Sign(g_session, const_cast<CK_BYTE*>(data.data()), data.size(),
                               signature.data(), &length);
    if (rv != CKR_OK) return "rv " + Rv(rv);
    signature.resize(length);
    return "rv 0 " + hmtest::ToHex(signature);
}

std::string SignUpdate(const Bytes& data) {
    return "rv " + Rv(f->C_SignUpdate(g_session, const_cast<CK_BYTE*>(data.data()), data.size()));
}

std::string SignFinal() {
    Bytes signature(512);
    CK_ULONG length = signature.size();
    const CK_RV rv = f->C_SignFinal(g_session, signature.data(), &length);
    if (rv != CKR_OK) return "rv " + Rv(rv);
    signature.resize(length);
    return "rv 0 " + hmtest::ToHex(signature);
}

std::string DecryptInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, Bytes param) {
    CK_MECHANISM mechanism = {mech, param.empty() ? nullptr : param.data(), param.size()};
    return "rv " + Rv(f->C_DecryptInit(g_session, &mechanism, key));
}

std::string Decrypt(const Bytes& data) {
    Bytes plain(data.size() + 16);
    CK_ULONG length = plain.size();
    const CK_RV rv = f->C_Decrypt(g_session, const_cast<CK_BYTE*>(data.data()), data.size(),
                                  plain.data(), &length);
    if (rv != CKR_OK) return "rv " + Rv(rv);
    plain.resize(length);
    return "rv 0 " + hmtest::ToHex(plain);
}

std::string EncryptInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, Bytes param) {
    CK_MECHANISM mechanism = {mech, param.empty() ? nullptr : param.data(), param.size()};
    return "rv " + Rv(f->C_EncryptInit(g_session, &mechanism, key));
}

std::string Encrypt(const Bytes& data) {
    Bytes cipher(data.size() + 1024);
    CK_ULONG length = cipher.size();
    const CK_RV rv = f->C_Encrypt(g_session, const_cast<CK_BYTE*>(data.data()), data.size(),
                                  cipher.data(), &length);
    if (rv != CKR_OK) return "rv " + Rv(rv);
    cipher.resize(length);
    return "rv 0 " + hmtest::ToHex(cipher);
}

std::string GenerateRsa(const std::string& label) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    const CK_RV rv = hmtest::RsaKeyPairRequest(label, 1024).Generate(f, g_session, &pub, &prv);
    return rv == CKR_OK ? "handles " + Rv(pub) + " " + Rv(prv) : "error " + Rv(rv);
}

std::string GenerateSm2(const std::string& label) {
    hmtest::AttributeList pub, prv;
    pub.Flags({CKA_TOKEN, CKA_ENCRYPT, CKA_VERIFY}).Text(CKA_LABEL, label);
    prv.Flags({CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_DECRYPT}).Text(CKA_LABEL, label);
    CK_MECHANISM mechanism = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
    const CK_RV rv = f->C_GenerateKeyPair(g_session, &mechanism, pub.data(), pub.size(), prv.data(),
                                          prv.size(), &pubKey, &prvKey);
    return rv == CKR_OK ? "handles " + Rv(pubKey) + " " + Rv(prvKey) : "error " + Rv(rv);
}

std::string MakeData(const std::string& label, bool isPrivate) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    CK_BYTE value[16] = {1, 2, 3};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &priv, 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = f->C_CreateObject(g_session, t, 5, &h);
    return rv == CKR_OK ? "handle " + Rv(h) : "error " + Rv(rv);
}

std::string Login() { return "rv " + Rv(hmtest::LoginUser(f, g_session, hmtest::TestUserPin())); }

std::string Label(CK_OBJECT_HANDLE object) {
    char text[256];
    CK_ATTRIBUTE a = {CKA_LABEL, text, sizeof text};
    const CK_RV rv = f->C_GetAttributeValue(g_session, object, &a, 1);
    return rv == CKR_OK ? "rv 0 " + std::string(text, a.ulValueLen) : "rv " + Rv(rv);
}


std::string Wrap(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE wrapper, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {mech, nullptr, 0};
    Bytes wrapped(512);
    CK_ULONG length = wrapped.size();
    const CK_RV rv = f->C_WrapKey(g_session, &mechanism, wrapper, key, wrapped.data(), &length);
    if (rv != CKR_OK) return "rv " + Rv(rv);
    wrapped.resize(length);
    return "rv 0 " + hmtest::ToHex(wrapped);
}

std::string SetLabel(CK_OBJECT_HANDLE object, const std::string& label) {
    CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    return "rv " + Rv(f->C_SetAttributeValue(g_session, object, &a, 1));
}

std::string VerifyInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {mech, nullptr, 0};
    return "rv " + Rv(f->C_VerifyInit(g_session, &mechanism, key));
}

std::string Verify(const Bytes& data, const Bytes& signature) {
    return "rv " + Rv(f->C_Verify(g_session, const_cast<CK_BYTE*>(data.data()), data.size(),
                                  const_cast<CK_BYTE*>(signature.data()), signature.size()));
}

std::string VerifyRecoverInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {mech, nullptr, 0};
    return "rv " + Rv(f->C_VerifyRecoverInit(g_session, &mechanism, key));
}

std::string VerifyRecover(const Bytes& signature) {
    Bytes data(512);
    CK_ULONG length = data.size();
    const CK_RV rv = f->C_VerifyRecover(g_session, const_cast<CK_BYTE*>(signature.data()),
                                        signature.size(), data.data(), &length);
    if (rv != CKR_OK) return "rv " + Rv(rv);
    data.resize(length);
    return "rv 0 " + hmtest::ToHex(data);
}

std::string FindNext() {
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    const CK_RV rv = f->C_FindObjects(g_session, found, 64, &count);
    std::string answer = "rv " + Rv(rv);
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) answer += " " + Rv(found[i]);
    return answer;
}

std::string Modulus(CK_OBJECT_HANDLE key) {
    CK_BYTE modulus[512];
    CK_ATTRIBUTE a = {CKA_MODULUS, modulus, sizeof modulus};
    const CK_RV rv = f->C_GetAttributeValue(g_session, key, &a, 1);
    return rv == CKR_OK ? "rv 0 " + hmtest::ToHex(modulus, a.ulValueLen) : "rv " + Rv(rv);
}

std::string PrivateKeys() {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE found[64];
    CK_ULONG count = 0;
    CK_RV rv = f->C_FindObjectsInit(g_session, &t, 1);
    if (rv == CKR_OK) rv = f->C_FindObjects(g_session, found, 64, &count);
    f->C_FindObjectsFinal(g_session);
    std::string answer = "rv " + Rv(rv);
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
        char label[64] = {};
        CK_BYTE index = 0xFF;
        CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_KEY_INDEX, &index, 1}};
        rv = f->C_GetAttributeValue(g_session, found[i], a, 2);
        answer += " " + Rv(found[i]) + ":" + std::string(label, a[0].ulValueLen) + ":" +
                  Rv(index);
    }
    return rv == CKR_OK ? answer : "rv " + Rv(rv);
}

// Bounded: the slot list follows the token's arrival or departure within a second or so.
std::string WaitSlot(bool back) {
    for (int i = 0; i < 1200; ++i) {
        CK_ULONG count = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && (count != 0) == back)
            return "ok";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "timeout";
}

void Sm2Encrypt(CK_OBJECT_HANDLE key, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) {
        Bytes plain = Random(32);
        CK_MECHANISM mechanism = {CKM_SM2_CRYPT, nullptr, 0};
        Bytes cipher(plain.size() + 96);
        CK_ULONG length = cipher.size();
        CK_RV rv = f->C_EncryptInit(g_session, &mechanism, key);
        if (rv == CKR_OK) {
            rv = f->C_Encrypt(g_session, plain.data(), plain.size(), cipher.data(), &length);
        }
        if (rv != CKR_OK) {
            std::cout << "enc " << Rv(rv) << std::endl;
            continue;
        }
        cipher.resize(length);
        std::cout << "enc 0 " << hmtest::ToHex(plain) << ' ' << hmtest::ToHex(cipher) << std::endl;
    }
    std::cout << "done" << std::endl;
}

void Sm2Sign(CK_OBJECT_HANDLE key, unsigned long count) {
    unsigned long ok = 0, failed = 0;
    for (unsigned long i = 0; i < count; ++i) {
        CK_MECHANISM mechanism = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
        Bytes message = Random(48);
        Bytes rs(64);
        CK_ULONG length = rs.size();
        CK_RV rv = f->C_SignInit(g_session, &mechanism, key);
        if (rv == CKR_OK) rv = f->C_Sign(g_session, message.data(), message.size(), rs.data(), &length);
        ++(rv == CKR_OK ? ok : failed);
    }
    std::cout << "done " << ok << ' ' << failed << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    f = hmtest::LoadModule(argv[1]);
    if (f == nullptr) return 3;
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, a, b, c;
        words >> command >> a >> b >> c;
        if (command == "quit") break;
        if (command == "open") {
            std::cout << Open() << std::endl;
        } else if (command == "find") {
            std::cout << Find(a, b) << std::endl;
        } else if (command == "signinit") {
            std::cout << SignInit(Number(a), Number(b)) << std::endl;
        } else if (command == "sign") {
            std::cout << Sign(hmtest::Hex(a)) << std::endl;
        } else if (command == "signupdate") {
            std::cout << SignUpdate(hmtest::Hex(a)) << std::endl;
        } else if (command == "signfinal") {
            std::cout << SignFinal() << std::endl;
        } else if (command == "decinit") {
            std::cout << DecryptInit(Number(a), Number(b), hmtest::Hex(c)) << std::endl;
        } else if (command == "decrypt") {
            std::cout << Decrypt(hmtest::Hex(a)) << std::endl;
        } else if (command == "encinit") {
            std::cout << EncryptInit(Number(a), Number(b), hmtest::Hex(c)) << std::endl;
        } else if (command == "encrypt") {
            std::cout << Encrypt(hmtest::Hex(a)) << std::endl;
        } else if (command == "genrsa") {
            std::cout << GenerateRsa(a) << std::endl;
        } else if (command == "gensm2") {
            std::cout << GenerateSm2(a) << std::endl;
        } else if (command == "mkdata") {
            std::cout << MakeData(a, b == "1") << std::endl;
        } else if (command == "login") {
            std::cout << Login() << std::endl;
        } else if (command == "label") {
            std::cout << Label(Number(a)) << std::endl;
        } else if (command == "attr") {
            std::cout << hmtest::AttributeText(f, g_session, Number(a), Number(b)) << std::endl;
        } else if (command == "wrap") {
            std::cout << Wrap(Number(a), Number(b), Number(c)) << std::endl;
        } else if (command == "setlabel") {
            std::cout << SetLabel(Number(a), b) << std::endl;
        } else if (command == "destroy") {
            std::cout << "rv " << Rv(f->C_DestroyObject(g_session, Number(a))) << std::endl;
        } else if (command == "verifyinit") {
            std::cout << VerifyInit(Number(a), Number(b)) << std::endl;
        } else if (command == "verify") {
            std::cout << Verify(hmtest::Hex(a), hmtest::Hex(b)) << std::endl;
        } else if (command == "recoverinit") {
            std::cout << VerifyRecoverInit(Number(a), Number(b)) << std::endl;
        } else if (command == "recover") {
            std::cout << VerifyRecover(hmtest::Hex(a)) << std::endl;
        } else if (command == "findinit") {
            std::cout << "rv " << Rv(f->C_FindObjectsInit(g_session, nullptr, 0)) << std::endl;
        } else if (command == "findnext") {
            std::cout << FindNext() << std::endl;
        } else if (command == "findfinal") {
            std::cout << "rv " << Rv(f->C_FindObjectsFinal(g_session)) << std::endl;
        } else if (command == "prvkeys") {
            std::cout << PrivateKeys() << std::endl;
        } else if (command == "modulus") {
            std::cout << Modulus(Number(a)) << std::endl;
        } else if (command == "waitslot") {
            std::cout << WaitSlot(a == "back") << std::endl;
        } else if (command == "sm2enc") {
            Sm2Encrypt(Number(a), Number(b));
        } else if (command == "sm2sign") {
            Sm2Sign(Number(a), Number(b));
        } else {
            std::cout << "unknown " << command << std::endl;
        }
    }
    if (g_session != 0) f->C_CloseSession(g_session);
    f->C_Finalize(nullptr);
    return 0;
}
