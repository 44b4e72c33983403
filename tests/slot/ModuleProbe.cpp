// A process that loads libHollowmere.so like an application and answers commands on stdin,
// one line each: "list", "drain", "startex", "wait", "waitex", "login SLOT PIN", "closelogin"
// (C_CloseSession of the last login's session), "logout SLOT",
// "mkdata SLOT LABEL", "mkpriv SLOT LABEL" (a private data object whose value is its label),
// "finddata SLOT LABEL", "countdata SLOT ROUNDS [UNTIL]", "scan TEXT MARKER", "mksecrets SLOT
// SEED", "secrets SLOT SEED", "lockslot SLOT", "unlockslot SLOT" (E_LockSlot, E_UnlockSlot),
// "swkeys SLOT" (a session with a session AES key and RSA public key), "swcalls" (work with
// them), "swcrypto" (the same without the attribute read), "genkey LABEL" (an RSA token key
// pair in the last login's session: "key PRIVATE KEYID", the token's key id in hex), "sign H"
// and "destroy H" (C_SignInit and C_Sign, C_DestroyObject of handle H in that session:
// "sign RV", "destroy RV"), "signinit H" and "signdata" (C_SignInit, C_Sign alone in that
// session: "signinit RV", "signdata RV"), "opensign SLOT PIN LABEL" (a session of its own, logged in, signs
// with the private key of the label: "opensign RV", or "opensign nokey"), "open SLOT" (a
// session kept open: "session H"), "findin H" (a
// search in session H: "findin RV"), "ipcrm" (removes every System V semaphore set and segment
// of the IPC namespace, as the login manager does at the last logout: "ipcrm N"), "finalize",
// "init", "quit". In the last login's session: "sm2import HEXD HEXPOINT" (a token SM2 private
// key by C_CreateObject: "sm2import RV H"), "sm2gen" (a token SM2 key pair that unwraps:
// "sm2gen RV H HEXPOINT"), "sm2unwrap H HEXENVELOPE" (C_UnwrapKey of an SM2 key pair with the
// key H: "sm2unwrap RV H"), "sm2sign H" (C_Sign of the text "memory" with SM3 and SM2:
// "sm2sign RV HEXRS"). Used by the module's multi-process tests.
// A module that does not initialise prints "ERR load" and C_Initialize's result.
#include <dlfcn.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/slot/SecretSentinel.h"

namespace {

CK_FUNCTION_LIST* f = nullptr;
_AUX_FUNC_LIST* aux = nullptr;

CK_RV Load(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    auto getAux = reinterpret_cast<E_GETAUXFUNCTIONLIST>(dlsym(module, "E_GetAuxFunctionList"));
    if (get == nullptr || getAux == nullptr || get(&f) != CKR_OK || getAux(&aux) != CKR_OK)
        return CKR_GENERAL_ERROR;
    return f->C_Initialize(nullptr);
}

std::string List() {
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    if (f->C_GetSlotList(CK_FALSE, ids, &n) != CKR_OK) return "ERR list";
    std::string out = "slots";
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_SLOT_INFO info{};
        f->C_GetSlotInfo(ids[i], &info);
        out += " " + std::to_string(ids[i]) + ((info.flags & CKF_TOKEN_PRESENT) ? ":1" : ":0");
    }
    return out;
}

// A read-write session on the slot, logged in as the user when a PIN is given.
CK_RV Open(CK_SLOT_ID slot, const std::string& pin, CK_SESSION_HANDLE* session) {
    CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
    if (rv != CKR_OK || pin.empty()) return rv;
    std::string copy = pin;
    rv = f->C_Login(*session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]), copy.size());
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV MakeData(CK_SLOT_ID slot, std::string label, bool isPrivate = false) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = Open(slot, "", &session);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string value = isPrivate ? label : "slot one data";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_TOKEN, &yes, sizeof(yes)},
                           {CKA_PRIVATE, isPrivate ? &yes : &no, sizeof(no)},
                           {CKA_LABEL, &label[0], label.size()},
                           {CKA_VALUE, &value[0], value.size()}};
    CK_OBJECT_HANDLE object = 0;
    rv = f->C_CreateObject(session, tmpl, 5, &object);
    f->C_CloseSession(session);
    return rv;
}

