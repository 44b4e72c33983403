// The model test's client processes (ModelTest.cpp starts them, on either side):
//
//   setup   the two unwrapping pairs every worker shares (an RSA and an SM2 pair), kept for the
//           whole run, and the two certificate index objects
//   worker  several threads, each making random token writes of every kind on objects of its
//           own, reading them back through the handles it was given, using its keys, listing
//           the public data objects, logging out, and (the first thread) finalizing and
//           initializing the module; each call goes into the thread's ledger (ModelLedger.h).
//           A new certificate gets an entry in both index objects, so its destroy rewrites
//           them. Across a logout and login a thread keeps its handles half of the times, and
//           reads each first: it names its object or nothing. With "adopt" the worker replaces
//           one the driver killed: each thread takes up the objects its predecessor's ledger may
//           have left and finds them again by label
//   probe   once the workers ended: every object it lists, and a signature by each private key
//
// Each object carries a label of its own, "<id>.<turn>" (the id names the side, the process,
// the thread and a count; the turn changes with each relabelling), so a read tells whose object
// a handle names. What the lines mean is checked in ModelCheck.cpp.
#include "tests/p11clients/ModelClient.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11_vendor.h"
#include "store/StoreLayout.h"
#include "tests/common/AttributeList.h"
#include "tests/common/CertFactory.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/StoreValue.h"
#include "tests/common/UserSession.h"
#include "tests/p11clients/ModelLedger.h"
#include "vtoken/ControlClient.h"

namespace model {

namespace {

using hmtest::AttributeList;
using hmtest::Bytes;

CK_FUNCTION_LIST* f = nullptr;

std::string Hex(CK_ULONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
    return text;
}

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Calls whose answer says the session is gone with the module or the token.
bool LosesSession(CK_RV rv) {
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_DEVICE_REMOVED;
}

// ---- what a thread makes

enum class Kind {
    Data,
    Certificate,
    Secret,
    GeneratedSecret,
    UnwrappedSecret,
    RsaPair,
    Sm2Pair,
    Sm2Imported,
    Sm2Unwrapped
};

struct KindRow {
    Kind kind;
    const char* name;
    unsigned weight;
    bool pair;
};

// The weights favour the kinds the token holds many of; pairs take one of eight key slots each
// (an imported SM2 pair two), and are made often and kept shortly (kPairKeptPerMille), so the
// slots are reached and pairs meet the faults outside the quiet rounds too.
const KindRow kKinds[] = {
    {Kind::Data, "data", 8, false},
    {Kind::Certificate, "cert", 2, false},
    {Kind::Secret, "secret", 2, false},
    {Kind::GeneratedSecret, "genkey", 4, false},
    {Kind::UnwrappedSecret, "unwrap", 2, false},
    {Kind::RsaPair, "rsa", 2, true},
    {Kind::Sm2Pair, "sm2", 2, true},
    {Kind::Sm2Imported, "sm2-import", 2, true},
    {Kind::Sm2Unwrapped, "sm2-unwrap", 2, true},
};

// Data values of three lengths only: a destroyed object's place often fits the next one exactly.
const size_t kDataSizes[] = {24, 40, 96};

enum class Action {
    Make,
    Read,
    Relabel,
    SetValue,
    MakePrivate,
    Use,
    Destroy,
    Replace,
    List,
    Logout,
    Finalize
};

struct ActionRow {
    Action action;
    unsigned weight;
};

// A move between areas is given more weight than its use would: its write is the one that meets
// a fault before its public directory entry.
const ActionRow kActions[] = {
    {Action::Make, 200},     {Action::Read, 120},        {Action::Relabel, 70},
    {Action::SetValue, 100}, {Action::MakePrivate, 150}, {Action::Use, 100},
    {Action::Destroy, 100},  {Action::Replace, 80},      {Action::List, 100},
    {Action::Logout, 8},     {Action::Finalize, 2},
};

// A thread's objects at most, and pairs among them: the private area has 30 directory entries
// and the token 8 key slots (2 of them the unwrapping pairs').
constexpr size_t kMaxObjects = 3;
constexpr size_t kMaxPairs = 1;
// At each step a thread keeps its pair with this chance, else destroys it.
constexpr unsigned kPairKeptPerMille = 800;
// A thread rests up to this long between calls, so that no state keeps the token's interface
// from the other by its processes' claims following one another.
constexpr int kMaxRestMs = 4;
const char* const kPartNames[] = {"obj", "pub", "prv"};

// One object of a thread: a single part (data, certificate, secret key) or a pair's halves.
struct Obj {
    std::string id;
    const KindRow* kind = nullptr;
    CK_KEY_TYPE keyType = 0;
    bool isPrivate = false;              // data and certificates
    Bytes value;                         // CKA_VALUE, or a pair's public key; empty while unknown
    std::vector<std::string> labels[2];  // per part: its label, or those a failed change leaves
    CK_OBJECT_HANDLE handle[2] = {0, 0};
    bool handlesCurrent = false;
    // Its handles were kept across a logout and login: each is read before anything else is done
    // with it, and names the object or nothing.
    bool kept = false;
    int turn = 0;

    bool Pair() const { return kind->pair; }
    int Parts() const { return Pair() ? 2 : 1; }
    const char* PartName(int part) const { return kPartNames[Pair() ? 1 + part : 0]; }
    CK_OBJECT_CLASS Class(int part) const {
        switch (kind->kind) {
            case Kind::Data:
                return CKO_DATA;
            case Kind::Certificate:
                return CKO_CERTIFICATE;
            case Kind::Secret:
            case Kind::GeneratedSecret:
            case Kind::UnwrappedSecret:
                return CKO_SECRET_KEY;
            default:
                return part == 0 ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
        }
    }
    bool Gone() const { return labels[0].empty() && (!Pair() || labels[1].empty()); }
};

// ---- the certificate index

// The labels of the two index objects, with their zero.
const char kIndexTable[] = "3AEBAB25";
const char kIndexList[] = "3AEBAB26";
constexpr size_t kIndexLabelSize = 9;
constexpr size_t kTableEntry = 80, kTableEntries = 10, kListHead = 30;
// The list keeps the newest entries: older ones of certificates gone elsewhere go.
constexpr size_t kListEntries = 16;

void PutU16(Bytes* b, size_t at, uint16_t v) { std::memcpy(b->data() + at, &v, 2); }
uint16_t GetU16(const Bytes& b, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// A table entry in use (first byte not zero) naming the value: in the first free entry, else
// over one chosen by `turn`.
void AddTableEntry(Bytes* table, uint16_t position, uint16_t length, unsigned turn) {
    table->resize(kTableEntry * kTableEntries, 0);
    size_t at = (turn % kTableEntries) * kTableEntry;
    for (size_t i = 0; i < kTableEntries; ++i)
        if ((*table)[i * kTableEntry] == 0) {
            at = i * kTableEntry;
            break;
        }
    std::fill(table->begin() + long(at), table->begin() + long(at + kTableEntry), 0x22);
    PutU16(table, at + 4, position);
    PutU16(table, at + 6, length);
}

// A list entry (its head naming the value, one tail of four bytes) after the others.
void AddListEntry(Bytes* list, uint16_t position, uint16_t length) {
    std::vector<size_t> starts;
    size_t at = 0;
    while (at + kListHead <= list->size()) {
        const size_t size =
            kListHead + size_t{GetU16(*list, at + 24)} + GetU16(*list, at + 26) + GetU16(*list, at + 28);
        if (size > list->size() - at) break;
        starts.push_back(at);
        at += size;
    }
    list->resize(at);
    if (starts.size() >= kListEntries) list->erase(list->begin(), list->begin() + long(starts[1]));
    Bytes entry(kListHead + 4, 0x33);
    PutU16(&entry, 20, position);
    PutU16(&entry, 22, length);
    PutU16(&entry, 24, 4);
    PutU16(&entry, 26, 0);
    PutU16(&entry, 28, 0);
    list->insert(list->end(), entry.begin(), entry.end());
}

// ---- the process

struct Shared {
    std::string dir, side;
    int index = 0;
    uint64_t seed = 0;
    std::atomic<int> epoch{0};         // odd while the module is finalized
    std::atomic<unsigned> logouts{0};  // odd while a thread logs out
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> calls{0}, failed{0};
    // A replacement of a killed worker: its threads take up their predecessors' objects.
    bool adopt = false;
    // One thread at a time changes the certificate index objects.
    std::mutex indexMutex;
    hmtest::Pkey rsaWrap, sm2Wrap;  // the unwrapping pairs' public keys
    std::vector<std::vector<uint8_t>> certs;
    // A quiet round of the driver's: every thread holds still but the one asked for a step.
    std::mutex quietMutex;
    std::condition_variable quietChange;
    bool quiet = false;
    int stillThreads = 0;
    int stepThread = -1;
    std::string step;
    bool stepDone = false;
};

// Searches in the session: every handle of the template (up to 8).
CK_RV FindAll(CK_SESSION_HANDLE session, AttributeList& t, std::vector<CK_OBJECT_HANDLE>* out) {
    out->clear();
    CK_RV rv = f->C_FindObjectsInit(session, t.data(), t.size());
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    rv = f->C_FindObjects(session, found, 8, &n);
    const CK_RV end = f->C_FindObjectsFinal(session);
    if (rv == CKR_OK) out->assign(found, found + n);
    return rv != CKR_OK ? rv : end;
}

// The attributes' values in one call (lengths first); absent ones stay empty.
CK_RV ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>* values) {
    std::vector<CK_ATTRIBUTE> a;
    for (CK_ATTRIBUTE_TYPE t : types) a.push_back({t, nullptr, 0});
    CK_RV rv = f->C_GetAttributeValue(session, h, a.data(), a.size());
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE)
        return rv;
    values->assign(types.size(), Bytes());
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) a[i].ulValueLen = 0;
        (*values)[i].resize(a[i].ulValueLen);
        a[i].pValue = (*values)[i].empty() ? nullptr : (*values)[i].data();
    }
    rv = f->C_GetAttributeValue(session, h, a.data(), a.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) (*values)[i].resize(a[i].ulValueLen);
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_OK : rv;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Attr(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    std::vector<Bytes> v;
    return ReadAttributes(session, h, {type}, &v) == CKR_OK ? v[0] : Bytes();
}

