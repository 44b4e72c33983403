// One client process of the module's store tests: loads libHollowmere.so as an application
// does and runs one command a line from stdin, answering one line on stdout. Data objects are
// found by their label; a value is written from a seed and listed as its length and digest.
//   pid                        -> "<pid>"
//   open | close               -> "<rv>"   (one read-write session on the first token slot)
//   login | logout             -> "<rv>"
//   list [secret]              -> "<rv> <label>=<length>.<digest> ..."   (data objects, or secret
//                                          keys, by label)
//   create LABEL SIZE PRIV SEED -> "<rv>"  (a token data object, private when PRIV is 1)
//   createh LABEL SIZE PRIV SEED -> "<rv> <hex handle>"   (the same, with the handle it returned)
//   set LABEL SIZE SEED        -> "<rv>"   (C_SetAttributeValue of its CKA_VALUE)
//   destroy LABEL              -> "<rv>"
//   createcert LABEL           -> "<rv>"   (a token X.509 certificate, public)
//   destroycert LABEL          -> "<rv>"   (the one certificate of the label)
//   createindex POS LEN        -> "<rv>"   (the certificate index table "3AEBAB25", public, one
//                                          entry in use naming the value at POS, LEN bytes long)
//   searchinit | searchrest    -> "<rv>" | as list   (a search of the data objects begun in a
//                                          second session and read out later)
//   datahandle LABEL           -> "<rv> <handle>"   (of the one data object of the label)
//   genkey LABEL               -> "<rv>"   (an on-token RSA pair, both halves labelled)
//   genaes LABEL               -> "<rv> <hex handle>"   (C_GenerateKey: a token AES key, private)
//   genwrap                    -> "<rv>"   (an on-token RSA pair "wrap" that wraps and unwraps)
//   unwrapaes LABEL SEED       -> "<rv> <hex handle>"   (C_UnwrapKey under "wrap": a token AES
//                                          key of a 16-byte value from the seed)
//   createaes LABEL SEED       -> "<rv> <hex handle>"   (C_CreateObject: a token AES key of a
//                                          16-byte value from the seed)
//   usekey LABEL               -> "<rv>"   (signs with the private half, verifies with the other)
//   keys                       -> "<rv> <label>:<pub|prv> <name>:box ..."   (every key object
//                                          and key container, sorted)
//   destroykeys LABEL          -> "<rv>"   (each key labelled so)
//   relabel LABEL NEW          -> "<rv>"   (C_SetAttributeValue of CKA_LABEL, each object so labelled)
//   handle LABEL data|prv|pub  -> "<rv> <hex handle>"   (the one object of the class and label)
// Through a handle kept from before, without a search:
//   labelh H                   -> "<rv> <label>"
//   seth H SIZE SEED           -> "<rv>"   (C_SetAttributeValue of its CKA_VALUE)
//   privh H                    -> "<rv>"   (C_SetAttributeValue of CKA_PRIVATE true)
//   signh H                    -> "<rv>"   (C_SignInit and C_Sign)
//   destroyh H                 -> "<rv>"
//   reopen                     -> "<rv>"   (after a device loss: close, wait for the token, open,
//                                          log in again when logged in before)
//   untoken                    -> "<rv>"   (waits until no slot has a token: the pull was seen)
//   inittime                   -> "<ms>"   (how long this process's C_Initialize took)
//   slotlist                   -> "<rv> <count> <ms>"   (C_GetSlotList of the slots with a token)
//   slotinfo                   -> "<rv> <ms>"   (C_GetSlotInfo of the first slot with a token)
//   timed LINE                 -> "<LINE's answer> <ms>"   (how long its calls took)
//   sessions N                 -> "<rv>"   (N more read-write sessions, one for each part of par)
//   par PART ; PART ...        -> "<answer> <ms> ; ..."   (each part on a thread of its own, with
//                                          a session of its own from sessions, all let go at one
//                                          moment; a part "after MS LINE" starts MS later; each
//                                          time from the part's own start)
//   repeat N LINE              -> "<answer>,<answer>..."   (LINE N times, one after the other)
//   holdslot MS                -> "<rv>"   (E_LockSlot of the first token slot, held MS ms, then
//                                          E_UnlockSlot)
//   -                          -> "-"      (nothing: a part of par that leaves its session be)
//   gensm2 LABEL               -> "<rv>"   (an on-token SM2 pair, both halves labelled)
//   sm2import LABEL pub|prv    -> "<rv>"   (an SM2 pair made here, imported by value: pub
//                                          makes the key and creates its public half, prv
//                                          the private half, whose key goes to a key slot)
//   opinit KIND LABEL          -> "<rv>"   (starts an operation with the keys of the label:
//                                          sign, signfinal (with one update), verify (of a
//                                          signature made first), decrypt (of a value sealed
//                                          under the public half first), decryptfinal (SSF33, a
//                                          session key of the token's cipher, two blocks given to
//                                          an update: the final deciphers the last one),
//                                          encrypt (SM2: the label's SM2 pair), digest (SHA-256))
//   opcall KIND                -> "<rv>"   (the operation's single-part or final call, as clients
//                                          call it: the length first where the call tells one,
//                                          then the call itself; the first answer not CKR_OK)
//   quit
// Started as "<client> <module> threads N": N threads each initialise the module (OS locking),
// find the first slot with a token and open and close a session on it, and the process prints
// "<rv of the open> ..." one per thread, then ends.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/CertFactory.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/StoreValue.h"
#include "tests/common/UserSession.h"