std::string FindData(CK_SLOT_ID slot, std::string label) {
    CK_SESSION_HANDLE session = 0;
    if (Open(slot, "", &session) != CKR_OK) return "ERR open";
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, &label[0], label.size()}};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    CK_RV rv = f->C_FindObjectsInit(session, tmpl, 2);
    if (rv == CKR_OK) rv = f->C_FindObjects(session, found, 4, &n);
    f->C_FindObjectsFinal(session);
    std::string out = "ERR find";
    if (rv == CKR_OK && n == 1) {
        char value[64] = {};
        CK_ATTRIBUTE get = {CKA_VALUE, value, sizeof(value) - 1};
        out = f->C_GetAttributeValue(session, found[0], &get, 1) == CKR_OK ? std::string("found ") + value
                                                                           : "ERR value";
    } else if (rv == CKR_OK) {
        out = "found " + std::to_string(n) + " objects";
    }
    f->C_CloseSession(session);
    return out;
}

// Up to ROUNDS searches for the data objects, each in its own session, ending early once one
// finds `until` (when positive): the first and the last count, and "fell" when a count ever fell
// below the one before (nothing is deleted meanwhile).
std::string CountData(CK_SLOT_ID slot, long rounds, long until) {
    long first = -1, last = -1;
    bool fell = false;
    for (long i = 0; i < rounds && !(until > 0 && last == until); ++i) {
        CK_SESSION_HANDLE session = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return "ERR open";
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}};
        CK_OBJECT_HANDLE found[256];
        CK_ULONG n = 0;
        CK_RV rv = f->C_FindObjectsInit(session, tmpl, 1);
        if (rv == CKR_OK) rv = f->C_FindObjects(session, found, 256, &n);
        f->C_FindObjectsFinal(session);
        f->C_CloseSession(session);
        if (rv != CKR_OK) return "ERR find " + std::to_string(rv);
        if (static_cast<long>(n) < last) fell = true;
        if (first < 0) first = static_cast<long>(n);
        last = static_cast<long>(n);
    }
    return "counts " + std::to_string(first) + " " + std::to_string(last) + (fell ? " fell" : " ok");
}

// The session of the last "login", for "closelogin".
CK_SESSION_HANDLE g_loginSession = 0;

// The session and session objects of "swkeys", for "swcalls".
struct SoftwareKeys {
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE aes = 0;
    CK_OBJECT_HANDLE rsa = 0;
} g_keys;

std::string MakeSoftwareKeys(CK_SLOT_ID slot) {
    CK_RV rv = Open(slot, "", &g_keys.session);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY, pub = CKO_PUBLIC_KEY;
    CK_KEY_TYPE aes = CKK_AES, rsa = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_BYTE value[16] = {1, 2, 3};
    CK_ATTRIBUTE aesKey[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes, sizeof aes},
                             {CKA_TOKEN, &no, 1}, {CKA_ENCRYPT, &yes, 1},
                             {CKA_VALUE, value, sizeof value}};
    // Any odd modulus serves the public operation; no signature verifies against it.
    CK_BYTE modulus[256];
    memset(modulus, 0x5A, sizeof modulus);
    modulus[0] = 0xC3;
    modulus[255] = 0x01;
    CK_BYTE exponent[3] = {1, 0, 1};
    CK_ATTRIBUTE rsaKey[] = {{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                             {CKA_TOKEN, &no, 1}, {CKA_VERIFY, &yes, 1},
                             {CKA_MODULUS, modulus, sizeof modulus},
                             {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    if (rv == CKR_OK) rv = f->C_CreateObject(g_keys.session, aesKey, 5, &g_keys.aes);
    if (rv == CKR_OK) rv = f->C_CreateObject(g_keys.session, rsaKey, 6, &g_keys.rsa);
    return "swkeys " + std::to_string(rv);
}

// A digest, an encryption with the session key, a verification with the public key (of a
// signature that does not verify) and, withAttribute, an attribute of the session key: each
// call's result.
std::string SoftwareCalls(bool withAttribute) {
    const CK_SESSION_HANDLE s = g_keys.session;
    CK_BYTE data[64] = {}, out[256] = {}, iv[16] = {};
    CK_ULONG outLen = sizeof out;
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    CK_RV digest = f->C_DigestInit(s, &sha);
    if (digest == CKR_OK) digest = f->C_Digest(s, data, sizeof data, out, &outLen);
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, iv, sizeof iv};
    outLen = sizeof out;
    CK_RV encrypt = f->C_EncryptInit(s, &cbc, g_keys.aes);
    if (encrypt == CKR_OK) encrypt = f->C_Encrypt(s, data, sizeof data, out, &outLen);
    CK_MECHANISM shaRsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE signature[256];
    memset(signature, 0x01, sizeof signature);
    CK_RV verify = f->C_VerifyInit(s, &shaRsa, g_keys.rsa);
    if (verify == CKR_OK) verify = f->C_Verify(s, data, sizeof data, signature, sizeof signature);
    std::string answer = "swcalls " + std::to_string(digest) + " " + std::to_string(encrypt) + " " +
                      std::to_string(verify);
    if (!withAttribute) return answer;
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE get = {CKA_KEY_TYPE, &type, sizeof type};
    const CK_RV attribute = f->C_GetAttributeValue(s, g_keys.aes, &get, 1);
    return answer + " " + std::to_string(attribute) + " " + std::to_string(type);
}

const char kSecretKeyLabel[] = "sentinel key";
const char kSecretDataLabel[] = "sentinel data";
const char kPublicDataLabel[] = "public data";
const char kRc2KeyLabel[] = "sentinel rc2";

// The one object of the class with the label, or 0.
CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const char* label) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_LABEL, const_cast<char*>(label), strlen(label)}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG n = 0;
    if (f->C_FindObjectsInit(session, tmpl, 2) != CKR_OK) return 0;
    f->C_FindObjects(session, found, 2, &n);
    f->C_FindObjectsFinal(session);
    return n == 1 ? found[0] : 0;
}

