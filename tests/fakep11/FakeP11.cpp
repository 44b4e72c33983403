// The fake PKCS#11 module: tokens, certificates and slot events in memory, driven by the
// script functions of FakeP11Control.h. Functions the clients do not use answer
// CKR_FUNCTION_NOT_SUPPORTED.
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"
#include "tests/fakep11/FakeP11Control.h"

namespace {

struct Cert {
    std::vector<unsigned char> der;
    std::vector<unsigned char> id;
    int encrypt;  // -1: no public key object
};

struct Token {
    std::string label;
    CK_FLAGS flags = 0;
    std::string pin;
    CK_ULONG retries = 6;
    bool present = false;
    std::vector<Cert> certs;
};

struct Search {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
};

struct Session {
    CK_SLOT_ID slot;
    Search search;
};

struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool initialized = false;
    unsigned generation = 0;  // bumped by C_Finalize to cancel waits
    bool armed = false;       // events are queued only after the first extended wait
    std::map<CK_SLOT_ID, Token> slots;
    std::deque<std::pair<CK_SLOT_ID, CK_ULONG>> events;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 0x100;
    CK_SLOT_ID insertAfterList = ~0UL;
    CK_RV nextSetPin = CKR_OK;
    bool hasNextSetPin = false;
    bool retryFails = false;
    CK_ULONG setPinCalls = 0;
    std::string lastOldPin;
    CK_ULONG blockedWaiters = 0;
};

State& S() {
    static State* state = new State;  // lives to process end: waiters may still hold it
    return *state;
}

// Object handles: slot * 0x10000 + certificate index * 2 + (0 certificate, 1 public key).
CK_OBJECT_HANDLE Handle(CK_SLOT_ID slot, size_t cert, int kind) {
    return slot * 0x10000 + cert * 2 + kind + 1;
}