namespace {

CK_FUNCTION_LIST* f = nullptr;
_AUX_FUNC_LIST* aux = nullptr;
// Each part of par runs on a thread of its own with a session of its own.
thread_local CK_SESSION_HANDLE session = 0;
std::vector<CK_SESSION_HANDLE> partSessions;
// What each session's started operation works on (a sealed value, a signature to verify), for
// its later call on whichever thread it comes.
std::mutex operandsLock;
std::map<CK_SESSION_HANDLE, std::vector<CK_BYTE>> sealedBy, signedBy;
std::vector<CK_BYTE>& Operand(std::map<CK_SESSION_HANDLE, std::vector<CK_BYTE>>& by) {
    std::lock_guard<std::mutex> guard(operandsLock);
    return by[session];
}
CK_SESSION_HANDLE searchSession = 0;
bool loggedIn = false;
long initMs = -1;

long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

std::string Hex(CK_RV rv) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}

// Every object matching the template, up to 64.
CK_RV FindAll(CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>* out) {
    CK_RV rv = f->C_FindObjectsInit(session, tmpl, count);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    rv = f->C_FindObjects(session, found, 64, &n);
    const CK_RV end = f->C_FindObjectsFinal(session);
    if (rv == CKR_OK) rv = end;
    if (rv == CKR_OK) out->assign(found, found + n);
    return rv;
}

CK_RV Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* out) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, h, &a, 1);
    if (rv != CKR_OK) return rv;
    out->resize(a.ulValueLen);
    a.pValue = out->data();
    rv = f->C_GetAttributeValue(session, h, &a, 1);
    if (rv == CKR_OK) out->resize(a.ulValueLen);
    return rv;
}

CK_RV FindData(const std::string& label, std::vector<CK_OBJECT_HANDLE>* out) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    return FindAll(t, 2, out);
}

// The objects found as a listing answers: "<rv> <label>=<length>.<digest> ..." by label.
std::string Listing(CK_RV rv, const std::vector<CK_OBJECT_HANDLE>& found) {
    std::vector<std::string> items;
    for (CK_OBJECT_HANDLE h : found) {
        std::vector<CK_BYTE> label, value;
        if (rv == CKR_OK) rv = Attribute(h, CKA_LABEL, &label);
        if (rv == CKR_OK) rv = Attribute(h, CKA_VALUE, &value);
        items.push_back(std::string(label.begin(), label.end()) + "=" + storetest::Describe(value));
    }
    std::sort(items.begin(), items.end());
    std::string out = Hex(rv);
    for (const std::string& item : items) out += " " + item;
    return out;
}

std::string List(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    std::vector<CK_OBJECT_HANDLE> found;
    const CK_RV rv = FindAll(t, 1, &found);
    return Listing(rv, found);
}

CK_RV Create(const std::string& label, size_t size, bool priv, unsigned seed, CK_OBJECT_HANDLE* h) {
    std::vector<CK_BYTE> value = storetest::SeededValue(size, seed);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, priv ? &yes : &no, 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    return f->C_CreateObject(session, t, 5, h);
}

// The one data object of the label (CKR_OBJECT_HANDLE_INVALID when there is none or more).
CK_RV OneData(const std::string& label, CK_OBJECT_HANDLE* h) {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindData(label, &found);
    if (rv == CKR_OK && found.size() != 1) rv = CKR_OBJECT_HANDLE_INVALID;
    if (rv == CKR_OK) *h = found[0];
    return rv;
}