// One block of zeros under the key (AES, or RC2 with all 1024 effective bits), as hex; empty on
// failure.
std::string EncryptZeros(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, bool rc2 = false) {
    CK_RC2_PARAMS bits = 1024;
    CK_MECHANISM ecb = rc2 ? CK_MECHANISM{CKM_RC2_ECB, &bits, sizeof(bits)} : CK_MECHANISM{CKM_AES_ECB, nullptr, 0};
    CK_BYTE in[16] = {}, out[16] = {};
    CK_ULONG inLength = rc2 ? 8 : 16;
    CK_ULONG outLength = sizeof(out);
    if (f->C_EncryptInit(session, &ecb, key) != CKR_OK ||
        f->C_Encrypt(session, in, inLength, out, &outLength) != CKR_OK)
        return "";
    std::string hex;
    char two[3];
    for (CK_ULONG i = 0; i < outLength; ++i) {
        std::snprintf(two, sizeof(two), "%02x", out[i]);
        hex += two;
    }
    return hex;
}

// Private token AES and RC2 keys and a private token data object whose values are the
// sentinels of the seed, each key used once and the data object's record rewritten under its
// final label, and a public data object beside them: the sentinels exist here only while the
// module takes them.
std::string MakeSecrets(CK_SLOT_ID slot, unsigned long seed) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = Open(slot, "", &session);
    if (rv != CKR_OK) return "ERR open " + std::to_string(rv);
    uint8_t key[sentinel::kLength], data[sentinel::kLength], rc2Key[sentinel::kLength];
    sentinel::Fill(seed, sentinel::kKey, key);
    sentinel::Fill(seed, sentinel::kData, data);
    sentinel::Fill(seed, sentinel::kRc2Key, rc2Key);
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY, dataClass = CKO_DATA;
    CK_KEY_TYPE aes = CKK_AES, rc2 = CKK_RC2;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE keyTmpl[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)},
                              {CKA_KEY_TYPE, &aes, sizeof(aes)},
                              {CKA_TOKEN, &yes, sizeof(yes)},
                              {CKA_PRIVATE, &yes, sizeof(yes)},
                              {CKA_SENSITIVE, &yes, sizeof(yes)},
                              {CKA_ENCRYPT, &yes, sizeof(yes)},
                              {CKA_LABEL, const_cast<char*>(kSecretKeyLabel), strlen(kSecretKeyLabel)},
                              {CKA_VALUE, key, sizeof(key)}};
    CK_ATTRIBUTE rc2Tmpl[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)},
                              {CKA_KEY_TYPE, &rc2, sizeof(rc2)},
                              {CKA_TOKEN, &yes, sizeof(yes)},
                              {CKA_PRIVATE, &yes, sizeof(yes)},
                              {CKA_ENCRYPT, &yes, sizeof(yes)},
                              {CKA_LABEL, const_cast<char*>(kRc2KeyLabel), strlen(kRc2KeyLabel)},
                              {CKA_VALUE, rc2Key, sizeof(rc2Key)}};
    CK_ATTRIBUTE dataTmpl[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)},
                               {CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_PRIVATE, &yes, sizeof(yes)},
                               {CKA_LABEL, const_cast<char*>("draft"), 5},
                               {CKA_VALUE, data, sizeof(data)}};
    CK_ATTRIBUTE relabel = {CKA_LABEL, const_cast<char*>(kSecretDataLabel), strlen(kSecretDataLabel)};
    CK_OBJECT_HANDLE keyHandle = 0, dataHandle = 0, rc2Handle = 0;
    rv = f->C_CreateObject(session, keyTmpl, sizeof(keyTmpl) / sizeof(keyTmpl[0]), &keyHandle);
    if (rv == CKR_OK)
        rv = f->C_CreateObject(session, rc2Tmpl, sizeof(rc2Tmpl) / sizeof(rc2Tmpl[0]), &rc2Handle);
    if (rv == CKR_OK)
        rv = f->C_CreateObject(session, dataTmpl, sizeof(dataTmpl) / sizeof(dataTmpl[0]), &dataHandle);
    if (rv == CKR_OK) rv = f->C_SetAttributeValue(session, dataHandle, &relabel, 1);
    if (rv == CKR_OK) rv = MakeData(slot, kPublicDataLabel);
    explicit_bzero(key, sizeof(key));
    explicit_bzero(data, sizeof(data));
    explicit_bzero(rc2Key, sizeof(rc2Key));
    std::string cipher = rv == CKR_OK ? EncryptZeros(session, keyHandle) : "";
    if (rv == CKR_OK && EncryptZeros(session, rc2Handle, true).empty()) cipher.clear();
    f->C_CloseSession(session);
    if (rv != CKR_OK) return "ERR create " + std::to_string(rv);
    return cipher.empty() ? "ERR encrypt" : "created " + cipher;
}

