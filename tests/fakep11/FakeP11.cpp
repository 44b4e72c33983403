// The fake PKCS#11 module: tokens, certificates, key pairs and slot events in memory, driven
// by the script functions of FakeP11Control.h; signatures are made and checked in software.
// Functions the clients do not use answer CKR_FUNCTION_NOT_SUPPORTED.
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "p11/AuxFunctionList.h"
#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/FakeP11Control.h"
#include "tests/fakep11/FakeSigner.h"

namespace {

// A certificate with its public key object and, when `privateKey` is set, its private key.
struct Cert {
    // DER bytes of the certificate; signature lengths, moduli and verification are all derived
    // from it by `fakesign`.
    std::vector<unsigned char> der;
    std::vector<unsigned char> id;
    // A positive value reports CKA_ENCRYPT true on the public key object, and zero reports false.
    int encrypt;  // -1: no public key object
    std::string container;  // empty: the objects carry no CKA_CONTAINER_NAME
    std::vector<unsigned char> privateKey;  // PKCS#8 DER
};

// The kind is both a handle offset and an index into the class tables; `FindObjectsInit` loops
// over it from kCert to kPrivate, and `Locate` rejects the unused offset 3.
enum Kind { kCert = 0, kPublic = 1, kPrivate = 2 };

// A token stays in `slots` when removed; `present` decides whether calls see it. A successful
// C_SetPIN sets `retries` back to 6, and `signs` counts completed signatures.
struct Token {
    std::string label;
    CK_FLAGS flags = 0;
    std::string pin;
    CK_ULONG retries = 6;
    bool present = false;
    bool loggedIn = false;
    CK_ULONG signs = 0;
    std::vector<Cert> certs;
};

// `found` holds the handles matched at C_FindObjectsInit, and `next` is the cursor that
// C_FindObjects advances.
struct Search {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
};

// A running sign or verify operation.
struct Operation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    size_t cert = 0;
};

// A session can hold one sign and one verify operation at the same time, each started and ended on
// its own.
struct Session {
    CK_SLOT_ID slot;
    Search search;
    Operation sign;
    Operation verify;
};

// All fields are read and written under `lock`, except `signDelayUs`, which is atomic and is used
// outside it.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool initialized = false;
    unsigned references = 0;  // as in the module: every C_Initialize counts, even a repeated one
    unsigned generation = 0;  // bumped by C_Finalize to cancel waits
    bool armed = false;       // events are queued only after the first extended wait
    std::map<CK_SLOT_ID, Token> slots;
    // Pairs of slot and event: 1 for an insertion and 2 for a removal, taken in FIFO order by
    // WaitForSlotEventEx.
    std::deque<std::pair<CK_SLOT_ID, CK_ULONG>> events;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 0x100;
    // ~0UL means no insertion is scheduled.
    CK_SLOT_ID insertAfterList = ~0UL;
    // Together with `hasNextSetPin`, a one-shot result that the next C_SetPIN returns in place of
    // checking the PIN.
    CK_RV nextSetPin = CKR_OK;
    bool hasNextSetPin = false;
    CK_RV nextLabel = CKR_OK;
    bool hasNextLabel = false;
    bool retryFails = false;
    CK_ULONG setPinCalls = 0;
    std::string lastOldPin;
    std::string lastLoginPin;
    std::string trace;  // "Name(slot) " per call of the functions that Trace() names
    std::atomic<unsigned> signDelayUs{0};
    CK_ULONG blockedWaiters = 0;
    // Attribute lengths that a token answers in place of the true ones (fakep11_SetAttributeLength).
    std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> lengths;
};

State& S() {
    static State* state = new State;  // lives to process end: waiters may still hold it
    return *state;
}