CK_RV Set(const std::string& label, size_t size, unsigned seed) {
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = OneData(label, &h);
    if (rv != CKR_OK) return rv;
    std::vector<CK_BYTE> value = storetest::SeededValue(size, seed);
    CK_ATTRIBUTE a = {CKA_VALUE, value.data(), value.size()};
    return f->C_SetAttributeValue(session, h, &a, 1);
}

CK_RV CreateCert(const std::string& label) {
    const std::vector<uint8_t> der = testcerts::MakeCert(testcerts::CertSpec{});
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}};
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(session, t, 6, &h);
}

CK_RV DestroyCert(const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindAll(t, 2, &found);
    if (rv == CKR_OK && found.size() != 1) rv = CKR_OBJECT_HANDLE_INVALID;
    return rv == CKR_OK ? f->C_DestroyObject(session, found[0]) : rv;
}

// The index table: ten 80-byte entries, the first in use (first byte not zero) naming the
// certificate value's place in its area (+4) and its length (+6).
CK_RV CreateIndex(unsigned position, unsigned length) {
    std::vector<CK_BYTE> table(800, 0);
    std::fill(table.begin(), table.begin() + 80, 0x22);
    const uint16_t p = static_cast<uint16_t>(position), l = static_cast<uint16_t>(length);
    memcpy(&table[4], &p, 2);
    memcpy(&table[6], &l, 2);
    static const char kLabel[] = "3AEBAB25";  // with its zero
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, const_cast<char*>(kLabel), sizeof kLabel},
                        {CKA_VALUE, table.data(), table.size()}};
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(session, t, 5, &h);
}

CK_RV Destroy(const std::string& label) {
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = OneData(label, &h);
    return rv == CKR_OK ? f->C_DestroyObject(session, h) : rv;
}

CK_RV FindKey(const std::string& label, CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE* h) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindAll(t, 2, &found);
    if (rv == CKR_OK && found.size() != 1) rv = CKR_KEY_HANDLE_INVALID;
    if (rv == CKR_OK) *h = found[0];
    return rv;
}

CK_RV UseKey(const std::string& label) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    CK_RV rv = FindKey(label, CKO_PRIVATE_KEY, &prv);
    if (rv == CKR_OK) rv = FindKey(label, CKO_PUBLIC_KEY, &pub);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[32] = {7, 1, 2}, signature[512];
    CK_ULONG length = sizeof signature;
    rv = f->C_SignInit(session, &mechanism, prv);
    if (rv == CKR_OK) rv = f->C_Sign(session, data, sizeof data, signature, &length);
    if (rv == CKR_OK) rv = f->C_VerifyInit(session, &mechanism, pub);
    if (rv == CKR_OK) rv = f->C_Verify(session, data, sizeof data, signature, length);
    return rv;
}

std::string Keys() {
    std::vector<std::string> items;
    CK_RV rv = CKR_OK;
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CONTAINER}) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        std::vector<CK_OBJECT_HANDLE> found;
        if (rv == CKR_OK) rv = FindAll(t, 1, &found);
        for (CK_OBJECT_HANDLE h : found) {
            std::vector<CK_BYTE> name;
            if (rv == CKR_OK)
                rv = Attribute(h, cls == CKO_CONTAINER ? CKA_CONTAINER_NAME : CKA_LABEL, &name);
            items.push_back(std::string(name.begin(), std::find(name.begin(), name.end(), 0)) +
                            (cls == CKO_PUBLIC_KEY    ? ":pub"
                             : cls == CKO_PRIVATE_KEY ? ":prv"
                                                      : ":box"));
        }
    }
    std::sort(items.begin(), items.end());
    std::string out = Hex(rv);
    for (const std::string& item : items) out += " " + item;
    return out;
}

CK_RV DestroyKeys(const std::string& label) {
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindAll(t, 1, &found);
    for (CK_OBJECT_HANDLE h : found)
        if (rv == CKR_OK) rv = f->C_DestroyObject(session, h);
    return rv;
}

CK_RV Relabel(const std::string& label, const std::string& fresh) {
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindAll(t, 1, &found);
    if (rv == CKR_OK && found.empty()) rv = CKR_OBJECT_HANDLE_INVALID;
    CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char*>(fresh.data()), fresh.size()};
    for (CK_OBJECT_HANDLE h : found)
        if (rv == CKR_OK) rv = f->C_SetAttributeValue(session, h, &a, 1);
    return rv;
}