// The handles of the three objects, the key's encryption of a zero block, and whether the
// private data object's value is the seed's sentinel: "secrets KEY DATA PUBLIC CIPHER
// same|differs".
std::string Secrets(CK_SLOT_ID slot, unsigned long seed) {
    CK_SESSION_HANDLE session = 0;
    if (Open(slot, "", &session) != CKR_OK) return "ERR open";
    CK_OBJECT_HANDLE key = FindByLabel(session, CKO_SECRET_KEY, kSecretKeyLabel);
    CK_OBJECT_HANDLE data = FindByLabel(session, CKO_DATA, kSecretDataLabel);
    CK_OBJECT_HANDLE pub = FindByLabel(session, CKO_DATA, kPublicDataLabel);
    uint8_t value[sentinel::kLength] = {};
    CK_ATTRIBUTE get = {CKA_VALUE, value, sizeof(value)};
    bool same = data != 0 && f->C_GetAttributeValue(session, data, &get, 1) == CKR_OK &&
                sentinel::Equal(seed, sentinel::kData, value, get.ulValueLen);
    explicit_bzero(value, sizeof(value));
    std::string cipher = key != 0 ? EncryptZeros(session, key) : "";
    f->C_CloseSession(session);
    return "secrets " + std::to_string(key) + " " + std::to_string(data) + " " + std::to_string(pub) + " " +
           (cipher.empty() ? "-" : cipher) + (same ? " same" : " differs");
}

// Every System V segment of this IPC namespace, read in full: how many there are, how many hold
// the marker (which shows the slot table was among them) and how many hold the text.
std::string Scan(const std::string& text, const std::string& marker) {
    shm_info info{};
    int last = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
    int segments = 0, marked = 0, hits = 0;
    for (int i = 0; i <= last; ++i) {
        shmid_ds ds{};
        int id = shmctl(i, SHM_STAT, &ds);
        if (id < 0) continue;
        void* at = shmat(id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) return "ERR attach";
        ++segments;
        if (memmem(at, ds.shm_segsz, marker.data(), marker.size()) != nullptr) ++marked;
        if (memmem(at, ds.shm_segsz, text.data(), text.size()) != nullptr) ++hits;
        shmdt(at);
    }
    return "scan " + std::to_string(segments) + " marked " + std::to_string(marked) + " hits " +
           std::to_string(hits);
}