Bytes Crypt(bool encrypt, CK_KEY_TYPE type, const Bytes& key, const Bytes& in) {
    const EVP_CIPHER* cipher = type == CKK_AES ? EVP_aes_128_ecb() : EVP_des_ede3_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt) > 0 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) > 0 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &m) > 0;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(n + m) : 0);
    return out;
}

// The value sealed under the RSA key with PKCS#1, as C_UnwrapKey with CKM_RSA_PKCS takes it.
Bytes RsaSeal(EVP_PKEY* key, const Bytes& value) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    Bytes out;
    if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, value.data(), value.size()) > 0) {
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, out.data(), &n, value.data(), value.size()) > 0)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// An SM2 key made by OpenSSL: the point 04 || x || y and the scalar.
bool Sm2KeyByValue(Bytes* point, Bytes* scalar) {
    hmtest::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    point->assign(65, 0);
    scalar->assign(32, 0);
    size_t length = 0;
    BIGNUM* d = nullptr;
    if (!key ||
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                        point->size(), &length) <= 0 ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) <= 0)
        return false;
    BN_bn2binpad(d, scalar->data(), 32);
    BN_clear_free(d);
    return length == 65;
}

// The signature's check with the public key: RSA (modulus, exponent 65537) or SM2 (point).
bool Verifies(CK_KEY_TYPE type, const Bytes& key, const Bytes& message, const Bytes& signature) {
    hmtest::Pkey pub(type == CKK_RSA ? hmtest::RsaPublic(key, {1, 0, 1}) : hmtest::Sm2Public(key));
    if (!pub) return false;
    return type == CKK_RSA ? hmtest::RsaVerify(pub.get(), EVP_sha256(), message, signature)
                           : hmtest::Sm2VerifyMessage(pub.get(), message, signature);
}

CK_MECHANISM_TYPE SignMechanism(CK_KEY_TYPE type) {
    return type == CKK_RSA ? CKM_SHA256_RSA_PKCS : CKM_SM2_SM3_SIGN_VERIFY;
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_KEY_TYPE type, CK_OBJECT_HANDLE key, const Bytes& message,
           Bytes* signature) {
    CK_MECHANISM mech = {SignMechanism(type), nullptr, 0};
    CK_RV rv = f->C_SignInit(session, &mech, key);
    signature->assign(512, 0);
    CK_ULONG length = signature->size();
    if (rv == CKR_OK)
        rv = f->C_Sign(session, const_cast<CK_BYTE*>(message.data()), message.size(),
                       signature->data(), &length);
    signature->resize(rv == CKR_OK ? length : 0);
    return rv;
}