// The template of a token AES key, private and readable (not sensitive), as both sides make it.
std::vector<CK_ATTRIBUTE> AesTemplate(const std::string& label) {
    static CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    static CK_KEY_TYPE type = CKK_AES;
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    return {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, 1},                {CKA_PRIVATE, &yes, 1},
            {CKA_SENSITIVE, &no, 1},             {CKA_EXTRACTABLE, &yes, 1},
            {CKA_ENCRYPT, &yes, 1},              {CKA_DECRYPT, &yes, 1},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
}

CK_RV GenerateAes(const std::string& label, CK_OBJECT_HANDLE* h) {
    std::vector<CK_ATTRIBUTE> t = AesTemplate(label);
    CK_ULONG length = 16;
    t.push_back({CKA_VALUE_LEN, &length, sizeof length});
    CK_MECHANISM mechanism = {CKM_AES_KEY_GEN, nullptr, 0};
    return f->C_GenerateKey(session, &mechanism, t.data(), t.size(), h);
}

CK_RV CreateAes(const std::string& label, unsigned seed, CK_OBJECT_HANDLE* h) {
    std::vector<CK_ATTRIBUTE> t = AesTemplate(label);
    std::vector<CK_BYTE> value = storetest::SeededValue(16, seed);
    t.push_back({CKA_VALUE, value.data(), value.size()});
    return f->C_CreateObject(session, t.data(), t.size(), h);
}

CK_RV GenerateWrappingPair() {
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ULONG bits = 1024;
    char label[] = "wrap";
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},      {CKA_LABEL, label, 4},
                          {CKA_ENCRYPT, &yes, 1},    {CKA_WRAP, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1},   {CKA_PRIVATE, &yes, 1}, {CKA_DECRYPT, &yes, 1},
                          {CKA_UNWRAP, &yes, 1},  {CKA_LABEL, label, 4}};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE p = 0, q = 0;
    return f->C_GenerateKeyPair(session, &mechanism, pub, 6, prv, 5, &p, &q);
}

// The value sealed with PKCS#1 under the public half of "wrap" here, then unwrapped by its private
// half on the token into a new token key.
CK_RV UnwrapAes(const std::string& label, unsigned seed, CK_OBJECT_HANDLE* h) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    CK_RV rv = FindKey("wrap", CKO_PUBLIC_KEY, &pub);
    if (rv == CKR_OK) rv = FindKey("wrap", CKO_PRIVATE_KEY, &prv);
    if (rv != CKR_OK) return rv;
    std::vector<CK_BYTE> value = storetest::SeededValue(16, seed), wrapped(256);
    CK_ULONG length = wrapped.size();
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    rv = f->C_EncryptInit(session, &mechanism, pub);
    if (rv == CKR_OK)
        rv = f->C_Encrypt(session, value.data(), value.size(), wrapped.data(), &length);
    if (rv != CKR_OK) return rv;
    std::vector<CK_ATTRIBUTE> t = AesTemplate(label);
    return f->C_UnwrapKey(session, &mechanism, prv, wrapped.data(), length, t.data(), t.size(), h);
}


CK_RV GenerateSm2(const std::string& label) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_ENCRYPT, &yes, 1},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_SIGN, &yes, 1},
                          {CKA_DECRYPT, &yes, 1},
                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_MECHANISM mechanism = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE p = 0, q = 0;
    return f->C_GenerateKeyPair(session, &mechanism, pub, 4, prv, 5, &p, &q);
}

// The SM2 pairs made here for an import, by label: the point (04 x y) and the scalar.
std::map<std::string, std::pair<std::vector<CK_BYTE>, std::vector<CK_BYTE>>> sm2Made;

CK_RV ImportSm2(const std::string& label, const std::string& half) {
    auto& key = sm2Made[label];
    if (half == "pub") {
        EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        BIGNUM* d = nullptr;
        size_t length = 0;
        key.first.assign(65, 0);
        key.second.assign(32, 0);
        const bool ok = made != nullptr &&
                        EVP_PKEY_get_octet_string_param(made, OSSL_PKEY_PARAM_PUB_KEY,
                                                        key.first.data(), key.first.size(),
                                                        &length) > 0 &&
                        length == 65 &&
                        EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_PRIV_KEY, &d) > 0 &&
                        BN_bn2binpad(d, key.second.data(), 32) == 32;
        BN_clear_free(d);
        EVP_PKEY_free(made);
        if (!ok) return CKR_FUNCTION_FAILED;
    } else if (half != "prv" || key.first.empty()) {
        return CKR_ARGUMENTS_BAD;
    }
    const bool pub = half == "pub";
    CK_OBJECT_CLASS cls = pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_SM2;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_PRIVATE, pub ? &no : &yes, 1},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                   {pub ? CKA_VERIFY : CKA_SIGN, &yes, 1},
                                   {CKA_MODULUS, key.first.data(), key.first.size()}};
    if (!pub) t.push_back({CKA_PRIVATE_EXPONENT, key.second.data(), key.second.size()});
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(session, t.data(), t.size(), &h);
}