// Removes every semaphore set and segment this process can see; the number removed.
std::string RemoveAllIpc() {
    int removed = 0;
    seminfo semInfo{};
    const int lastSet = semctl(0, 0, SEM_INFO, &semInfo);
    for (int i = 0; i <= lastSet; ++i) {
        semid_ds ds{};
        const int id = semctl(i, 0, SEM_STAT, &ds);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) ++removed;
    }
    shm_info info{};
    const int lastSegment = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
    for (int i = 0; i <= lastSegment; ++i) {
        shmid_ds ds{};
        const int id = shmctl(i, SHM_STAT, &ds);
        if (id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0) ++removed;
    }
    return "ipcrm " + std::to_string(removed);
}

// A search of every object in a session kept open.
CK_RV FindIn(CK_SESSION_HANDLE session) {
    CK_RV rv = f->C_FindObjectsInit(session, nullptr, 0);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    rv = f->C_FindObjects(session, found, 8, &n);
    f->C_FindObjectsFinal(session);
    return rv;
}

// A token key pair in the login session: its private handle and the token's key id.
std::string GenerateKey(const std::string& label) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    CK_RV rv = hmtest::RsaKeyPairRequest(label, 1024).Generate(f, g_loginSession, &pub, &prv);
    if (rv != CKR_OK) return "ERR genkey " + std::to_string(rv);
    CK_BYTE index = 0xFF;
    CK_ATTRIBUTE get = {CKA_KEY_INDEX, &index, 1};
    rv = f->C_GetAttributeValue(g_loginSession, prv, &get, 1);
    if (rv != CKR_OK || index >= 8) return "ERR index " + std::to_string(rv);
    return "key " + std::to_string(prv) + " 0" + std::to_string(2 + index);
}

CK_RV SignIn(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) return rv;
    CK_BYTE data[20] = {1, 2, 3};
    CK_BYTE signature[512];
    CK_ULONG length = sizeof(signature);
    return f->C_Sign(session, data, sizeof(data), signature, &length);
}

std::string OpenAndSign(CK_SLOT_ID slot, const std::string& pin, const std::string& label) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = Open(slot, pin, &session);
    if (rv != CKR_OK) return "opensign " + std::to_string(rv);
    const CK_OBJECT_HANDLE key = FindByLabel(session, CKO_PRIVATE_KEY, label.c_str());
    if (key != 0) rv = SignIn(session, key);
    f->C_CloseSession(session);
    return key != 0 ? "opensign " + std::to_string(rv) : "opensign nokey";
}

// ---- SM2 keys: the scalar of an imported key reaches this process only as hex text, which is
// turned into bytes for the call and wiped at once after it.

std::string Hex(const CK_BYTE* bytes, size_t length) {
    std::string hex;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

// The bytes of the hex text into out (room bytes at most): how many, or 0 for bad text.
size_t FromHex(const std::string& hex, CK_BYTE* out, size_t room) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > room) return 0;
    for (size_t i = 0; i < hex.size() / 2; ++i) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return 0;
        out[i] = static_cast<CK_BYTE>(value);
    }
    return hex.size() / 2;
}

std::string ImportSm2(const std::string& scalarHex, const std::string& pointHex) {
    CK_BYTE scalar[32], point[65];
    if (FromHex(scalarHex, scalar, sizeof scalar) != 32 || FromHex(pointHex, point, sizeof point) != 65) {
        explicit_bzero(scalar, sizeof scalar);
        return "ERR hex";
    }
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE sm2 = CKK_SM2;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "imported sm2";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &sm2, sizeof sm2},
                           {CKA_TOKEN, &yes, 1},                {CKA_PRIVATE, &yes, 1},
                           {CKA_SIGN, &yes, 1},                 {CKA_LABEL, label, sizeof label - 1},
                           {CKA_MODULUS, point, sizeof point},  {CKA_PRIVATE_EXPONENT, scalar, sizeof scalar}};
    CK_OBJECT_HANDLE key = 0;
    const CK_RV rv = f->C_CreateObject(g_loginSession, tmpl, sizeof tmpl / sizeof tmpl[0], &key);
    explicit_bzero(scalar, sizeof scalar);
    return "sm2import " + std::to_string(rv) + " " + std::to_string(key);
}