// The attributes of every pair the workers make.
void PairTemplates(CK_KEY_TYPE type, const std::string& label, bool unwraps, AttributeList* pub,
                   AttributeList* prv) {
    pub->Number(CKA_CLASS, CKO_PUBLIC_KEY)
        .Number(CKA_KEY_TYPE, type)
        .Flag(CKA_TOKEN)
        .Flag(CKA_PRIVATE, CK_FALSE)
        .Text(CKA_LABEL, label)
        .Flags({CKA_VERIFY, CKA_ENCRYPT});
    prv->Number(CKA_CLASS, CKO_PRIVATE_KEY)
        .Number(CKA_KEY_TYPE, type)
        .Flag(CKA_TOKEN)
        .Flag(CKA_PRIVATE)
        .Text(CKA_LABEL, label)
        .Flags({CKA_SIGN, CKA_DECRYPT});
    if (unwraps) {
        pub->Flag(CKA_WRAP);
        prv->Flag(CKA_UNWRAP);
    }
    if (type == CKK_RSA) {
        CK_BYTE exponent[] = {1, 0, 1};
        pub->Number(CKA_MODULUS_BITS, 1024).Add(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
    }
}

CK_RV GeneratePair(CK_SESSION_HANDLE session, CK_KEY_TYPE type, const std::string& label,
                   bool unwraps, CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* prvKey) {
    AttributeList pub, prv;
    PairTemplates(type, label, unwraps, &pub, &prv);
    CK_MECHANISM gen = {type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2_KEY_PAIR_GEN, nullptr,
                        0};
    return f->C_GenerateKeyPair(session, &gen, pub.data(), pub.size(), prv.data(), prv.size(),
                                pubKey, prvKey);
}

// ---- one thread

class Worker {
public:
    Worker(Shared& shared, int index)
        : m_s(shared),
          m_index(index),
          m_name(shared.side + std::to_string(shared.index) + std::to_string(index)),
          m_random(shared.seed * 1000003u + uint64_t(index) * 7919u + 17u),
          m_ledger(shared.dir, m_name, shared.side) {}
    ~Worker() {
        if (m_session != 0 && m_sessionEpoch == m_s.epoch) f->C_CloseSession(m_session);
    }

    void Run() {
        if (m_s.adopt) Adopt();
        while (!m_s.stop) {
            HoldStillWhileQuiet();
            if (Ready()) Step();
            Pause(int(Pick(kMaxRestMs + 1)));
        }
    }

private:
    // ---- the ledger

    Record Begin(const std::string& op, const std::string& object) {
        Record r;
        r.op = op;
        r.object = object;
        m_logoutsAtBegin = m_s.logouts;
        m_loggedInAtBegin = LoggedIn();
        r.e0 = m_s.epoch;
        r.t0 = NowMicros();
        return r;
    }
    // Writes the line; "steady" says the module, its login and this thread's handles stayed as
    // they were through the call, so its answer is judged.
    CK_RV Finish(Record& r, CK_RV rv) {
        r.t1 = NowMicros();
        r.e1 = m_s.epoch;
        r.rv = rv;
        const bool steady = r.SteadyModule() && m_loggedInAtBegin && m_logoutsAtBegin % 2 == 0 &&
                            m_s.logouts == m_logoutsAtBegin && m_handlesEpoch == r.e0 &&
                            m_handlesLogouts == m_logoutsAtBegin && LoggedIn();
        r.fields["steady"] = steady ? "1" : "0";
        m_steady = steady;
        m_ledger.Write(r);
        ++m_s.calls;
        if (rv != CKR_OK) ++m_s.failed;
        if (LosesSession(rv)) m_sessionLost = true;
        if (rv == CKR_USER_NOT_LOGGED_IN) m_loggedIn = false;
        return rv;
    }
    bool LoggedIn() {
        CK_SESSION_INFO info{};
        return m_session != 0 && f->C_GetSessionInfo(m_session, &info) == CKR_OK &&
               info.state == CKS_RW_USER_FUNCTIONS;
    }

    // ---- the session: one of the module's current generation, logged in

    bool Ready() {
        const int epoch = m_s.epoch;
        if (epoch % 2 == 1 || m_s.logouts % 2 == 1) {
            Pause(1);
            return false;
        }
        if (m_session == 0 || m_sessionLost || m_sessionEpoch != epoch) {
            // A session of an earlier generation is gone with it, and its number may be
            // another thread's now.
            if (m_session != 0 && m_sessionEpoch == epoch) f->C_CloseSession(m_session);
            m_session = 0;
            m_sessionLost = false;
            CK_SLOT_ID slot = 0;
            Record r = Begin("open", "-");
            CK_RV rv = hmtest::FirstTokenSlot(f, &slot);
            if (rv == CKR_OK)
                rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &m_session);
            Finish(r, rv);
            if (rv != CKR_OK) {
                m_session = 0;
                Pause(5);
                return false;
            }
            m_sessionEpoch = epoch;
            m_loggedIn = false;
        }
        // Another thread's logout logged this session out too.
        if (m_loggedIn && m_handlesLogouts != m_s.logouts && !LoggedIn()) m_loggedIn = false;
        if (!m_loggedIn) {
            Record r = Begin("login", "-");
            CK_RV rv = hmtest::LoginUser(f, m_session, hmtest::TestUserPin());
            Finish(r, rv);
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
                Pause(5);
                return false;
            }
            m_loggedIn = true;
        }
        // A new generation of the module finds every object again. Across a logout and login
        // the thread keeps its handles half of the times: each names its object or nothing,
        // which a read through it tells first (KeptRead).
        if (m_handlesEpoch != epoch || m_handlesLogouts != m_s.logouts) {
            const bool keep = m_handlesEpoch == epoch && Chance(500);
            m_handlesEpoch = epoch;
            m_handlesLogouts = m_s.logouts;
            for (auto& o : m_objs) {
                o->kept = keep && o->handlesCurrent;
                o->handlesCurrent = o->kept;
            }
            m_rsaWrap = m_sm2Wrap = 0;
        }
        return true;
    }

    // ---- the quiet rounds

    void HoldStillWhileQuiet() {
        std::unique_lock<std::mutex> lock(m_s.quietMutex);
        if (!m_s.quiet) return;
        ++m_s.stillThreads;
        m_s.quietChange.notify_all();
        while (m_s.quiet && !m_s.stop) {
            if (m_s.stepThread != m_index || m_s.stepDone) {
                m_s.quietChange.wait(lock);
                continue;
            }
            const std::string step = m_s.step;
            lock.unlock();
            QuietStep(step);
            lock.lock();
            m_s.stepDone = true;
            m_s.quietChange.notify_all();
        }
        --m_s.stillThreads;
    }

    // A step of a quiet round on this thread's own objects: "keep" a public data object (made
    // where there is none), "replace" it by one of its length and area, make it "private",
    // "check" (a write, then a listing), "import" an SM2 pair by value, "generate" a pair. Room
    // for a new pair is made first, so the step's own write is the one a fault is aimed at.
    void QuietStep(const std::string& step) {
        for (int tries = 0; tries < 100 && !Ready(); ++tries) Pause(5);
        Obj* data = PublicData();
        if (step == "keep" && data == nullptr) {
            if (m_objs.size() >= kMaxObjects) Destroy(*m_objs.front());
            Make(KindOf(Kind::Data), 0, 0);
        } else if (step == "replace" && data != nullptr) {
            Replace(*data);
        } else if (step == "private" && data != nullptr) {
            MakePrivate(*data);
        } else if (step == "check") {
            if (data != nullptr)
                SetValue(*data);
            else
                Make(KindOf(Kind::Data), 0, 0);
            List();
        } else if (step == "import" || step == "generate") {
            for (size_t i = m_objs.size(); i-- > 0;)
                if (i < m_objs.size() && (m_objs[i]->Pair() || m_objs.size() >= kMaxObjects))
                    Destroy(*m_objs[i]);
            Make(KindOf(step == "import" ? Kind::Sm2Imported
                        : Chance(500)    ? Kind::RsaPair
                                         : Kind::Sm2Pair),
                 0);
        }
    }

    // One of this thread's public data objects with its handle; null when it has none.
    Obj* PublicData() {
        for (size_t i = 0; i < m_objs.size(); ++i) {
            Obj* o = m_objs[i].get();
            if (o->kept) KeptRead(*o);
            if (o->kind->kind == Kind::Data && !o->isPrivate && (o->handlesCurrent || Refind(*o)))
                return o;
        }
        return nullptr;
    }

    static const KindRow& KindOf(Kind kind) {
        for (const KindRow& row : kKinds)
            if (row.kind == kind) return row;
        return kKinds[0];
    }

    unsigned Pick(unsigned total) {
        return std::uniform_int_distribution<unsigned>(0, total - 1)(m_random);
    }
    bool Chance(unsigned perMille) { return Pick(1000) < perMille; }
    template <class Row, size_t N>
    const Row& PickRow(const Row (&rows)[N]) {
        return model::PickRow(rows, m_random);
    }

    void Step() {
        const Action action = PickRow(kActions).action;
        if (action == Action::List) return List();
        if (action == Action::Logout) return Logout();
        if (action == Action::Finalize) {
            if (m_index == 0) FinalizeAndInitialize();
            return;
        }
        if (action == Action::Make || m_objs.empty()) {
            if (m_objs.size() >= kMaxObjects) return Destroy(*m_objs[Pick(m_objs.size())]);
            const KindRow& kind = PickRow(kKinds);
            size_t pairs = 0;
            for (const auto& o : m_objs) pairs += o->Pair() ? 1 : 0;
            return Make(kind.pair && pairs >= kMaxPairs ? kKinds[0] : kind, 0);
        }
        for (auto& pair : m_objs)
            if (pair->Pair() && !Chance(kPairKeptPerMille)) return Destroy(*pair);
        Obj& o = *m_objs[Pick(m_objs.size())];
        if (o.kept) return KeptRead(o);
        if (!o.handlesCurrent && !Refind(o)) return;
        const Kind k = o.kind->kind;
        switch (action) {
            case Action::Relabel:
                if (k != Kind::Certificate) return Relabel(o, Pick(o.Parts()));
                break;
            case Action::SetValue:
                if (k == Kind::Data) return SetValue(o);
                break;
            case Action::MakePrivate:
                if (k == Kind::Data && !o.isPrivate) return MakePrivate(o);
                break;
            case Action::Use:
                if (k != Kind::Data && k != Kind::Certificate) return Use(o);
                break;
            case Action::Destroy:
                return Destroy(o);
            case Action::Replace:
                return Replace(o);
            default:
                break;
        }
        Read(o, Pick(o.Parts()));
    }

    // ---- a killed predecessor's objects

    // The objects this thread's predecessor (killed with its process) may have left, from its
    // ledger: each with every label it may carry, found again by label at its first use. A call
    // the kill cut off may have made, changed or destroyed its object or not.
    void Adopt() {
        struct Left {
            const KindRow* kind = nullptr;
            CK_KEY_TYPE keyType = 0;
            bool isPrivate = false;
            std::vector<std::string> labels[2];
            int turn = 0;
        };
        std::map<std::string, Left> left;
        std::vector<std::string> order;
        auto partOf = [](const std::string& name) { return name == "prv" ? 1 : 0; };
        for (const Record& r : ReadLedgerFile(m_s.dir + "/ledger-" + m_name)) {
            if (r.object.rfind(m_name + "-", 0) != 0) continue;
            const unsigned count = unsigned(std::stoul(r.object.substr(m_name.size() + 1)));
            if (count > m_count) m_count = count;
            if (left.count(r.object) == 0) order.push_back(r.object);
            Left& o = left[r.object];
            const std::string label = r.Get("label");
            if (r.op == "make") {
                for (const KindRow& row : kKinds)
                    if (r.Get("kind") == row.name) o.kind = &row;
                if (o.kind == nullptr) continue;
                o.keyType = o.kind->kind == Kind::RsaPair ? CKK_RSA
                            : o.kind->pair              ? CKK_SM2
                                                        : std::stoul(r.Get("ktype", "0"), nullptr, 16);
                o.isPrivate = r.Get("priv") == "1";
                std::istringstream parts(r.Get("parts"));
                for (std::string part; std::getline(parts, part, ',');) o.labels[partOf(part)] = {label};
            } else if (r.op == "set" && r.Get("attr") == "label") {
                std::vector<std::string>& labels = o.labels[partOf(r.Get("part"))];
                if (r.rv == CKR_OK) labels.clear();
                labels.insert(labels.begin(), label);
                o.turn = label.back() - '0';
            } else if (r.op == "set" && r.Get("attr") == "priv" && r.rv == CKR_OK) {
                o.isPrivate = true;
            } else if (r.op == "destroy" && r.rv == CKR_OK) {
                o.labels[partOf(r.Get("part"))].clear();
            } else if (r.op == "find" && r.rv == CKR_OK && r.Get("steady") == "1") {
                std::vector<std::string>& labels = o.labels[partOf(r.Get("part"))];
                if (r.Get("n") == "1")
                    labels = {label};
                else if (r.Get("n") == "0")
                    labels.erase(std::remove(labels.begin(), labels.end(), label), labels.end());
            }
        }
        for (const std::string& id : order) {
            Left& l = left[id];
            if (l.kind == nullptr || (l.labels[0].empty() && l.labels[1].empty())) continue;
            auto o = std::make_unique<Obj>();
            o->id = id;
            o->kind = l.kind;
            o->keyType = l.keyType;
            o->isPrivate = l.isPrivate;
            o->labels[0] = l.labels[0];
            o->labels[1] = l.labels[1];
            o->turn = l.turn;
            m_objs.push_back(std::move(o));
        }
    }

    // ---- the certificate index

    // Where the token holds the value of the certificate of the label: its place in its area and
    // its length, from the token's own files (the virtual token's control). False when not found.
    static bool ValuePlaceOnToken(const std::string& label, uint16_t* position, uint16_t* length) {
        const char* bus = std::getenv("HOLLOWMERE_VUSB_DIR");
        std::string files[3];
        const char* names[3] = {"a001", "a002", "a003"};
        for (int i = 0; i < 3; ++i)
            if (bus == nullptr || !vtoken::SendControl(bus, std::string("- file ") + names[i], &files[i]) ||
                files[i].rfind("OK ", 0) != 0)
                return false;
        const Bytes info = hmtest::Hex(files[0].substr(3));
        if (info.size() < StoreLayout::kInfoSize) return false;
        for (const bool pub : {true, false}) {
            const Bytes area = hmtest::Hex(files[pub ? 1 : 2].substr(3));
            const size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
            for (size_t i = 0; i < count; ++i) {
                const DirEntry e = StoreLayout::ReadDirEntry(info.data(), pub, i);
                if (e.length == 0 || size_t{e.offset} + e.length > area.size()) continue;
                const CK_BYTE* block = area.data() + e.offset;
                CK_ATTRIBUTE a{}, v{};
                if (!FindAttrInBlock(block, e.length, CKA_LABEL, &a) || a.pValue == nullptr ||
                    std::string(static_cast<const char*>(a.pValue), a.ulValueLen) != label ||
                    !FindAttrInBlock(block, e.length, CKA_VALUE, &v) || v.pValue == nullptr)
                    continue;
                // The module names the place of the value's length field, four bytes before it.
                *position = uint16_t(e.offset + (static_cast<const CK_BYTE*>(v.pValue) - block) - 4);
                *length = uint16_t(v.ulValueLen);
                return true;
            }
        }
        return false;
    }

    // The index objects ("3AEBAB25", a table of ten 80-byte entries; "3AEBAB26", a list of
    // entries of a 30-byte head) each get an entry naming a new certificate's value where the
    // token holds it, so the certificate's destroy takes them out of both in its own write. The
    // index is no object of a thread: its calls go into the ledger as "index", not judged.
    void IndexCertificate(const std::string& label) {
        uint16_t position = 0, length = 0;
        if (!ValuePlaceOnToken(label, &position, &length)) return;
        std::lock_guard<std::mutex> lock(m_s.indexMutex);
        for (const bool table : {true, false}) {
            AttributeList t;
            t.Number(CKA_CLASS, CKO_DATA).Add(CKA_LABEL, table ? kIndexTable : kIndexList, kIndexLabelSize);
            Record r = Begin("index", "-");
            r.fields["part"] = table ? "table" : "list";
            std::vector<CK_OBJECT_HANDLE> found;
            CK_RV rv = FindAll(m_session, t, &found);
            if (rv == CKR_OK && found.size() != 1) rv = CKR_OBJECT_HANDLE_INVALID;
            std::vector<Bytes> v;
            if (rv == CKR_OK) rv = ReadAttributes(m_session, found[0], {CKA_VALUE}, &v);
            if (rv == CKR_OK) {
                Bytes value = v[0];
                // Entries a certificate's destroy cleared, as this process lists the table.
                unsigned free = 0;
                for (size_t at = 0; table && at + kTableEntry <= value.size(); at += kTableEntry)
                    free += value[at] == 0 ? 1 : 0;
                if (table) r.fields["free"] = std::to_string(free);
                if (table)
                    AddTableEntry(&value, position, length, m_count);
                else
                    AddListEntry(&value, position, length);
                CK_ATTRIBUTE a = {CKA_VALUE, value.data(), CK_ULONG(value.size())};
                rv = f->C_SetAttributeValue(m_session, found[0], &a, 1);
            }
            Finish(r, rv);
        }
    }

    // ---- making objects

    std::string NewId() {
        char id[32];
        std::snprintf(id, sizeof id, "%s-%05u", m_name.c_str(), ++m_count);
        return id;
    }

    // Makes an object of the kind; a data value of `size` bytes when not 0.
    void Make(const KindRow& kind, size_t size, int privateChoice = -1) {
        const bool unwraps = kind.kind == Kind::UnwrappedSecret || kind.kind == Kind::Sm2Unwrapped;
        Bytes scalar;
        auto o = std::make_unique<Obj>();
        if ((unwraps && Wrappers() != CKR_OK) ||
            ((kind.kind == Kind::Sm2Imported || kind.kind == Kind::Sm2Unwrapped) &&
             !Sm2KeyByValue(&o->value, &scalar)))
            return;
        o->id = NewId();
        o->kind = &kind;
        const std::string label = o->id + ".0";
        Record r = Begin("make", o->id);
        r.fields["kind"] = kind.name;
        r.fields["label"] = label;
        CK_OBJECT_HANDLE h[2] = {0, 0};
        CK_RV rv = CKR_OK;
        switch (kind.kind) {
            case Kind::Data:
            case Kind::Certificate: {
                o->isPrivate = privateChoice >= 0 ? privateChoice == 1 : Chance(350);
                AttributeList t;
                t.Number(CKA_CLASS, o->Class(0))
                    .Flag(CKA_TOKEN)
                    .Flag(CKA_PRIVATE, o->isPrivate)
                    .Text(CKA_LABEL, label);
                if (kind.kind == Kind::Data) {
                    o->value = RandomBytes(size != 0 ? size : kDataSizes[Pick(3)]);
                } else {
                    const auto& der = m_s.certs[Pick(m_s.certs.size())];
                    o->value.assign(der.begin(), der.end());
                    t.Number(CKA_CERTIFICATE_TYPE, CKC_X_509).Text(CKA_ID, o->id);
                }
                t.Octets(CKA_VALUE, o->value);
                r.fields["parts"] = "obj";
                r.fields["priv"] = o->isPrivate ? "1" : "0";
                r.fields["value"] = storetest::Describe(o->value);
                m_ledger.WriteBegin(r);
                rv = f->C_CreateObject(m_session, t.data(), t.size(), &h[0]);
                break;
            }
            case Kind::Secret:
            case Kind::GeneratedSecret:
            case Kind::UnwrappedSecret: {
                o->keyType = kind.kind == Kind::GeneratedSecret || Chance(500) ? CKK_AES : CKK_DES3;
                AttributeList t;
                t.Number(CKA_CLASS, CKO_SECRET_KEY)
                    .Number(CKA_KEY_TYPE, o->keyType)
                    .Flag(CKA_TOKEN)
                    .Flag(CKA_PRIVATE)
                    .Text(CKA_LABEL, label)
                    .Flags({CKA_ENCRYPT, CKA_DECRYPT})
                    .Flag(CKA_SENSITIVE, CK_FALSE)
                    .Flag(CKA_EXTRACTABLE);
                r.fields["parts"] = "obj";
                r.fields["ktype"] = Hex(o->keyType);
                if (kind.kind == Kind::GeneratedSecret) {
                    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
                    t.Number(CKA_VALUE_LEN, 16);
                    r.fields["value"] = "?";
                    m_ledger.WriteBegin(r);
                    rv = f->C_GenerateKey(m_session, &gen, t.data(), t.size(), &h[0]);
                    break;
                }
                o->value = RandomBytes(o->keyType == CKK_AES ? 16 : 24);
                r.fields["value"] = storetest::Describe(o->value);
                if (kind.kind == Kind::Secret) {
                    t.Octets(CKA_VALUE, o->value);
                    m_ledger.WriteBegin(r);
                    rv = f->C_CreateObject(m_session, t.data(), t.size(), &h[0]);
                    break;
                }
                const Bytes sealed = RsaSeal(m_s.rsaWrap.get(), o->value);
                CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
                m_ledger.WriteBegin(r);
                rv = f->C_UnwrapKey(m_session, &rsa, m_rsaWrap, const_cast<CK_BYTE*>(sealed.data()),
                                    sealed.size(), t.data(), t.size(), &h[0]);
                break;
            }
            case Kind::RsaPair:
            case Kind::Sm2Pair:
                o->keyType = kind.kind == Kind::RsaPair ? CKK_RSA : CKK_SM2;
                r.fields["parts"] = "pub,prv";
                r.fields["value"] = "?";
                m_ledger.WriteBegin(r);
                rv = GeneratePair(m_session, o->keyType, label, false, &h[0], &h[1]);
                break;
            case Kind::Sm2Imported:
            case Kind::Sm2Unwrapped: {
                o->keyType = CKK_SM2;
                r.fields["value"] = storetest::Describe(o->value);
                r.fields["key"] = hmtest::ToHex(o->value);
                AttributeList pub, prv;
                PairTemplates(CKK_SM2, label, false, &pub, &prv);
                if (kind.kind == Kind::Sm2Unwrapped) {
                    // The public half comes with the private one, under its label.
                    r.fields["parts"] = "pub,prv";
                    const Bytes envelope = hmtest::Sm2Envelope(
                        m_s.sm2Wrap.get(),
                        hmtest::Cat(Bytes(o->value.begin() + 1, o->value.end()), scalar));
                    CK_MECHANISM sm2 = {CKM_SM2_CRYPT, nullptr, 0};
                    m_ledger.WriteBegin(r);
                    rv = f->C_UnwrapKey(m_session, &sm2, m_sm2Wrap,
                                        const_cast<CK_BYTE*>(envelope.data()), envelope.size(),
                                        prv.data(), prv.size(), &h[1]);
                    break;
                }
                // By value: the public half, then the private one, each a call of its own.
                r.fields["parts"] = "pub";
                pub.Octets(CKA_MODULUS, o->value);
                m_ledger.WriteBegin(r);
                rv = f->C_CreateObject(m_session, pub.data(), pub.size(), &h[0]);
                r.fields["h"] = Hex(h[0]);
                Finish(r, rv);
                o->labels[0] = {label};
                if (rv != CKR_OK) return Keep(std::move(o), false);
                r = Begin("make", o->id);
                r.fields = {{"kind", kind.name},
                            {"label", label},
                            {"parts", "prv"},
                            {"value", storetest::Describe(o->value)},
                            {"key", hmtest::ToHex(o->value)}};
                prv.Octets(CKA_MODULUS, o->value).Octets(CKA_PRIVATE_EXPONENT, scalar);
                m_ledger.WriteBegin(r);
                rv = f->C_CreateObject(m_session, prv.data(), prv.size(), &h[1]);
                r.fields["h"] = Hex(h[1]);
                Finish(r, rv);
                o->labels[1] = {label};
                o->handle[0] = h[0];
                o->handle[1] = h[1];
                o->handlesCurrent = rv == CKR_OK;
                return Keep(std::move(o), rv == CKR_OK);
            }
        }
        if (kind.pair) {
            r.fields["h.pub"] = Hex(h[0]);
            r.fields["h.prv"] = Hex(h[1]);
        } else {
            r.fields["h"] = Hex(h[0]);
        }
        Finish(r, rv);
        for (int p = 0; p < o->Parts(); ++p) {
            o->labels[p] = {label};
            o->handle[p] = h[p];
        }
        o->handlesCurrent = rv == CKR_OK && (h[0] != 0 || kind.kind == Kind::Sm2Unwrapped);
        if (rv == CKR_OK && kind.kind == Kind::Sm2Unwrapped) o->handlesCurrent = FindPart(*o, 0);
        if (rv == CKR_OK && kind.kind == Kind::Certificate) IndexCertificate(label);
        Keep(std::move(o), rv == CKR_OK);
    }

    // A new object joins the thread's; one made OK is read back through its handles at once,
    // and a key used.
    void Keep(std::unique_ptr<Obj> o, bool made) {
        Obj& kept = *o;
        m_objs.push_back(std::move(o));
        if (!made) return;
        for (int p = 0; p < kept.Parts() && kept.handlesCurrent; ++p) Read(kept, p);
        const Kind k = kept.kind->kind;
        if (kept.handlesCurrent && k != Kind::Data && k != Kind::Certificate) Use(kept);
    }

    // The unwrapping keys' handles in this session.
    CK_RV Wrappers() {
        for (auto* w : {&m_rsaWrap, &m_sm2Wrap}) {
            if (*w != 0) continue;
            const std::string label = w == &m_rsaWrap ? "wrap-rsa.0" : "wrap-sm2.0";
            AttributeList t;
            t.Number(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, label);
            std::vector<CK_OBJECT_HANDLE> found;
            Record r = Begin("find", label.substr(0, 8));
            r.fields["part"] = "prv";
            r.fields["label"] = label;
            CK_RV rv = FindAll(m_session, t, &found);
            r.fields["n"] = std::to_string(found.size());
            Finish(r, rv);
            if (rv != CKR_OK) return rv;
            if (found.size() != 1) return CKR_KEY_HANDLE_INVALID;
            *w = found[0];
        }
        return CKR_OK;
    }

    // ---- reading and finding

    std::vector<CK_ATTRIBUTE_TYPE> ReadTypes(const Obj& o) const {
        if (o.Pair()) return {CKA_LABEL, CKA_MODULUS, CKA_PRIVATE, CKA_KEY_INDEX};
        return {CKA_LABEL, CKA_VALUE, CKA_PRIVATE};
    }

    void Read(Obj& o, int part, bool kept = false) {
        Record r = Begin("read", o.id);
        r.fields["part"] = o.PartName(part);
        r.fields["h"] = Hex(o.handle[part]);
        if (kept) r.fields["kept"] = "1";
        std::vector<Bytes> v;
        const CK_RV rv = ReadAttributes(m_session, o.handle[part], ReadTypes(o), &v);
        if (rv == CKR_OK) {
            r.fields["label"] = Text(v[0]);
            r.fields["value"] = storetest::Describe(v[1]);
            r.fields["priv"] = v[2].size() == 1 && v[2][0] ? "1" : "0";
            if (o.Pair()) r.fields["key"] = hmtest::ToHex(v[1]);
            if (o.Pair() && v[3].size() == 1) r.fields["slot"] = std::to_string(v[3][0]);
        }
        Finish(r, rv);
        if (rv != CKR_OK) {
            o.handlesCurrent = false;
            return;
        }
        const std::string label = Text(v[0]);
        if (label.compare(0, o.id.size() + 1, o.id + ".") != 0) {
            // The handle names another object (a finding): its own is looked for by label.
            o.handlesCurrent = false;
            return;
        }
        if (o.value.empty() && !v[1].empty()) o.value = v[1];
    }

    // Every part's handle kept across a logout and login read once: the thread goes on with them
    // where each names its object, and looks for the object by label otherwise.
    void KeptRead(Obj& o) {
        o.kept = false;
        for (int p = 0; p < o.Parts() && o.handlesCurrent; ++p)
            if (!o.labels[p].empty()) Read(o, p, true);
    }

    // The part's handle, found by its label (or each label a failed change may have left); the
    // part is taken as gone when none is found while logged in.
    bool FindPart(Obj& o, int part) {
        for (const std::string& label : std::vector<std::string>(o.labels[part])) {
            AttributeList t;
            t.Number(CKA_CLASS, o.Class(part)).Text(CKA_LABEL, label);
            std::vector<CK_OBJECT_HANDLE> found;
            Record r = Begin("find", o.id);
            r.fields["part"] = o.PartName(part);
            r.fields["label"] = label;
            const CK_RV rv = FindAll(m_session, t, &found);
            r.fields["n"] = std::to_string(found.size());
            if (!found.empty()) r.fields["h"] = Hex(found[0]);
            Finish(r, rv);
            // Found nothing while logged out, or while the login changed: not known.
            if (rv != CKR_OK || !m_steady) return false;
            if (found.size() > 1) {
                o.labels[part].clear();  // two objects of one label: left to the checker
                return false;
            }
            if (found.size() == 1) {
                o.handle[part] = found[0];
                o.labels[part] = {label};
                o.kept = false;
                return true;
            }
        }
        o.labels[part].clear();
        return false;
    }

    // Every part's handle again; false when the object is gone (then dropped) or its parts
    // cannot be found now.
    bool Refind(Obj& o) {
        bool all = true;
        for (int p = 0; p < o.Parts(); ++p) {
            if (o.labels[p].empty()) continue;
            const size_t before = o.labels[p].size();
            if (!FindPart(o, p) && !(o.labels[p].empty() && before > 0)) all = false;
        }
        if (o.Gone()) {
            Drop(o);
            return false;
        }
        // A pair with a half gone is destroyed whole.
        o.handlesCurrent = all;
        if (all && o.Pair() && (o.labels[0].empty() || o.labels[1].empty())) {
            Destroy(o);
            return false;
        }
        return all;
    }

    void Drop(const Obj& o) {
        for (auto it = m_objs.begin(); it != m_objs.end(); ++it)
            if (it->get() == &o) {
                m_objs.erase(it);
                return;
            }
    }

    // ---- changing objects

    CK_RV Set(Obj& o, int part, const char* what, CK_ATTRIBUTE a, const std::string& shown) {
        Record r = Begin("set", o.id);
        r.fields["part"] = o.PartName(part);
        r.fields["attr"] = what;
        r.fields[what] = shown;
        r.fields["h"] = Hex(o.handle[part]);
        m_ledger.WriteBegin(r);
        const CK_RV rv = Finish(r, f->C_SetAttributeValue(m_session, o.handle[part], &a, 1));
        if (rv != CKR_OK) o.handlesCurrent = false;
        return rv;
    }

    void Relabel(Obj& o, int part) {
        if (o.labels[part].empty()) return;
        o.turn = (o.turn + 1) % 10;
        const std::string label = o.id + "." + std::to_string(o.turn);
        CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())};
        if (Set(o, part, "label", a, label) == CKR_OK)
            o.labels[part] = {label};
        else
            o.labels[part].push_back(label);
    }

    // A value of one of the data lengths: often that of the value it replaces.
    void SetValue(Obj& o) {
        Bytes value = RandomBytes(kDataSizes[Pick(3)]);
        CK_ATTRIBUTE a = {CKA_VALUE, value.data(), CK_ULONG(value.size())};
        o.value = Set(o, 0, "value", a, storetest::Describe(value)) == CKR_OK ? value : Bytes();
    }

    void MakePrivate(Obj& o) {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE a = {CKA_PRIVATE, &yes, 1};
        // A failed move leaves it in either area: found again by label, it is private or not.
        if (Set(o, 0, "priv", a, "1") == CKR_OK) o.isPrivate = true;
    }

    void Destroy(Obj& o) {
        if (o.kept) KeptRead(o);
        for (int p = o.Parts() - 1; p >= 0; --p) {  // a pair's private half first
            if (o.labels[p].empty()) continue;
            if (!o.handlesCurrent && !Refind(o)) return;
            if (o.labels[p].empty()) continue;
            Record r = Begin("destroy", o.id);
            r.fields["part"] = o.PartName(p);
            r.fields["h"] = Hex(o.handle[p]);
            m_ledger.WriteBegin(r);
            if (Finish(r, f->C_DestroyObject(m_session, o.handle[p])) == CKR_OK) {
                o.labels[p].clear();
            } else {
                o.handlesCurrent = false;
                return;
            }
        }
        if (o.Gone()) Drop(o);
    }

    // Destroyed, and another of its kind made at once: a data object of the same length and
    // area, whose block fits the place the destroyed one left.
    void Replace(Obj& o) {
        const KindRow& kind = *o.kind;
        const size_t size = kind.kind == Kind::Data ? o.value.size() : 0;
        const int priv = o.isPrivate ? 1 : 0;
        Destroy(o);
        if (m_objs.size() < kMaxObjects) Make(kind, size, priv);
    }

    // ---- using keys

    void Use(Obj& o) {
        const bool secret = !o.Pair();
        const int part = secret ? 0 : 1;
        if (o.labels[part].empty()) return;
        Record r = Begin("use", o.id);
        r.fields["part"] = o.PartName(part);
        r.fields["h"] = Hex(o.handle[part]);
        const Bytes message = RandomBytes(32);
        Bytes out;
        CK_RV rv = CKR_OK;
        std::string result = "unchecked";
        if (secret) {
            CK_MECHANISM mech = {o.keyType == CKK_AES ? CKM_AES_ECB : CKM_DES3_ECB, nullptr, 0};
            out.assign(64, 0);
            CK_ULONG length = out.size();
            rv = f->C_EncryptInit(m_session, &mech, o.handle[0]);
            if (rv == CKR_OK)
                rv = f->C_Encrypt(m_session, const_cast<CK_BYTE*>(message.data()), message.size(),
                                  out.data(), &length);
            out.resize(rv == CKR_OK ? length : 0);
            if (rv == CKR_OK && !o.value.empty())
                result = out == Crypt(true, o.keyType, o.value, message) ? "ok" : "wrong";
        } else {
            rv = Sign(m_session, o.keyType, o.handle[1], message, &out);
            if (rv == CKR_OK && !o.value.empty())
                result = Verifies(o.keyType, o.value, message, out) ? "ok" : "wrong";
        }
        r.fields["result"] = rv == CKR_OK ? result : "-";
        Finish(r, rv);
        if (rv != CKR_OK) o.handlesCurrent = false;
    }

    // ---- the whole process

    // Every data object this session lists: label:value:private, ... (the private ones only
    // while logged in).
    void List() {
        AttributeList t;
        t.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN);
        Record r = Begin("list", "-");
        CK_RV rv = f->C_FindObjectsInit(m_session, t.data(), t.size());
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE found[64];
        CK_ULONG n = 0;
        while (rv == CKR_OK && (rv = f->C_FindObjects(m_session, found, 64, &n)) == CKR_OK && n > 0)
            all.insert(all.end(), found, found + n);
        const CK_RV end = f->C_FindObjectsFinal(m_session);
        if (rv == CKR_OK) rv = end;
        std::string items;
        unsigned gone = 0;
        for (size_t i = 0; i < all.size() && rv == CKR_OK; ++i) {
            std::vector<Bytes> v;
            const CK_RV read =
                ReadAttributes(m_session, all[i], {CKA_LABEL, CKA_VALUE, CKA_PRIVATE}, &v);
            if (read == CKR_OBJECT_HANDLE_INVALID) {
                ++gone;
                continue;
            }
            if ((rv = read) != CKR_OK) break;
            const std::string label = Text(v[0]);
            items += (items.empty() ? "" : ",") + label.substr(0, label.find('\0')) + ":" +
                     storetest::Describe(v[1]) +
                     (v[2].size() == 1 && v[2][0] ? ":1" : ":0");
        }
        r.fields["items"] = items;
        r.fields["gone"] = std::to_string(gone);
        Finish(r, rv);
    }

    void Logout() {
        Record r = Begin("logout", "-");
        ++m_s.logouts;
        const CK_RV rv = f->C_Logout(m_session);
        ++m_s.logouts;
        Finish(r, rv);
        m_loggedIn = false;
    }

    // Other threads meanwhile meet a module that is not initialised.
    void FinalizeAndInitialize() {
        Record r = Begin("finalize", "-");
        ++m_s.epoch;
        const CK_RV rv = f->C_Finalize(nullptr);
        CK_RV init = CKR_GENERAL_ERROR;
        for (int tries = 0; tries < 100 && init != CKR_OK; ++tries) {
            init = f->C_Initialize(nullptr);
            if (init != CKR_OK) Pause(10);
        }
        ++m_s.epoch;
        r.fields["init"] = Hex(init);
        Finish(r, rv);
        m_sessionLost = true;
    }

    Shared& m_s;
    const int m_index;
    const std::string m_name;
    std::mt19937_64 m_random;
    LedgerWriter m_ledger;
    CK_SESSION_HANDLE m_session = 0;
    bool m_sessionLost = false, m_loggedIn = false;
    int m_sessionEpoch = -1, m_handlesEpoch = -1;
    unsigned m_handlesLogouts = 0;
    unsigned m_logoutsAtBegin = 0;
    bool m_loggedInAtBegin = false;
    bool m_steady = false;  // the last call's
    CK_OBJECT_HANDLE m_rsaWrap = 0, m_sm2Wrap = 0;
    std::vector<std::unique_ptr<Obj>> m_objs;
    unsigned m_count = 0;
};