const CK_BYTE kMessage[32] = {7, 1, 2};

// The length query, then the call into a buffer of that length.
template <typename Call>
CK_RV LengthThenCall(Call call) {
    CK_ULONG length = 0;
    CK_RV rv = call(nullptr, &length);
    if (rv != CKR_OK) return rv;
    std::vector<CK_BYTE> out(length);
    return call(out.data(), &length);
}

CK_RV OperationInit(const std::string& kind, const std::string& label) {
    std::vector<CK_BYTE>& sealed = Operand(sealedBy);
    std::vector<CK_BYTE>& signature = Operand(signedBy);
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    const bool keyless = kind == "digest" || kind == "decryptfinal";
    CK_RV rv = keyless ? CKR_OK : FindKey(label, CKO_PUBLIC_KEY, &pub);
    if (rv == CKR_OK && !keyless && kind != "encrypt")
        rv = FindKey(label, CKO_PRIVATE_KEY, &prv);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM sha256Rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM pkcs1 = {CKM_RSA_PKCS, nullptr, 0};
    if (kind == "sign") return f->C_SignInit(session, &sha256Rsa, prv);
    if (kind == "signfinal") {
        rv = f->C_SignInit(session, &sha256Rsa, prv);
        return rv == CKR_OK ? f->C_SignUpdate(session, const_cast<CK_BYTE*>(kMessage), 32) : rv;
    }
    if (kind == "verify") {
        signature.resize(512);
        CK_ULONG length = signature.size();
        rv = f->C_SignInit(session, &sha256Rsa, prv);
        if (rv == CKR_OK)
            rv = f->C_Sign(session, const_cast<CK_BYTE*>(kMessage), 32, signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return rv == CKR_OK ? f->C_VerifyInit(session, &sha256Rsa, pub) : rv;
    }
    if (kind == "decrypt") {
        CK_BYTE value[16] = {9, 8, 7};
        sealed.resize(512);
        CK_ULONG length = sealed.size();
        rv = f->C_EncryptInit(session, &pkcs1, pub);
        if (rv == CKR_OK) rv = f->C_Encrypt(session, value, sizeof value, sealed.data(), &length);
        sealed.resize(rv == CKR_OK ? length : 0);
        return rv == CKR_OK ? f->C_DecryptInit(session, &pkcs1, prv) : rv;
    }
    if (kind == "decryptfinal") {
        // The token's own cipher, with a session key: the final block is deciphered on the token.
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_SSF33;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_BYTE value[16] = {3, 1, 4, 1, 5, 9, 2, 6};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},  {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},            {CKA_ENCRYPT, &yes, 1},
                            {CKA_DECRYPT, &yes, 1},         {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE key = 0;
        CK_BYTE iv[16] = {};
        CK_MECHANISM cbc = {CKM_SSF33_CBC_PAD, iv, sizeof iv};
        CK_BYTE plain[16] = {1, 2, 3}, out[64];
        sealed.resize(64);
        CK_ULONG length = sealed.size();
        rv = f->C_CreateObject(session, t, 6, &key);
        if (rv == CKR_OK) rv = f->C_EncryptInit(session, &cbc, key);
        if (rv == CKR_OK) rv = f->C_Encrypt(session, plain, sizeof plain, sealed.data(), &length);
        if (rv == CKR_OK) rv = f->C_DecryptInit(session, &cbc, key);
        length = sizeof out;
        return rv == CKR_OK ? f->C_DecryptUpdate(session, sealed.data(), 32, out, &length) : rv;
    }
    if (kind == "encrypt") {
        CK_MECHANISM sm2 = {CKM_SM2_CRYPT, nullptr, 0};
        return f->C_EncryptInit(session, &sm2, pub);
    }
    if (kind == "digest") {
        CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
        return f->C_DigestInit(session, &sha256);
    }
    return CKR_ARGUMENTS_BAD;
}

CK_RV OperationCall(const std::string& kind) {
    std::vector<CK_BYTE>& sealed = Operand(sealedBy);
    std::vector<CK_BYTE>& signature = Operand(signedBy);
    CK_BYTE* message = const_cast<CK_BYTE*>(kMessage);
    if (kind == "sign")
        return LengthThenCall(
            [&](CK_BYTE* out, CK_ULONG* n) { return f->C_Sign(session, message, 32, out, n); });
    if (kind == "signfinal")
        return LengthThenCall(
            [&](CK_BYTE* out, CK_ULONG* n) { return f->C_SignFinal(session, out, n); });
    if (kind == "verify")
        return f->C_Verify(session, message, 32, signature.data(), signature.size());
    if (kind == "decrypt")
        return LengthThenCall([&](CK_BYTE* out, CK_ULONG* n) {
            return f->C_Decrypt(session, sealed.data(), sealed.size(), out, n);
        });
    if (kind == "decryptfinal")
        return LengthThenCall(
            [&](CK_BYTE* out, CK_ULONG* n) { return f->C_DecryptFinal(session, out, n); });
    if (kind == "encrypt")
        return LengthThenCall(
            [&](CK_BYTE* out, CK_ULONG* n) { return f->C_Encrypt(session, message, 32, out, n); });
    if (kind == "digest")
        return LengthThenCall(
            [&](CK_BYTE* out, CK_ULONG* n) { return f->C_Digest(session, message, 32, out, n); });
    return CKR_ARGUMENTS_BAD;
}


CK_RV Sign() { return OperationCall("sign"); }


CK_RV Decrypt() { return OperationCall("decrypt"); }

std::string Run(const std::string& line);

// The parts of a par line, each on a thread of its own with a session of its own, let go at
// one moment: "<answer> <ms> ; ...".
std::string Parallel(const std::string& rest) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(rest);
    while (std::getline(in, part, ';')) {
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        if (!part.empty()) parts.push_back(part);
    }
    if (parts.size() > partSessions.size()) return "unknown";
    std::vector<std::string> answers(parts.size());
    std::vector<std::thread> threads;
    const auto go = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (size_t i = 0; i < parts.size(); ++i)
        threads.emplace_back([&, i] {
            session = partSessions[i];
            std::string line = parts[i];
            long after = 0;
            if (line.rfind("after ", 0) == 0) {
                std::istringstream words(line.substr(6));
                words >> after;
                std::getline(words, line);
                line.erase(0, line.find_first_not_of(' '));
            }
            std::this_thread::sleep_until(go + std::chrono::milliseconds(after));
            answers[i] = line == "-" ? line : Run("timed " + line);
        });
    for (std::thread& t : threads) t.join();
    std::string out;
    for (const std::string& answer : answers) out += (out.empty() ? "" : " ; ") + answer;
    return out;
}