std::string GenerateSm2() {
    CK_MECHANISM gen = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    char label[] = "sm2 unwrapping";
    CK_ATTRIBUTE pubTmpl[] = {{CKA_TOKEN, &yes, 1}, {CKA_ENCRYPT, &yes, 1}, {CKA_LABEL, label, sizeof label - 1}};
    CK_ATTRIBUTE prvTmpl[] = {{CKA_TOKEN, &yes, 1},   {CKA_PRIVATE, &yes, 1}, {CKA_DECRYPT, &yes, 1},
                              {CKA_UNWRAP, &yes, 1},  {CKA_SIGN, &yes, 1},    {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    CK_RV rv = f->C_GenerateKeyPair(g_loginSession, &gen, pubTmpl, 3, prvTmpl, 6, &pub, &prv);
    CK_BYTE point[65] = {};
    CK_ATTRIBUTE get = {CKA_MODULUS, point, sizeof point};
    if (rv == CKR_OK) rv = f->C_GetAttributeValue(g_loginSession, pub, &get, 1);
    if (rv == CKR_OK && get.ulValueLen != sizeof point) rv = CKR_GENERAL_ERROR;
    return "sm2gen " + std::to_string(rv) + " " + std::to_string(prv) + " " + Hex(point, sizeof point);
}

std::string UnwrapSm2(CK_OBJECT_HANDLE unwrapping, const std::string& envelopeHex) {
    CK_BYTE envelope[256];
    const size_t length = FromHex(envelopeHex, envelope, sizeof envelope);
    if (length == 0) return "ERR hex";
    CK_MECHANISM mechanism = {CKM_SM2_CRYPT, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE sm2 = CKK_SM2;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "unwrapped sm2";
    char id[] = "memory exchange";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},  {CKA_KEY_TYPE, &sm2, sizeof sm2},
                           {CKA_TOKEN, &yes, 1},           {CKA_PRIVATE, &yes, 1},
                           {CKA_SIGN, &yes, 1},            {CKA_DECRYPT, &yes, 1},
                           {CKA_LABEL, label, sizeof label - 1}, {CKA_ID, id, sizeof id - 1}};
    CK_OBJECT_HANDLE key = 0;
    const CK_RV rv = f->C_UnwrapKey(g_loginSession, &mechanism, unwrapping, envelope, length, tmpl,
                                    sizeof tmpl / sizeof tmpl[0], &key);
    return "sm2unwrap " + std::to_string(rv) + " " + std::to_string(key);
}

std::string SignSm2(CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    CK_BYTE message[] = {'m', 'e', 'm', 'o', 'r', 'y'};
    CK_BYTE rs[128];
    CK_ULONG length = sizeof rs;
    CK_RV rv = f->C_SignInit(g_loginSession, &mechanism, key);
    if (rv == CKR_OK) rv = f->C_Sign(g_loginSession, message, sizeof message, rs, &length);
    return "sm2sign " + std::to_string(rv) + " " + (rv == CKR_OK ? Hex(rs, length) : "-");
}

std::string Run(const std::string& line) {
    std::istringstream words(line);
    std::string command, arg;
    CK_SLOT_ID slot = 0;
    words >> command;
    if (command == "list") return List();
    if (command == "drain") {
        // Events already queued (the first arrivals), so that the next wait blocks.
        CK_SLOT_ID s = 0;
        int n = 0;
        while (n < 64 && f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) ++n;
        return "drained";
    }
    if (command == "wait" || command == "startex" || command == "waitex") {
        CK_SLOT_ID s = 0;
        CK_ULONG code = 0, param = 0;
        if (command == "wait") {
            CK_RV rv = f->C_WaitForSlotEvent(0, &s, nullptr);
            return "event " + std::to_string(rv) + " " + std::to_string(s);
        }
        // The extended list collects from the first extended wait on.
        CK_RV rv = aux->E_WaitForSlotEventEx(command == "startex" ? CKF_DONT_BLOCK : 0, &s, &code, &param,
                                             nullptr);
        if (command == "startex") return "ok";
        return "eventex " + std::to_string(rv) + " " + std::to_string(s) + " " + std::to_string(code);
    }
    if (command == "scan") {
        std::string text, marker;
        words >> text >> marker;
        return Scan(text, marker);
    }
    if (command == "ipcrm") return RemoveAllIpc();
    if (command == "findin") {
        words >> arg;
        return "findin " + std::to_string(FindIn(std::strtoul(arg.c_str(), nullptr, 10)));
    }
    if (command == "swcalls") return SoftwareCalls(true);
    if (command == "swcrypto") return SoftwareCalls(false);
    if (command == "closelogin") return "closelogin " + std::to_string(f->C_CloseSession(g_loginSession));
    if (command == "finalize") return "finalize " + std::to_string(f->C_Finalize(nullptr));
    if (command == "init") return "init " + std::to_string(f->C_Initialize(nullptr));
    if (command == "signinit") {
        words >> arg;
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        return "signinit " + std::to_string(f->C_SignInit(g_loginSession, &mechanism,
                                                           std::strtoul(arg.c_str(), nullptr, 10)));
    }
    if (command == "signdata") {
        CK_BYTE data[20] = {1, 2, 3};
        CK_BYTE signature[512];
        CK_ULONG length = sizeof(signature);
        return "signdata " + std::to_string(f->C_Sign(g_loginSession, data, sizeof(data), signature, &length));
    }
    if (command == "sm2import" || command == "sm2unwrap") {
        std::string second;
        words >> arg >> second;
        return command == "sm2import" ? ImportSm2(arg, second)
                                      : UnwrapSm2(std::strtoul(arg.c_str(), nullptr, 10), second);
    }
    if (command == "sm2gen") return GenerateSm2();
    if (command == "sm2sign") {
        words >> arg;
        return SignSm2(std::strtoul(arg.c_str(), nullptr, 10));
    }
    if (command == "genkey" || command == "sign" || command == "destroy") {
        words >> arg;
        if (command == "genkey") return GenerateKey(arg);
        const CK_OBJECT_HANDLE handle = std::strtoul(arg.c_str(), nullptr, 10);
        return command + " " +
               std::to_string(command == "sign" ? SignIn(g_loginSession, handle)
                                                : f->C_DestroyObject(g_loginSession, handle));
    }
    words >> slot >> arg;
    if (command == "mksecrets") return MakeSecrets(slot, std::strtoul(arg.c_str(), nullptr, 10));
    if (command == "secrets") return Secrets(slot, std::strtoul(arg.c_str(), nullptr, 10));
    if (command == "login") return "login " + std::to_string(Open(slot, arg, &g_loginSession));
    if (command == "opensign") {
        std::string label;
        words >> label;
        return OpenAndSign(slot, arg, label);
    }
    if (command == "open") {
        CK_SESSION_HANDLE session = 0;
        const CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        return rv == CKR_OK ? "session " + std::to_string(session) : "ERR open " + std::to_string(rv);
    }
    if (command == "logout") {
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = Open(slot, "", &session);
        if (rv == CKR_OK) rv = f->C_Logout(session);
        f->C_CloseSession(session);
        return "logout " + std::to_string(rv);
    }
    if (command == "lockslot") return "lockslot " + std::to_string(aux->E_LockSlot(slot));
    if (command == "unlockslot") return "unlockslot " + std::to_string(aux->E_UnlockSlot(slot));
    if (command == "swkeys") return MakeSoftwareKeys(slot);
    if (command == "mkdata") return "created " + std::to_string(MakeData(slot, arg));
    if (command == "mkpriv") return "created " + std::to_string(MakeData(slot, arg, true));
    if (command == "finddata") return FindData(slot, arg);
    if (command == "countdata") {
        long until = 0;
        words >> until;
        return CountData(slot, std::atol(arg.c_str()), until);
    }
    return "ERR command";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const CK_RV loaded = argc == 2 ? Load(argv[1]) : CKR_ARGUMENTS_BAD;
    if (loaded != CKR_OK) {
        std::printf("ERR load %lu\n", static_cast<unsigned long>(loaded));
        return 1;
    }
    std::printf("ready\n");
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") std::printf("%s\n", Run(line).c_str());
    f->C_Finalize(nullptr);
    return 0;
}