// ---- the roles

// The module echoes each of its records to standard error: its warnings and errors are kept in
// a file of the ledger folder for the driver (all of them would be gigabytes in a long run).
class WarningsKept {
public:
    explicit WarningsKept(const std::string& path) : m_out(std::fopen(path.c_str(), "a")) {
        // The records' stamps are local time: its offset from UTC, taken before the module (whose
        // threads read the time zone too) is loaded.
        const time_t now = time(nullptr);
        tm local{};
        if (localtime_r(&now, &local) != nullptr) m_utcOffset = local.tm_gmtoff;
        int fds[2];
        if (m_out == nullptr || pipe(fds) != 0) return;
        dup2(fds[1], 2);
        close(fds[1]);
        m_thread = std::thread([this, in = fdopen(fds[0], "r")] {
            char* line = nullptr;
            size_t size = 0;
            while (getline(&line, &size, in) > 0)
                if (std::strstr(line, " WRN: ") != nullptr ||
                    std::strstr(line, " ERR: ") != nullptr) {
                    uint64_t from = 0, to = 0;
                    Span(line, m_utcOffset, &from, &to);
                    std::fprintf(m_out, "@%llu-%llu %s", static_cast<unsigned long long>(from),
                                 static_cast<unsigned long long>(to), line);
                    std::fflush(m_out);
                }
            std::free(line);
            std::fclose(in);
        });
    }
    ~WarningsKept() {
        std::fflush(stderr);
        // The pipe's end goes, so the reader sees its end; standard error stays open on
        // /dev/null, as the module's threads may still write to it: a closed descriptor 2 would
        // be given to the next descriptor the module opens, and its records would go there.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        } else {
            close(2);
        }
        if (m_thread.joinable()) m_thread.join();
        if (m_out != nullptr) std::fclose(m_out);
    }
    bool Kept() const { return m_thread.joinable(); }