// "<rv> <hex handle>"
std::string WithHandle(CK_RV rv, CK_OBJECT_HANDLE h) {
    std::ostringstream out;
    out << Hex(rv) << " " << std::hex << h;
    return out.str();
}

std::string Handle(const std::string& label, const std::string& kind) {
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = kind == "data" ? OneData(label, &h)
                                    : FindKey(label, kind == "prv" ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, &h);
    return WithHandle(rv, h);
}

std::string LabelOf(CK_OBJECT_HANDLE h) {
    std::vector<CK_BYTE> label;
    const CK_RV rv = Attribute(h, CKA_LABEL, &label);
    return Hex(rv) + " " + std::string(label.begin(), label.end());
}

CK_RV SignWith(CK_OBJECT_HANDLE h) {
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[32] = {7, 1, 2}, signature[512];
    CK_ULONG length = sizeof signature;
    CK_RV rv = f->C_SignInit(session, &mechanism, h);
    if (rv == CKR_OK) rv = f->C_Sign(session, data, sizeof data, signature, &length);
    return rv;
}

// Up to 30 s for the module to hear that the token was pulled.
CK_RV WaitForNoToken() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    CK_SLOT_ID slot = 0;
    while (hmtest::FirstTokenSlot(f, &slot) == CKR_OK) {
        if (std::chrono::steady_clock::now() > end) return CKR_FUNCTION_FAILED;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return CKR_OK;
}