void Pad(CK_UTF8CHAR* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

void QueueEvent(State& s, CK_SLOT_ID slot, CK_ULONG event) {
    if (!s.armed) return;
    s.events.emplace_back(slot, event);
    s.changed.notify_all();
}

void DropSessions(State& s, CK_SLOT_ID slot) {
    for (auto it = s.sessions.begin(); it != s.sessions.end();)
        it = it->second.slot == slot ? s.sessions.erase(it) : std::next(it);
}

Token* PresentToken(State& s, CK_SLOT_ID slot) {
    auto it = s.slots.find(slot);
    return it != s.slots.end() && it->second.present ? &it->second : nullptr;
}

Session* FindSession(State& s, CK_SESSION_HANDLE h) {
    auto it = s.sessions.find(h);
    return it == s.sessions.end() ? nullptr : &it->second;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define FAKE_STUB_(name, params) \
    CK_RV Stub_##name params { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_PKCS11_FUNCTIONS(FAKE_STUB_)
#undef FAKE_STUB_
#pragma GCC diagnostic pop

CK_RV Initialize(CK_VOID_PTR) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (const char* rv = std::getenv("FAKEP11_INIT_RV")) return std::strtoul(rv, nullptr, 0);
    if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    s.initialized = true;
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    s.initialized = false;
    s.armed = false;
    s.events.clear();
    s.sessions.clear();
    ++s.generation;
    s.changed.notify_all();
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (auto& [id, token] : s.slots)
        if (!present || token.present) ids.push_back(id);
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    if (s.slots.count(s.insertAfterList)) {
        s.slots[s.insertAfterList].present = true;
        QueueEvent(s, s.insertAfterList, 1);
        s.insertAfterList = ~0UL;
    }
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = s.slots.find(slot);
    if (it == s.slots.end()) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, "Fake reader " + std::to_string(slot));
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (it->second.present ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Token* token = PresentToken(s, slot);
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    // The label is copied raw: tests put NULs and blanks in it on purpose.
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, token->label.data(), std::min<size_t>(32, token->label.size()));
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    Pad(info->model, sizeof info->model, "FakeToken");
    Pad(info->serialNumber, sizeof info->serialNumber, "FK" + std::to_string(slot));
    info->flags = token->flags | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    info->ulMaxPinLen = 16;
    info->ulMinPinLen = 6;
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (PresentToken(s, slot) == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (type != CKM_RSA_PKCS_KEY_PAIR_GEN || info == nullptr) return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = 1024;
    info->ulMaxKeySize = 2048;
    info->flags = CKF_HW;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (PresentToken(s, slot) == nullptr) return CKR_TOKEN_NOT_PRESENT;
    *out = s.nextSession++;
    s.sessions[*out] = Session{slot, {}};
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.sessions.erase(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

bool Matches(const Token& token, size_t index, int kind, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
    const Cert& cert = token.certs[index];
    if (kind == 1 && cert.encrypt < 0) return false;
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        if (a.type == CKA_CLASS) {
            CK_OBJECT_CLASS want = 0;
            if (a.ulValueLen != sizeof want) return false;
            std::memcpy(&want, a.pValue, sizeof want);
            if (want != (kind == 0 ? CKO_CERTIFICATE : CKO_PUBLIC_KEY)) return false;
        } else if (a.type == CKA_TOKEN) {
            if (a.ulValueLen != 1 || *static_cast<CK_BBOOL*>(a.pValue) != CK_TRUE) return false;
        } else if (a.type == CKA_ID) {
            if (a.ulValueLen != cert.id.size() ||
                std::memcmp(a.pValue, cert.id.data(), cert.id.size()) != 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Session* session = FindSession(s, h);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    Token* token = PresentToken(s, session->slot);
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    // As in our module, a new search replaces a running one.
    session->search = Search{};
    session->search.active = true;
    for (size_t i = 0; i < token->certs.size(); ++i)
        for (int kind = 0; kind < 2; ++kind)
            if (Matches(*token, i, kind, tmpl, n))
                session->search.found.push_back(Handle(session->slot, i, kind));
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Session* session = FindSession(s, h);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (out == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    if (!session->search.active) return CKR_OPERATION_NOT_INITIALIZED;
    *count = 0;
    Search& search = session->search;
    while (*count < max && search.next < search.found.size()) out[(*count)++] = search.found[search.next++];
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Session* session = FindSession(s, h);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!session->search.active) return CKR_OPERATION_NOT_INITIALIZED;
    session->search = Search{};
    return CKR_OK;
}

CK_RV PutValue(CK_ATTRIBUTE& a, const void* data, size_t len) {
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

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Session* session = FindSession(s, h);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    Token* token = PresentToken(s, session->slot);
    const CK_OBJECT_HANDLE local = object - session->slot * 0x10000 - 1;
    if (token == nullptr || object <= session->slot * 0x10000 || local / 2 >= token->certs.size())
        return CKR_OBJECT_HANDLE_INVALID;
    const Cert& cert = token->certs[local / 2];
    const bool isKey = local % 2 == 1;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        CK_RV one = CKR_ATTRIBUTE_TYPE_INVALID;
        const CK_BBOOL enc = cert.encrypt > 0 ? CK_TRUE : CK_FALSE;
        if (a.type == CKA_ID) one = PutValue(a, cert.id.data(), cert.id.size());
        else if (a.type == CKA_VALUE && !isKey) one = PutValue(a, cert.der.data(), cert.der.size());
        else if (a.type == CKA_ENCRYPT && isKey) one = PutValue(a, &enc, 1);
        if (one == CKR_ATTRIBUTE_TYPE_INVALID) a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (one != CKR_OK) rv = one;
    }
    return rv;
}

CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Session* session = FindSession(s, h);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    Token* token = PresentToken(s, session->slot);
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    ++s.setPinCalls;
    s.lastOldPin.assign(reinterpret_cast<char*>(oldPin), oldLen);
    if (s.hasNextSetPin) {
        s.hasNextSetPin = false;
        return s.nextSetPin;
    }
    if (token->retries == 0) return CKR_PIN_LOCKED;
    if (s.lastOldPin != token->pin) {
        --token->retries;
        return token->retries == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    token->pin.assign(reinterpret_cast<char*>(newPin), newLen);
    token->retries = 6;
    token->flags &= ~CKF_USER_PIN_TO_BE_CHANGED;
    return CKR_OK;
}

CK_FUNCTION_LIST& List() {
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
        return l;
    }();
    return list;
}

// ---- auxiliary list ---------------------------------------------------------------------

[[maybe_unused]] CK_RV SetTokenLabel(CK_SLOT_ID slot, CK_VOID_PTR, CK_ULONG, CK_ULONG, const char* label) {
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.slots.count(slot)) return CKR_SLOT_ID_INVALID;
    Token* token = PresentToken(s, slot);
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (std::strlen(label) > 32) return CKR_ARGUMENTS_BAD;
    token->label = label;
    return CKR_OK;
}

[[maybe_unused]] CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_ULONG_PTR event, CK_ULONG_PTR param, CK_VOID_PTR reserved) {
    if ((flags != 0 && flags != CKF_DONT_BLOCK) || slot == nullptr || reserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    State& s = S();
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    s.armed = true;
    const unsigned generation = s.generation;
    if (s.events.empty() && flags == CKF_DONT_BLOCK) return CKR_NO_EVENT;
    ++s.blockedWaiters;
    s.changed.notify_all();
    s.changed.wait(g, [&] { return !s.events.empty() || s.generation != generation; });
    --s.blockedWaiters;
    if (s.generation != generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = s.events.front().first;
    if (event) *event = s.events.front().second;
    if (param) *param = 0;
    s.events.pop_front();
    return CKR_OK;
}

[[maybe_unused]] CK_RV GetPinRetryCount(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_ULONG_PTR count) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Session* session = FindSession(s, h);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    Token* token = PresentToken(s, session->slot);
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (s.retryFails) return CKR_DEVICE_ERROR;
    if (count) *count = token->retries;
    return CKR_OK;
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
    if (const char* rv = std::getenv("FAKEP11_AUX_RV")) return std::strtoul(rv, nullptr, 0);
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
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.slots.clear();
    s.events.clear();
    s.sessions.clear();
    s.insertAfterList = ~0UL;
    s.hasNextSetPin = false;
    s.retryFails = false;
    s.setPinCalls = 0;
    s.lastOldPin.clear();
}

void fakep11_AddToken(CK_SLOT_ID slot, const char* label, CK_FLAGS flags, const char* pin, CK_ULONG retries, int present) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Token& t = s.slots[slot];
    t = Token{};
    t.label.assign(label, std::min<size_t>(32, std::strlen(label)));
    t.flags = flags;
    t.pin = pin;
    t.retries = retries;
    t.present = present != 0;
}

void fakep11_AddCert(CK_SLOT_ID slot, const unsigned char* der, CK_ULONG derLen, const unsigned char* id, CK_ULONG idLen, int encrypt) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.slots[slot].certs.push_back(Cert{{der, der + derLen}, {id, id + idLen}, encrypt});
}