private:
    // The span of CLOCK_MONOTONIC microseconds in which the module made a record read now: from
    // the start of the second its stamp names (a record held while its thread held a lock keeps
    // the second it was made in) to now. The stamp is local time `utcOffset` seconds ahead of UTC;
    // it is turned into seconds here, as the C library's own conversion reads the time zone
    // beside the module's threads.
    static void Span(const char* line, long utcOffset, uint64_t* from, uint64_t* to) {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        *to = NowMicros();
        *from = 0;
        for (const char* p = line; *p != 0; ++p) {
            int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
            if (!std::isdigit(static_cast<unsigned char>(*p)) ||
                std::sscanf(p, "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                            &second) != 6)
                continue;
            // Days since 1970-01-01 of the civil date (March-based years).
            const int y = year - (month <= 2 ? 1 : 0);
            const int era = (y >= 0 ? y : y - 399) / 400;
            const int yoe = y - era * 400;
            const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
            const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
            const int64_t days = int64_t(era) * 146097 + doe - 719468;
            const int64_t stamp = days * 86400 + hour * 3600 + minute * 60 + second - utcOffset;
            const int64_t ago = (int64_t(real.tv_sec) - stamp) * 1000000 + real.tv_nsec / 1000;
            if (ago >= 0 && uint64_t(ago) <= *to) *from = *to - uint64_t(ago);
            return;
        }
    }

    long m_utcOffset = 0;

    FILE* m_out;
    std::thread m_thread;
};

CK_SESSION_HANDLE UserSession() {
    CK_SLOT_ID slot = 0;
    if (!hmtest::WaitForTokenSlot(f, &slot)) return 0;
    for (int tries = 0; tries < 100; ++tries) {
        const CK_SESSION_HANDLE s = hmtest::OpenUserSession(f, hmtest::TestUserPin().c_str());
        if (s != 0) return s;
        Pause(50);
    }
    return 0;
}

// The unwrapping pairs, each noted in the ledger as made.
int RunSetup(const std::string& dir) {
    const CK_SESSION_HANDLE session = UserSession();
    if (session == 0) return 1;
    LedgerWriter ledger(dir, "setup", "A");
    for (const CK_KEY_TYPE type : {CKK_RSA, CKK_SM2}) {
        const std::string id = type == CKK_RSA ? "wrap-rsa" : "wrap-sm2";
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        Record r;
        r.op = "make";
        r.object = id;
        r.t0 = NowMicros();
        r.rv = GeneratePair(session, type, id + ".0", true, &pub, &prv);
        r.t1 = NowMicros();
        const Bytes key = Attr(session, pub, CKA_MODULUS);
        r.fields = {{"kind", type == CKK_RSA ? "rsa" : "sm2"},
                    {"label", id + ".0"},
                    {"parts", "pub,prv"},
                    {"value", storetest::Describe(key)},
                    {"key", hmtest::ToHex(key)},
                    {"steady", "1"}};
        ledger.Write(r);
        if (r.rv != CKR_OK || key.empty()) return 1;
    }
    // The certificate index: an empty table, a list of one entry that names no value.
    for (const bool table : {true, false}) {
        Bytes value(table ? kTableEntry * kTableEntries : kListHead, 0);
        if (!table) PutU16(&value, 20, 0xFFFF);
        AttributeList t;
        t.Number(CKA_CLASS, CKO_DATA)
            .Flag(CKA_TOKEN)
            .Flag(CKA_PRIVATE, CK_FALSE)
            .Add(CKA_LABEL, table ? kIndexTable : kIndexList, kIndexLabelSize)
            .Octets(CKA_VALUE, value);
        CK_OBJECT_HANDLE h = 0;
        if (f->C_CreateObject(session, t.data(), t.size(), &h) != CKR_OK) return 1;
    }
    return 0;
}

// The process's shared part: the unwrapping keys' public halves, a few certificates.
bool Prepare(CK_SESSION_HANDLE session, Shared& s) {
    for (const bool rsa : {true, false}) {
        AttributeList t;
        t.Number(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_LABEL, rsa ? "wrap-rsa.0" : "wrap-sm2.0");
        std::vector<CK_OBJECT_HANDLE> found;
        if (FindAll(session, t, &found) != CKR_OK || found.size() != 1) return false;
        const Bytes key = Attr(session, found[0], CKA_MODULUS);
        (rsa ? s.rsaWrap : s.sm2Wrap)
            .reset(rsa ? hmtest::RsaPublic(key, {1, 0, 1}) : hmtest::Sm2Public(key));
        if (!(rsa ? s.rsaWrap : s.sm2Wrap)) return false;
    }
    for (long serial = 1; serial <= 3; ++serial) {
        testcerts::CertSpec spec;
        spec.serial = serial;
        s.certs.push_back(testcerts::MakeCert(spec));
    }
    return true;
}

int RunWorker(Shared& s, int threads) {
    const CK_SESSION_HANDLE session = UserSession();
    if (session == 0 || !Prepare(session, s)) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") return 1;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back([&s, i] { Worker(s, i).Run(); });
    // The driver's quiet rounds: "quiet" (answered "still" once every thread holds still),
    // "step THREAD NAME" ("stepped"), "loud" ("loud").
    while (std::getline(std::cin, line) && line != "stop") {
        std::istringstream words(line);
        std::string command, step;
        int thread = -1;
        words >> command >> thread >> step;
        std::unique_lock<std::mutex> lock(s.quietMutex);
        if (command == "quiet") {
            s.quiet = true;
            s.quietChange.wait(lock, [&] { return s.stillThreads == threads; });
            std::cout << "still" << std::endl;
        } else if (command == "step") {
            s.stepThread = thread;
            s.step = step;
            s.stepDone = false;
            s.quietChange.notify_all();
            s.quietChange.wait(lock, [&] { return s.stepDone; });
            std::cout << "stepped" << std::endl;
        } else if (command == "loud") {
            s.quiet = false;
            s.stepThread = -1;
            s.quietChange.notify_all();
            std::cout << "loud" << std::endl;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.quietMutex);
        s.stop = true;
        s.quietChange.notify_all();
    }
    for (std::thread& t : running) t.join();
    std::cout << "done " << s.calls << " " << s.failed << std::endl;
    f->C_CloseSession(session);
    return 0;
}

// Every object this process lists: "obj CLASS LABEL PRIVATE VALUE KEYINDEX KEY" (VALUE the
// short form of CKA_VALUE, or of a key's CKA_MODULUS; KEY that modulus in hex), then for each
// private key "sig LABEL RV SIGNATURE TYPE" over "probe LABEL", and "end".
int RunProbe() {
    const CK_SESSION_HANDLE session = UserSession();
    if (session == 0) return 1;
    CK_RV rv = f->C_FindObjectsInit(session, nullptr, 0);
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    while (rv == CKR_OK && (rv = f->C_FindObjects(session, found, 64, &n)) == CKR_OK && n > 0)
        all.insert(all.end(), found, found + n);
    f->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        std::cout << "failed " << Hex(rv) << std::endl;
        return 1;
    }
    for (CK_OBJECT_HANDLE h : all) {
        std::vector<Bytes> v;
        rv = ReadAttributes(session, h,
                            {CKA_CLASS, CKA_LABEL, CKA_PRIVATE, CKA_VALUE, CKA_MODULUS,
                             CKA_KEY_INDEX, CKA_KEY_TYPE},
                            &v);
        CK_ULONG cls = 0, type = 0;
        if (rv == CKR_OK && v[0].size() == sizeof cls) std::memcpy(&cls, v[0].data(), sizeof cls);
        if (rv == CKR_OK && v[6].size() == sizeof type)
            std::memcpy(&type, v[6].data(), sizeof type);
        const bool key = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
        // A label ends at its first zero (the certificate index objects' carry theirs).
        std::string label = v.empty() || v[1].empty() ? "-" : Text(v[1]);
        label = label.substr(0, label.find('\0'));
        if (label.empty()) label = "-";
        std::cout << "obj " << Hex(rv == CKR_OK ? cls : rv) << " " << label << " "
                  << (v.size() > 2 && v[2].size() == 1 && v[2][0] ? 1 : 0) << " "
                  << (v.empty() ? "-" : storetest::Describe(key ? v[4] : v[3])) << " "
                  << (v.size() > 5 && v[5].size() == 1 ? int(v[5][0]) : -1) << " "
                  << (key && !v[4].empty() ? hmtest::ToHex(v[4]) : "-") << std::endl;
        if (cls != CKO_PRIVATE_KEY) continue;
        Bytes signature;
        const std::string message = "probe " + label;
        rv = Sign(session, type, h, hmtest::Str(message), &signature);
        std::cout << "sig " << label << " " << Hex(rv) << " "
                  << (signature.empty() ? "-" : hmtest::ToHex(signature)) << " "
                  << (type == CKK_RSA ? "rsa" : "sm2") << std::endl;
    }
    std::cout << "end" << std::endl;
    f->C_CloseSession(session);
    return 0;
}

}  // namespace

int RunClient(const std::vector<std::string>& args) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (args.size() < 4) return 2;
    const std::string name =
        args[0] + (args[0] == "setup" ? "" : "-" + args[3]) + (args.size() > 4 ? args[4] : "");
    WarningsKept warnings(args[2] + "/warnings-" + name);
    if (!warnings.Kept()) return 2;
    f = hmtest::LoadModule(args[1].c_str());
    if (f == nullptr) {
        std::cout << "failed load" << std::endl;
        return 1;
    }
    int rc = 2;
    if (args[0] == "setup") {
        rc = RunSetup(args[2]);
        std::cout << (rc == 0 ? "ready" : "failed") << std::endl;
    } else if (args[0] == "probe") {
        rc = RunProbe();
    } else if (args[0] == "worker" && (args.size() == 7 || (args.size() == 8 && args[7] == "adopt"))) {
        Shared s;
        s.dir = args[2];
        s.side = args[3];
        s.index = std::stoi(args[4]);
        s.seed = std::stoull(args[6]);
        s.adopt = args.size() == 8;
        rc = RunWorker(s, std::stoi(args[5]));
    }
    f->C_Finalize(nullptr);
    return rc;
}

}  // namespace model