std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, label;
    in >> cmd >> label;
    std::istringstream rest(line);
    std::string skip;
    rest >> skip >> skip;
    size_t size = 0;
    unsigned seed = 0, priv = 0;
    if (cmd == "pid") return std::to_string(getpid());
    if (cmd == "timed" && line.find(' ') != std::string::npos) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = Run(line.substr(line.find(' ') + 1));
        return answer + " " + std::to_string(MsSince(start));
    }
    if (cmd == "-") return "-";
    if (cmd == "holdslot") {
        CK_SLOT_ID slot = 0;
        CK_RV rv = hmtest::FirstTokenSlot(f, &slot);
        if (rv == CKR_OK) rv = aux != nullptr ? aux->E_LockSlot(slot) : CKR_FUNCTION_NOT_SUPPORTED;
        if (rv != CKR_OK) return Hex(rv);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(label.c_str())));
        return Hex(aux->E_UnlockSlot(slot));
    }
    if (cmd == "par") return Parallel(line.substr(line.find(' ') + 1));
    if (cmd == "sessions") {
        CK_SLOT_ID slot = 0;
        CK_RV rv = hmtest::FirstTokenSlot(f, &slot);
        for (long n = std::atol(label.c_str()); rv == CKR_OK && n > 0; --n) {
            CK_SESSION_HANDLE more = 0;
            rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &more);
            if (rv == CKR_OK) partSessions.push_back(more);
        }
        return Hex(rv);
    }
    if (cmd == "signinit") return Hex(OperationInit("sign", label));
    if (cmd == "sign") return Hex(Sign());
    if (cmd == "decinit") return Hex(OperationInit("decrypt", label));
    if (cmd == "decrypt") return Hex(Decrypt());
    if (cmd == "gensm2") return Hex(GenerateSm2(label));
    if (cmd == "sm2import") {
        std::string half;
        rest >> half;
        return Hex(ImportSm2(label, half));
    }
    if (cmd == "opinit") {
        std::string key;
        rest >> key;
        return Hex(OperationInit(label, key));
    }
    if (cmd == "opcall") return Hex(OperationCall(label));
    if (cmd == "repeat") {
        const std::string again = line.substr(line.find(' ', line.find(label)) + 1);
        std::string out;
        for (long n = std::atol(label.c_str()); n > 0; --n)
            out += (out.empty() ? "" : ",") + Run(again);
        return out;
    }
    if (cmd == "open") {
        CK_SLOT_ID slot = 0;
        CK_RV rv = hmtest::FirstTokenSlot(f, &slot);
        if (rv == CKR_OK)
            rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session);
        return Hex(rv);
    }
    if (cmd == "close") return Hex(f->C_CloseSession(session));
    // A search of the data objects held open in a second session across other commands.
    if (cmd == "searchinit") {
        CK_SLOT_ID slot = 0;
        CK_RV rv = hmtest::FirstTokenSlot(f, &slot);
        if (rv == CKR_OK && searchSession == 0)
            rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &searchSession);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        if (rv == CKR_OK) rv = f->C_FindObjectsInit(searchSession, t, 1);
        return Hex(rv);
    }
    if (cmd == "searchrest") {
        std::vector<CK_OBJECT_HANDLE> found;
        CK_OBJECT_HANDLE batch[64];
        CK_ULONG n = 0;
        CK_RV rv = CKR_OK;
        while ((rv = f->C_FindObjects(searchSession, batch, 64, &n)) == CKR_OK && n > 0)
            found.insert(found.end(), batch, batch + n);
        f->C_FindObjectsFinal(searchSession);
        return Listing(rv, found);
    }
    if (cmd == "login") {
        const CK_RV rv = hmtest::LoginUser(f, session, hmtest::TestUserPin());
        loggedIn = loggedIn || rv == CKR_OK;
        return Hex(rv);
    }
    if (cmd == "logout") {
        loggedIn = false;
        return Hex(f->C_Logout(session));
    }
    if (cmd == "reopen") {
        f->C_CloseSession(session);
        CK_SLOT_ID slot = 0;
        CK_RV rv = hmtest::WaitForTokenSlot(f, &slot) ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
        if (rv == CKR_OK)
            rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session);
        if (rv == CKR_OK && loggedIn) {
            rv = hmtest::LoginUser(f, session, hmtest::TestUserPin());
            if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
        }
        return Hex(rv);
    }
    if (cmd == "untoken") return Hex(WaitForNoToken());
    if (cmd == "inittime") return std::to_string(initMs);
    if (cmd == "slotlist") {
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = f->C_GetSlotList(CK_TRUE, ids, &count);
        return Hex(rv) + " " + std::to_string(count) + " " + std::to_string(MsSince(start));
    }
    if (cmd == "slotinfo") {
        CK_SLOT_ID slot = 0;
        CK_SLOT_INFO info{};
        const auto start = std::chrono::steady_clock::now();
        CK_RV rv = hmtest::FirstTokenSlot(f, &slot);
        if (rv == CKR_OK) rv = f->C_GetSlotInfo(slot, &info);
        return Hex(rv) + " " + std::to_string(MsSince(start));
    }
    if (cmd == "list") return List(label == "secret" ? CKO_SECRET_KEY : CKO_DATA);
    if (cmd == "create" || cmd == "createh") {
        rest >> size >> priv >> seed;
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = Create(label, size, priv != 0, seed, &h);
        return cmd == "create" ? Hex(rv) : WithHandle(rv, h);
    }
    if (cmd == "set") {
        rest >> size >> seed;
        return Hex(Set(label, size, seed));
    }
    if (cmd == "destroy") return Hex(Destroy(label));
    if (cmd == "createcert") return Hex(CreateCert(label));
    if (cmd == "destroycert") return Hex(DestroyCert(label));
    if (cmd == "createindex") {
        unsigned length = 0;
        rest >> length;
        return Hex(CreateIndex(static_cast<unsigned>(std::strtoul(label.c_str(), nullptr, 10)), length));
    }
    if (cmd == "datahandle") {
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = OneData(label, &h);
        return Hex(rv) + " " + std::to_string(h);
    }
    if (cmd == "genkey") {
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        return Hex(hmtest::RsaKeyPairRequest(label, 1024).Generate(f, session, &pub, &prv));
    }
    if (cmd == "genaes" || cmd == "unwrapaes" || cmd == "createaes") {
        rest >> seed;
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = cmd == "genaes"      ? GenerateAes(label, &h)
                         : cmd == "createaes" ? CreateAes(label, seed, &h)
                                              : UnwrapAes(label, seed, &h);
        return WithHandle(rv, h);
    }
    if (cmd == "genwrap") return Hex(GenerateWrappingPair());
    if (cmd == "usekey") return Hex(UseKey(label));
    if (cmd == "keys") return Keys();
    if (cmd == "destroykeys") return Hex(DestroyKeys(label));
    if (cmd == "relabel") {
        std::string fresh;
        rest >> fresh;
        return Hex(Relabel(label, fresh));
    }
    if (cmd == "handle") {
        std::string kind;
        rest >> kind;
        return Handle(label, kind);
    }
    const CK_OBJECT_HANDLE h = std::strtoul(label.c_str(), nullptr, 16);
    if (cmd == "labelh") return LabelOf(h);
    if (cmd == "seth") {
        rest >> size >> seed;
        std::vector<CK_BYTE> value = storetest::SeededValue(size, seed);
        CK_ATTRIBUTE a = {CKA_VALUE, value.data(), value.size()};
        return Hex(f->C_SetAttributeValue(session, h, &a, 1));
    }
    if (cmd == "signh") return Hex(SignWith(h));
    if (cmd == "privh") {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE a = {CKA_PRIVATE, &yes, 1};
        return Hex(f->C_SetAttributeValue(session, h, &a, 1));
    }
    if (cmd == "destroyh") return Hex(f->C_DestroyObject(session, h));
    return "unknown";
}

}  // namespace