// The tokens' slot lock, as our module holds it: a call on a session takes it before the
// state's lock, and C_Login holds it while its PIN dialog runs (fakep11_SetDialog), during
// which the same thread may call again. Counts the threads waiting for it.
class SlotHold {
public:
    // `try_lock` comes first, so an uncontended call or a re-entry on the owning thread is never
    // counted; only a thread that actually blocks raises `Waiters` until it gets the lock.
    SlotHold() {
        if (Lock().try_lock()) return;
        ++Waiters();
        Lock().lock();
        --Waiters();
    }
    ~SlotHold() { Lock().unlock(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

    // The count of threads currently blocked on the slot lock, read by fakep11_SlotWaiters without
    // any other lock.
    static std::atomic<CK_ULONG>& Waiters() {
        static std::atomic<CK_ULONG> waiters{0};
        return waiters;
    }

private:
    // The lock is recursive so that a PIN dialog run by C_Login can call back into session
    // functions on the same thread without deadlocking.
    static std::recursive_mutex& Lock() {
        static std::recursive_mutex* lock = new std::recursive_mutex;  // see S()
        return *lock;
    }
};

// The PIN dialog that a C_Login with the prompt value runs on the caller's thread.
struct Dialog {
    // fakep11_SetDialog stores `arg` before `run`, and C_Login loads `run` first.
    std::atomic<void (*)(void*)> run{nullptr};
    std::atomic<void*> arg{nullptr};
};

Dialog& D() {
    static Dialog* dialog = new Dialog;  // see S()
    return *dialog;
}

// Object handles: slot * 0x10000 + certificate index * 4 + kind + 1.
CK_OBJECT_HANDLE Handle(CK_SLOT_ID slot, size_t cert, int kind) {
    // The trailing +1 keeps slot 0's first certificate off handle 0. Example: slot 2, certificate
    // 3, kPrivate gives 0x20000 + 12 + 2 + 1 = 0x2000F.
    return slot * 0x10000 + cert * 4 + kind + 1;
}

void Trace(State& s, const char* name, CK_SLOT_ID slot) {
    // Appends entries such as "Login(1) ", read back by fakep11_Trace.
    s.trace += std::string(name) + "(" + std::to_string(slot) + ") ";
}

// Blank-fills a fixed-width PKCS#11 text field and cuts off longer text; no NUL terminator is
// written.
void Pad(CK_UTF8CHAR* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

void QueueEvent(State& s, CK_SLOT_ID slot, CK_ULONG event) {
    // Until the first extended wait arms the queue, insertions and removals leave no event behind,
    // so a first waiter does not see old ones.
    if (!s.armed) return;
    s.events.emplace_back(slot, event);
    s.changed.notify_all();
}

void DropSessions(State& s, CK_SLOT_ID slot) {
    for (auto it = s.sessions.begin(); it != s.sessions.end();)
        it = it->second.slot == slot ? s.sessions.erase(it) : std::next(it);
    // With its sessions gone, the token is no longer logged in.
    s.slots[slot].loggedIn = false;
}

Token* PresentToken(State& s, CK_SLOT_ID slot) {
    auto it = s.slots.find(slot);
    return it != s.slots.end() && it->second.present ? &it->second : nullptr;
}

Session* FindSession(State& s, CK_SESSION_HANDLE h) {
    auto it = s.sessions.find(h);
    return it == s.sessions.end() ? nullptr : &it->second;
}

// Every call runs `fn(s)` under the state's lock.
template <class Fn>
auto Locked(Fn&& fn) {
    State& s = S();
    // `fn` runs while the state's lock is held, and its result is passed through unchanged.
    std::lock_guard<std::mutex> g(s.lock);
    return fn(s);
}

// A call that needs the library initialized.
template <class Fn>
CK_RV Initialized(Fn&& fn) {
    return Locked(
        [&](State& s) -> CK_RV { return s.initialized ? fn(s) : CKR_CRYPTOKI_NOT_INITIALIZED; });
}

// A call on an open session: `fn(s, session)`.
template <class Fn>
CK_RV InSession(CK_SESSION_HANDLE h, Fn&& fn) {
    // The slot lock is taken before the state's lock, the same order C_Login uses, which holds the
    // slot lock while its dialog runs and then takes the state's lock.
    SlotHold slot;
    return Locked([&](State& s) -> CK_RV {
        Session* session = FindSession(s, h);
        return session == nullptr ? CKR_SESSION_HANDLE_INVALID : fn(s, *session);
    });
}

// A call on an open session whose token is present: `fn(s, session, token)`; `absent` where
// the token is gone.
template <class Fn>
CK_RV OnToken(CK_SESSION_HANDLE h, CK_RV absent, Fn&& fn) {
    return InSession(h, [&](State& s, Session& session) -> CK_RV {
        Token* token = PresentToken(s, session.slot);
        // `absent` lets each caller choose the code for a removed token, CKR_DEVICE_REMOVED or
        // CKR_TOKEN_NOT_PRESENT.
        return token == nullptr ? absent : fn(s, session, *token);
    });
}

// Copies `text` into `out` of `size` bytes as a C string, cut to fit; returns the bytes copied.
CK_ULONG CopyOut(const std::string& text, char* out, CK_ULONG size) {
    // A size of 0 writes nothing, not even a terminator. Example: size 4 and text "abcdef" copy
    // "abc" plus a NUL and return 3.
    if (size == 0) return 0;
    const size_t n = std::min<size_t>(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Defines a Stub_ function with the right parameters for every function that CK_PKCS11_FUNCTIONS
// lists; each one only answers not supported.
#define FAKE_STUB_(name, params) \
    CK_RV Stub_##name params { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_PKCS11_FUNCTIONS(FAKE_STUB_)
#undef FAKE_STUB_
#pragma GCC diagnostic pop

CK_RV Initialize(CK_VOID_PTR) {
    return Locked([](State& s) -> CK_RV {
        // FAKEP11_INIT_RV forces the result, parsed with base 0 so that hex values work; when it
        // is set, nothing is counted or initialized.
        if (const char* rv = std::getenv("FAKEP11_INIT_RV")) return std::strtoul(rv, nullptr, 0);
        // Two C_Initialize calls therefore need two C_Finalize calls before the library actually
        // ends.
        if (++s.references > 1) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        s.initialized = true;
        return CKR_OK;
    });
}

CK_RV Finalize(CK_VOID_PTR reserved) {
    // A non-null reserved pointer is rejected before the lock is taken and before any reference is
    // dropped.
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    return Initialized([](State& s) -> CK_RV {
        // Only the last reference ends the library and wakes the waits.
        if (--s.references > 0) return CKR_OK;
        s.initialized = false;
        // Disarming means events are dropped again until the next extended wait after a new
        // C_Initialize.
        s.armed = false;
        s.events.clear();
        s.sessions.clear();
        for (auto& [id, token] : s.slots) token.loggedIn = false;
        s.trace += "Finalize ";
        // Raising the generation wakes blocked WaitForSlotEventEx calls, which compare it with the
        // value they saved and return not initialized.
        ++s.generation;
        s.changed.notify_all();
        return CKR_OK;
    });
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return Initialized([&](State& s) -> CK_RV {
        if (count == nullptr) return CKR_ARGUMENTS_BAD;
        std::vector<CK_SLOT_ID> ids;
        for (auto& [id, token] : s.slots)
            if (!present || token.present) ids.push_back(id);
        // A null list is a count query; it does not trigger the scheduled insertion.
        if (list == nullptr) {
            *count = ids.size();
            return CKR_OK;
        }
        // A buffer that is too small gets the needed count, its list is left untouched, and no
        // insertion happens.
        if (*count < ids.size()) {
            *count = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), list);
        *count = ids.size();
        // After the first full listing, the scheduled slot becomes present and queues an insert
        // event, once. When only present slots were asked for, the list just returned still leaves
        // it out, because `ids` was built first.
        if (s.slots.count(s.insertAfterList)) {
            s.slots[s.insertAfterList].present = true;
            QueueEvent(s, s.insertAfterList, 1);
            s.insertAfterList = ~0UL;
        }
        return CKR_OK;
    });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return Initialized([&](State& s) -> CK_RV {
        auto it = s.slots.find(slot);
        if (it == s.slots.end()) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        std::memset(info, 0, sizeof *info);
        Pad(info->slotDescription, sizeof info->slotDescription,
            "Fake reader " + std::to_string(slot));
        Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
        info->flags =
            CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (it->second.present ? CKF_TOKEN_PRESENT : 0);
        return CKR_OK;
    });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return Initialized([&](State& s) -> CK_RV {
        Token* token = PresentToken(s, slot);
        if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        std::memset(info, 0, sizeof *info);
        // The label is copied raw: tests put NULs and blanks in it on purpose.
        std::memset(info->label, ' ', sizeof info->label);
        // At most 32 bytes are copied; the rest of the field stays blank.
        std::memcpy(info->label, token->label.data(), std::min<size_t>(32, token->label.size()));
        Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
        Pad(info->model, sizeof info->model, "FakeToken");
        Pad(info->serialNumber, sizeof info->serialNumber, "FK" + std::to_string(slot));
        // The initialized and user-PIN-initialized flags are always added to the scripted flags.
        info->flags = token->flags | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        info->ulMaxPinLen = 16;
        info->ulMinPinLen = 6;
        return CKR_OK;
    });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    // Unlike most calls, this one does not check initialization. It knows only the RSA key-pair
    // generation mechanism, and a null `info` also returns CKR_MECHANISM_INVALID.
    return Locked([&](State& s) -> CK_RV {
        if (PresentToken(s, slot) == nullptr) return CKR_TOKEN_NOT_PRESENT;
        if (type != CKM_RSA_PKCS_KEY_PAIR_GEN || info == nullptr) return CKR_MECHANISM_INVALID;
        info->ulMinKeySize = 1024;
        info->ulMaxKeySize = 2048;
        info->flags = CKF_HW;
        return CKR_OK;
    });
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    return Initialized([&](State& s) -> CK_RV {
        if (out == nullptr) return CKR_ARGUMENTS_BAD;
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (PresentToken(s, slot) == nullptr) return CKR_TOKEN_NOT_PRESENT;
        *out = s.nextSession++;
        s.sessions[*out] = Session{slot, {}, {}, {}};
        Trace(s, "OpenSession", slot);
        return CKR_OK;
    });
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    return InSession(h, [&](State& s, Session& session) -> CK_RV {
        const CK_SLOT_ID slot = session.slot;
        s.sessions.erase(h);  // `session` is gone from here on
        Trace(s, "CloseSession", slot);
        // As PKCS#11 says: the last session of a token ends its login.
        bool last = true;
        // `last` stays true only if no remaining session belongs to the same slot.
        for (const auto& [handle, other] : s.sessions) last = last && other.slot != slot;
        if (last) s.slots[slot].loggedIn = false;
        return CKR_OK;
    });
}

bool Exists(const Token& token, size_t index, int kind) {
    const Cert& cert = token.certs[index];
    if (kind == kPublic) return cert.encrypt >= 0;
    if (kind == kPrivate) return !cert.privateKey.empty();
    return kind == kCert;
}

bool SameBytes(const CK_ATTRIBUTE& a, const void* data, size_t len) {
    // A zero length matches without reading `pValue`, so a null value with length 0 matches an
    // empty id.
    return a.ulValueLen == len && (len == 0 || std::memcmp(a.pValue, data, len) == 0);
}

bool MatchesOne(const Cert& cert, int kind, const CK_ATTRIBUTE& a) {
    static const CK_OBJECT_CLASS kClasses[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY};
    if (a.type == CKA_CLASS) {
        // The class is a CK_ULONG: a shorter value is not that class.
        return SameBytes(a, &kClasses[kind], sizeof(CK_OBJECT_CLASS));
    }
    // Only a one-byte CK_TRUE matches; every object is a token object.
    if (a.type == CKA_TOKEN) return a.ulValueLen == 1 && *static_cast<CK_BBOOL*>(a.pValue) == CK_TRUE;
    if (a.type == CKA_ID) return SameBytes(a, cert.id.data(), cert.id.size());
    if (a.type == CKA_CONTAINER_NAME)
        return !cert.container.empty() && SameBytes(a, cert.container.data(), cert.container.size());
    if (a.type == CKA_ENCRYPT && kind == kPublic) {
        const CK_BBOOL enc = cert.encrypt > 0 ? CK_TRUE : CK_FALSE;
        return SameBytes(a, &enc, 1);
    }
    // Any other attribute type fails the match, so a template with such an attribute finds
    // nothing.
    return false;
}

bool Matches(const Token& token, size_t index, int kind, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
    if (!Exists(token, index, kind)) return false;
    // As in our module, private objects are found only after a user login.
    if (kind == kPrivate && !token.loggedIn) return false;
    // An empty template (n == 0) matches every existing object that may be seen.
    for (CK_ULONG i = 0; i < n; ++i)
        if (!MatchesOne(token.certs[index], kind, tmpl[i])) return false;
    return true;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
    return OnToken(h, CKR_DEVICE_REMOVED, [&](State&, Session& session, Token& token) -> CK_RV {
        // As in our module, a new search replaces a running one.
        session.search = Search{};
        session.search.active = true;
        // Results are ordered by certificate index, then certificate, public key, private key.
        for (size_t i = 0; i < token.certs.size(); ++i)
            for (int kind = kCert; kind <= kPrivate; ++kind)
                if (Matches(token, i, kind, tmpl, n))
                    session.search.found.push_back(Handle(session.slot, i, kind));
        return CKR_OK;
    });
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    return InSession(h, [&](State&, Session& session) -> CK_RV {
        if (out == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
        if (!session.search.active) return CKR_OPERATION_NOT_INITIALIZED;
        *count = 0;
        Search& search = session.search;
        // Returns up to `max` handles per call; once the results run out, the count is 0 and the
        // call still succeeds.
        while (*count < max && search.next < search.found.size())
            out[(*count)++] = search.found[search.next++];
        return CKR_OK;
    });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    return InSession(h, [&](State&, Session& session) -> CK_RV {
        if (!session.search.active) return CKR_OPERATION_NOT_INITIALIZED;
        session.search = Search{};
        return CKR_OK;
    });
}

CK_RV PutValue(CK_ATTRIBUTE& a, const void* data, size_t len) {
    // A null `pValue` is a length query. A buffer that is too small gets the true length and
    // CKR_BUFFER_TOO_SMALL, with nothing copied.
    if (a.pValue == nullptr) {
        a.ulValueLen = len;
        return CKR_OK;
    }
    if (a.ulValueLen < len) {
        a.ulValueLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(a.pValue, data, len);
    a.ulValueLen = len;
    return CKR_OK;
}

// The certificate index and kind of an object handle of the session's token, or false.
bool Locate(State& s, const Session& session, CK_OBJECT_HANDLE object, size_t* index, int* kind) {
    Token* token = PresentToken(s, session.slot);
    // Handles at or below the slot's base are rejected. Example: in slot 1, handle 0x10007 gives
    // local 6, so index 1 and kind 2 (private).
    if (token == nullptr || object <= session.slot * 0x10000) return false;
    const CK_OBJECT_HANDLE local = object - session.slot * 0x10000 - 1;
    *index = local / 4;
    *kind = static_cast<int>(local % 4);
    return *index < token->certs.size() && *kind <= kPrivate && Exists(*token, *index, *kind);
}

CK_RV TrueAttribute(const Cert& cert, int kind, CK_ATTRIBUTE& a) {
    static const CK_OBJECT_CLASS kClasses[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY};
    const CK_BBOOL enc = cert.encrypt > 0 ? CK_TRUE : CK_FALSE;
    switch (a.type) {
        case CKA_CLASS: return PutValue(a, &kClasses[kind], sizeof(CK_OBJECT_CLASS));
        case CKA_ID: return PutValue(a, cert.id.data(), cert.id.size());
        case CKA_CONTAINER_NAME:
            // A `break` here leads to CKR_ATTRIBUTE_TYPE_INVALID: this object does not have the
            // attribute.
            if (cert.container.empty()) break;
            return PutValue(a, cert.container.data(), cert.container.size());
        case CKA_VALUE:
            if (kind != kCert) break;
            return PutValue(a, cert.der.data(), cert.der.size());
        case CKA_ENCRYPT:
            if (kind != kPublic) break;
            return PutValue(a, &enc, 1);
        case CKA_MODULUS: {
            if (kind != kPublic) break;
            // The modulus is extracted from the certificate DER on every query.
            const auto modulus = fakesign::ModulusOf(cert.der);
            return PutValue(a, modulus.data(), modulus.size());
        }
    }
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

// A length set by fakep11_SetAttributeLength: answered to a length query; a value of that
// length is all zero bytes.
CK_RV ScriptedLength(CK_ATTRIBUTE& a, CK_ULONG length) {
    // Example: with a scripted length of 8, a 16-byte buffer gets 8 zero bytes and CKR_OK; a
    // 4-byte buffer gets nothing written, ulValueLen 8 and CKR_BUFFER_TOO_SMALL.
    if (a.pValue != nullptr && a.ulValueLen >= length) std::memset(a.pValue, 0, length);
    const bool fits = a.pValue == nullptr || a.ulValueLen >= length;
    a.ulValueLen = length;
    return fits ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

CK_RV OneAttribute(const State& s, const Cert& cert, int kind, CK_ATTRIBUTE& a) {
    auto scripted = s.lengths.find(a.type);
    if (scripted == s.lengths.end()) return TrueAttribute(cert, kind, a);
    // A null-value probe checks whether the object has the attribute without writing anything.
    CK_ATTRIBUTE probe = {a.type, nullptr, 0};
    const CK_RV rv = TrueAttribute(cert, kind, probe);
    if (rv != CKR_OK) return rv;  // the object has no such attribute
    return ScriptedLength(a, scripted->second);
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
    return InSession(h, [&](State& s, Session& session) -> CK_RV {
        size_t index = 0;
        int kind = 0;
        if (!Locate(s, session, object, &index, &kind)) return CKR_OBJECT_HANDLE_INVALID;
        const Cert& cert = s.slots[session.slot].certs[index];
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < n; ++i) {
            const CK_RV one = OneAttribute(s, cert, kind, tmpl[i]);
            // Every attribute is processed even after a failure; the call returns the last non-OK
            // result.
            if (one == CKR_ATTRIBUTE_TYPE_INVALID) tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (one != CKR_OK) rv = one;
        }
        return rv;
    });
}

CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
    return OnToken(h, CKR_DEVICE_REMOVED, [&](State& s, Session&, Token& token) -> CK_RV {
        // The call count and the old PIN are recorded before any scripted result or PIN check, so
        // tests see them on failed calls too.
        ++s.setPinCalls;
        s.lastOldPin.assign(reinterpret_cast<char*>(oldPin), oldLen);
        // The scripted result is returned without comparing PINs or changing retries.
        if (s.hasNextSetPin) {
            s.hasNextSetPin = false;
        s.hasNextLabel = false;
            return s.nextSetPin;
        }
        // A locked token answers CKR_PIN_LOCKED without counting down any further.
        if (token.retries == 0) return CKR_PIN_LOCKED;
        if (s.lastOldPin != token.pin) {
            // Example: with 2 retries, a wrong old PIN leaves 1 and returns CKR_PIN_INCORRECT; the
            // next wrong one leaves 0 and returns CKR_PIN_LOCKED.
            --token.retries;
            return token.retries == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        }
        token.pin.assign(reinterpret_cast<char*>(newPin), newLen);
        token.retries = 6;
        token.flags &= ~CKF_USER_PIN_TO_BE_CHANGED;
        return CKR_OK;
    });
}

// The user PIN, or the configured value with which our module asks for the PIN in its
// dialog: the fake takes that as a PIN entered there.
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    const auto& prompt = GetModuleConfig().loginPromptValue;
    // A dialog login is one whose PIN bytes equal the configured prompt value over that value's
    // whole size.
    const bool dialog = pin && len == sizeof prompt && std::memcmp(pin, prompt, len) == 0;
    SlotHold slot;
    // The dialog runs while the slot lock is held but outside the state's lock, so it may call
    // into the module again on this thread.
    if (void (*run)(void*) = D().run.load(); dialog && run != nullptr) run(D().arg.load());
    return OnToken(h, CKR_DEVICE_REMOVED, [&](State& s, Session& session, Token& token) -> CK_RV {
        if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
        Trace(s, "Login", session.slot);
        // The PIN is recorded before the already-logged-in check, so even a refused login updates
        // fakep11_LastLoginPin.
        s.lastLoginPin.assign(reinterpret_cast<char*>(pin), pin ? len : 0);
        if (token.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
        // Dialog logins skip the PIN comparison and always succeed unless the token is already
        // logged in.
        if (!dialog && s.lastLoginPin != token.pin) {
            // Retries never drop below 0; a locked token keeps answering CKR_PIN_LOCKED.
            if (token.retries > 0) --token.retries;
            return token.retries == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        }
        token.loggedIn = true;
        return CKR_OK;
    });
}

CK_RV Logout(CK_SESSION_HANDLE h) {
    return InSession(h, [&](State& s, Session& session) -> CK_RV {
        Trace(s, "Logout", session.slot);
        // Logout does not check that the token is present.
        Token& token = s.slots[session.slot];
        if (!token.loggedIn) return CKR_USER_NOT_LOGGED_IN;
        token.loggedIn = false;
        return CKR_OK;
    });
}

// Starts a sign (wanted kPrivate) or verify (kPublic) operation of the session.
CK_RV OperationInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, int wanted) {
    return InSession(h, [&](State& s, Session& session) -> CK_RV {
        if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
        Operation& op = wanted == kPrivate ? session.sign : session.verify;
        if (op.active) return CKR_OPERATION_ACTIVE;
        size_t index = 0;
        int kind = 0;
        // The handle's kind must match the operation, so a certificate or public key handle cannot
        // start a signature.
        if (!Locate(s, session, key, &index, &kind) || kind != wanted)
            return CKR_KEY_HANDLE_INVALID;
        if (wanted == kPrivate && !s.slots[session.slot].loggedIn) return CKR_USER_NOT_LOGGED_IN;
        const Cert& cert = s.slots[session.slot].certs[index];
        // A signature length of 0 means the mechanism does not fit this certificate's key.
        if (fakesign::SignatureLength(cert.der, mechanism->mechanism) == 0)
            return CKR_KEY_TYPE_INCONSISTENT;
        Trace(s, wanted == kPrivate ? "SignInit" : "VerifyInit", session.slot);
        // The operation remembers the certificate index; C_Sign and C_Verify read the key from it.
        op = Operation{true, mechanism->mechanism, index};
        return CKR_OK;
    });
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    const CK_RV rv = OperationInit(h, mechanism, key, kPrivate);
    // Holds the operation open a while, as a token does, so that overlapping callers meet it.
    const unsigned delay = S().signDelayUs.load();
    // The sleep comes after the slot and state locks have been released, so other callers can run
    // while this one is held up.
    if (delay != 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    return rv;
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return OperationInit(h, mechanism, key, kPublic);
}

// A size query or a buffer that is too small keeps the operation, as PKCS#11 says.
CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    return InSession(h, [&](State& s, Session& session) -> CK_RV {
        if (!session.sign.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (sigLen == nullptr || (data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
        Token& token = s.slots[session.slot];
        const Cert& cert = token.certs[session.sign.cert];
        const size_t need = fakesign::SignatureLength(cert.der, session.sign.mechanism);
        // A null buffer is a size query (CKR_OK); a buffer that is too small gets the needed size
        // and CKR_BUFFER_TOO_SMALL.
        if (sig == nullptr || *sigLen < need) {
            const CK_RV rv = sig == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
            *sigLen = need;
            return rv;
        }
        // The operation ends before signing, so a failed `fakesign::Sign` also ends it.
        session.sign.active = false;
        fakesign::Bytes out;
        const CK_RV rv = fakesign::Sign(cert.privateKey, session.sign.mechanism, data, len, &out);
        if (rv != CKR_OK) return rv;
        std::memcpy(sig, out.data(), out.size());
        *sigLen = out.size();
        ++token.signs;
        Trace(s, "Sign", session.slot);
        return CKR_OK;
    });
}

CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    return InSession(h, [&](State& s, Session& session) -> CK_RV {
        if (!session.verify.active) return CKR_OPERATION_NOT_INITIALIZED;
        // Any call ends the verify operation, even one that is then refused for bad arguments.
        session.verify.active = false;
        if ((data == nullptr && len != 0) || sig == nullptr) return CKR_ARGUMENTS_BAD;
        const Cert& cert = s.slots[session.slot].certs[session.verify.cert];
        return fakesign::Verify(cert.der, session.verify.mechanism, data, len, sig, sigLen);
    });
}

CK_FUNCTION_LIST& List() {
    // Built once: every entry starts as its stub, and the implemented functions then replace
    // theirs.
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST l{};
        l.version = {2, 20};
#define FAKE_MEMBER_(name, params) l.name = Stub_##name;
        CK_PKCS11_FUNCTIONS(FAKE_MEMBER_)
#undef FAKE_MEMBER_
        l.C_Initialize = Initialize;
        l.C_Finalize = Finalize;
        l.C_GetSlotList = GetSlotList;
        l.C_GetSlotInfo = GetSlotInfo;
        l.C_GetTokenInfo = GetTokenInfo;
        l.C_GetMechanismInfo = GetMechanismInfo;
        l.C_OpenSession = OpenSession;
        l.C_CloseSession = CloseSession;
        l.C_FindObjectsInit = FindObjectsInit;
        l.C_FindObjects = FindObjects;
        l.C_FindObjectsFinal = FindObjectsFinal;
        l.C_GetAttributeValue = GetAttributeValue;
        l.C_SetPIN = SetPIN;
        l.C_Login = Login;
        l.C_Logout = Logout;
        l.C_SignInit = SignInit;
        l.C_Sign = Sign;
        l.C_VerifyInit = VerifyInit;
        l.C_Verify = Verify;
        return l;
    }();
    return list;
}

// ---- auxiliary list ---------------------------------------------------------------------

[[maybe_unused]] CK_RV SetTokenLabel(CK_SLOT_ID slot, CK_VOID_PTR, CK_ULONG, CK_ULONG, const char* label) {
    // A null label is refused before the lock is taken.
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    return Locked([&](State& s) -> CK_RV {
        if (!s.slots.count(slot)) return CKR_SLOT_ID_INVALID;
        Token* token = PresentToken(s, slot);
        if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
        // The one-shot scripted result only applies once the slot and presence checks have passed.
        if (s.hasNextLabel) {
            s.hasNextLabel = false;
            return s.nextLabel;
        }
        // Labels longer than 32 bytes are refused, and the stored label is left as it was.
        if (std::strlen(label) > 32) return CKR_ARGUMENTS_BAD;
        token->label = label;
        return CKR_OK;
    });
}

[[maybe_unused]] CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_ULONG_PTR event, CK_ULONG_PTR param, CK_VOID_PTR reserved) {
    if ((flags != 0 && flags != CKF_DONT_BLOCK) || slot == nullptr || reserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    State& s = S();
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The queue is armed even by a non-blocking call that finds no event.
    s.armed = true;
    const unsigned generation = s.generation;
    if (s.events.empty() && flags == CKF_DONT_BLOCK) return CKR_NO_EVENT;
    ++s.blockedWaiters;
    s.changed.notify_all();
    // Waits until an event is queued or C_Finalize raises the generation.
    s.changed.wait(g, [&] { return !s.events.empty() || s.generation != generation; });
    --s.blockedWaiters;
    // A finalize during the wait ends it as not initialized; no event is taken.
    if (s.generation != generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = s.events.front().first;
    if (event) *event = s.events.front().second;
    if (param) *param = 0;
    s.events.pop_front();
    return CKR_OK;
}

[[maybe_unused]] CK_RV GetPinRetryCount(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_ULONG_PTR count) {
    return OnToken(h, CKR_TOKEN_NOT_PRESENT, [&](State& s, Session&, Token& token) -> CK_RV {
        // fakep11_SetRetryCountFails makes this call fail with a device error.
        if (s.retryFails) return CKR_DEVICE_ERROR;
        if (count) *count = token.retries;
        return CKR_OK;
    });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = &List();
    return CKR_OK;
}

#ifndef FAKEP11_NO_AUX
__attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    // FAKEP11_AUX_RV forces the result, parsed as in C_Initialize, and `*out` is left unset.
    if (const char* rv = std::getenv("FAKEP11_AUX_RV")) return std::strtoul(rv, nullptr, 0);
    // The static list is filled in again on every call and always returns the same pointer.
    static _AUX_FUNC_LIST aux{};
    aux.versionMajor = 1;
    aux.versionMinor = 0;
    aux.E_SetTokenLabel = SetTokenLabel;
    aux.E_WaitForSlotEventEx = WaitForSlotEventEx;
    aux.E_GetPinRetryCount = GetPinRetryCount;
    *out = &aux;
    return CKR_OK;
}
#endif

// ---- script -------------------------------------------------------------------------------

void fakep11_Reset(void) {
    // The dialog is cleared outside the state's lock because it is stored in atomics.
    D().run = nullptr;
    D().arg = nullptr;
    // This leaves untouched the initialization, reference count, generation, armed flag, session
    // handle counter, blocked-waiter count and any scripted label result.
    Locked([](State& s) {
        s.slots.clear();
        s.events.clear();
        s.sessions.clear();
        s.insertAfterList = ~0UL;
        s.hasNextSetPin = false;
        s.retryFails = false;
        s.setPinCalls = 0;
        s.lastOldPin.clear();
        s.lastLoginPin.clear();
        s.trace.clear();
        s.signDelayUs = 0;
        s.lengths.clear();
    });
}

void fakep11_AddToken(CK_SLOT_ID slot, const char* label, CK_FLAGS flags, const char* pin, CK_ULONG retries, int present) {
    Locked([&](State& s) {
        Token& t = s.slots[slot];
        // Replacing the whole Token drops any certificates, login and sign count from earlier.
        t = Token{};
        // Labels are cut to 32 bytes, the width of the token info field.
        t.label.assign(label, std::min<size_t>(32, std::strlen(label)));
        t.flags = flags;
        t.pin = pin;
        t.retries = retries;
        t.present = present != 0;
    });
}

void fakep11_AddCert(CK_SLOT_ID slot, const unsigned char* der, CK_ULONG derLen, const unsigned char* id, CK_ULONG idLen, int encrypt) {
    Locked([&](State& s) {
        // A plain certificate gets no container name and no private key object.
        s.slots[slot].certs.push_back(Cert{{der, der + derLen}, {id, id + idLen}, encrypt, {}, {}});
    });
}

void fakep11_AddKeyPair(CK_SLOT_ID slot, const unsigned char* der, CK_ULONG derLen, const char* container,
                        const unsigned char* key, CK_ULONG keyLen, int encrypt) {
    Locked([&](State& s) {
        Cert cert{{der, der + derLen}, {}, encrypt, container, {}};
        // The object id is the container name's bytes.
        cert.id.assign(container, container + std::strlen(container));
        // A null key adds no private key object, so signing with this pair is not possible.
        if (key != nullptr) cert.privateKey.assign(key, key + keyLen);
        s.slots[slot].certs.push_back(std::move(cert));
    });
}

void fakep11_Insert(CK_SLOT_ID slot) {
    Locked([&](State& s) {
        // The insert event is queued only if an extended wait has armed the queue.
        s.slots[slot].present = true;
        QueueEvent(s, slot, 1);
    });
}

void fakep11_Remove(CK_SLOT_ID slot) {
    Locked([&](State& s) {
        s.slots[slot].present = false;
        // A removal drops the slot's sessions and ends its login before the event is queued.
        DropSessions(s, slot);
        QueueEvent(s, slot, 2);
    });
}

void fakep11_InsertAfterSlotList(CK_SLOT_ID slot) {
    // Only takes effect at the next full C_GetSlotList; see GetSlotList.
    Locked([&](State& s) { s.insertAfterList = slot; });
}

void fakep11_SetNextLabelResult(CK_RV rv) {
    Locked([&](State& s) {
        s.nextLabel = rv;
        s.hasNextLabel = true;
    });
}

void fakep11_SetNextSetPinResult(CK_RV rv) {
    Locked([&](State& s) {
        s.nextSetPin = rv;
        s.hasNextSetPin = true;
    });
}

void fakep11_SetRetries(CK_SLOT_ID slot, CK_ULONG retries) {
    Locked([&](State& s) { s.slots[slot].retries = retries; });
}

void fakep11_SetRetryCountFails(int fails) {
    Locked([&](State& s) { s.retryFails = fails != 0; });
}

CK_ULONG fakep11_SetPinCalls(void) {
    return Locked([](State& s) { return s.setPinCalls; });
}

CK_ULONG fakep11_LastOldPin(char* out, CK_ULONG size) {
    return Locked([&](State& s) { return CopyOut(s.lastOldPin, out, size); });
}

CK_ULONG fakep11_OpenSessionCount(void) {
    return Locked([](State& s) -> CK_ULONG { return s.sessions.size(); });
}

CK_ULONG fakep11_BlockedWaiters(void) {
    return Locked([](State& s) { return s.blockedWaiters; });
}

CK_ULONG fakep11_Retries(CK_SLOT_ID slot) {
    // The `count` check keeps the query from creating a slot entry through `operator[]`.
    return Locked([&](State& s) { return s.slots.count(slot) ? s.slots[slot].retries : 0; });
}

CK_ULONG fakep11_Label(CK_SLOT_ID slot, char* out, CK_ULONG size) {
    return Locked([&](State& s) {
        return s.slots.count(slot) ? CopyOut(s.slots[slot].label, out, size) : 0;
    });
}

CK_ULONG fakep11_LastLoginPin(unsigned char* out, CK_ULONG size) {
    return Locked([&](State& s) -> CK_ULONG {
        // Raw bytes with no terminator, cut to `size`.
        const size_t n = std::min<size_t>(size, s.lastLoginPin.size());
        std::memcpy(out, s.lastLoginPin.data(), n);
        return n;
    });
}

CK_ULONG fakep11_Trace(char* out, CK_ULONG size) {
    return Locked([&](State& s) -> CK_ULONG {
        CopyOut(s.trace, out, size);
        // Returns the full trace length, so a caller can tell when the copy was cut.
        return s.trace.size();
    });
}

void fakep11_SetDialog(void (*dialog)(void*), void* arg) {
    // `arg` is stored before `run`; see Dialog.
    D().arg = arg;
    D().run = dialog;
}

CK_ULONG fakep11_SlotWaiters(void) { return SlotHold::Waiters().load(); }

void fakep11_SetSignDelay(CK_ULONG microseconds) {
    // Atomic, so it is set without the state's lock; fakep11_Reset sets it back to 0.
    S().signDelayUs = static_cast<unsigned>(microseconds);
}

void fakep11_SetAttributeLength(CK_ATTRIBUTE_TYPE type, CK_ULONG length) {
    // The length applies to that attribute on every object that has it, until fakep11_Reset.
    Locked([&](State& s) { s.lengths[type] = length; });
}

void fakep11_ClearTrace(void) {
    Locked([](State& s) { s.trace.clear(); });
}

CK_ULONG fakep11_SignCount(CK_SLOT_ID slot) {
    return Locked([&](State& s) { return s.slots.count(slot) ? s.slots[slot].signs : 0; });
}

int fakep11_IsLoggedIn(CK_SLOT_ID slot) {
    return Locked([&](State& s) { return s.slots.count(slot) && s.slots[slot].loggedIn ? 1 : 0; });
}

int fakep11_IsInitialized(void) {
    return Locked([](State& s) { return s.initialized ? 1 : 0; });
}

}  // extern "C"