void fakep11_Insert(CK_SLOT_ID slot) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.slots[slot].present = true;
    QueueEvent(s, slot, 1);
}

void fakep11_Remove(CK_SLOT_ID slot) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.slots[slot].present = false;
    DropSessions(s, slot);
    QueueEvent(s, slot, 2);
}

void fakep11_InsertAfterSlotList(CK_SLOT_ID slot) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.insertAfterList = slot;
}

void fakep11_SetNextSetPinResult(CK_RV rv) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.nextSetPin = rv;
    s.hasNextSetPin = true;
}

void fakep11_SetRetries(CK_SLOT_ID slot, CK_ULONG retries) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.slots[slot].retries = retries;
}

void fakep11_SetRetryCountFails(int fails) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.retryFails = fails != 0;
}

CK_ULONG fakep11_SetPinCalls(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.setPinCalls;
}

CK_ULONG fakep11_LastOldPin(char* out, CK_ULONG size) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (size == 0) return 0;
    const size_t n = std::min<size_t>(size - 1, s.lastOldPin.size());
    std::memcpy(out, s.lastOldPin.data(), n);
    out[n] = '\0';
    return n;
}

CK_ULONG fakep11_OpenSessionCount(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.sessions.size();
}

CK_ULONG fakep11_BlockedWaiters(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.blockedWaiters;
}

CK_ULONG fakep11_Retries(CK_SLOT_ID slot) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.slots.count(slot) ? s.slots[slot].retries : 0;
}

CK_ULONG fakep11_Label(CK_SLOT_ID slot, char* out, CK_ULONG size) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (size == 0 || !s.slots.count(slot)) return 0;
    const std::string& label = s.slots[slot].label;
    const size_t n = std::min<size_t>(size - 1, label.size());
    std::memcpy(out, label.data(), n);
    out[n] = '\0';
    return n;
}

int fakep11_IsInitialized(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.initialized ? 1 : 0;
}

}  // extern "C"