// Each thread starts as a program of its own would: initialise, find the token, open a session.
int StartThreads(int count) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    std::mutex mutex;
    std::vector<CK_RV> opened;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            CK_RV rv = f->C_Initialize(&args);
            if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) rv = CKR_OK;
            CK_SLOT_ID slot = 0;
            CK_SESSION_HANDLE own = 0;
            if (rv == CKR_OK) rv = hmtest::FirstTokenSlot(f, &slot);
            if (rv == CKR_OK)
                rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &own);
            if (rv == CKR_OK) f->C_CloseSession(own);
            std::lock_guard<std::mutex> lock(mutex);
            opened.push_back(rv);
        });
    for (std::thread& t : threads) t.join();
    std::string out;
    for (const CK_RV rv : opened) out += (out.empty() ? "" : " ") + Hex(rv);
    std::cout << out << std::endl;
    f->C_Finalize(nullptr);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "threads")) return 2;
    f = hmtest::ModuleFunctions(argv[1]);
    aux = hmtest::ModuleAuxFunctions(argv[1]);
    if (f != nullptr && argc == 4) return StartThreads(std::atoi(argv[3]));
    const auto start = std::chrono::steady_clock::now();
    const CK_RV initialized = f != nullptr ? f->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
    initMs = MsSince(start);
    if (initialized != CKR_OK) {
        std::cout << "ERR load" << std::endl;
        return 1;
    }
    CK_SLOT_ID slot = 0;
    if (!hmtest::WaitForTokenSlot(f, &slot)) {
        std::cout << "ERR no token" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") std::cout << Run(line) << std::endl;
    f->C_Finalize(nullptr);
    return 0;
}
