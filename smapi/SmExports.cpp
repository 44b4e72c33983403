// The SM_* functions. Each runs its body inside one guard, so no exception crosses the C
// boundary. A call on a token's session holds that token's session lock; SM_sign lets it go
// while the module logs in, which may wait for the user in the PIN dialog on the host's GUI
// thread, so the host's other calls (from a timer of that thread too) still answer.
#include <string.h>

#include <climits>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "runtime/ModuleConfig.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "smapi/CSmState.h"
#include "smapi/HMBANK.h"
#include "smapi/SmCallDepth.h"
#include "smapi/SmCertLookup.h"

static_assert(std::is_same<SM_SLOT_ID, CK_SLOT_ID>::value, "SM_SLOT_ID must be CK_SLOT_ID");

using hmbank::ActiveCert;
using hmbank::CSmState;

namespace {

template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
    hmbank::CallDepth depth;
    try {
        return body(CSmState::Instance());
    } catch (...) {
        return failure;
    }
}

// A call on one token: its function list, slot and session, and the token's session lock.
struct TokenCall {
    CSmState& state;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    hmbank::TokenLockHolder sessionLock;

    explicit TokenCall(CSmState& s) : state(s) {}

    // Takes the token's session lock and opens (or reuses) its session; false on failure,
    // also when this thread is inside a call on the session already.
    bool Open(const SM_SLOT_ID* ctx) {
        f = state.Functions();
        if (ctx == nullptr || f == nullptr) return false;
        slot = *ctx;
        return sessionLock.Take(state.TokenLocksFor(slot).session) &&
               Check(state.SessionFor(slot, &session));
    }
    // Opens the session and finds the slot's active certificate; false on failure.
    bool OpenWithCertificate(const SM_SLOT_ID* ctx, ActiveCert* cert) {
        int number = 0;
        return ctx != nullptr && state.ActiveCertificate(*ctx, &number) && Open(ctx) &&
               Check(hmbank::FindActiveCertificate(f, session, number, cert));
    }
    // True for CKR_OK; otherwise forgets the session when the failure says it is gone.
    bool Check(CK_RV rv) {
        if (rv != CKR_OK) state.ForgetSessionIfGone(slot, rv);
        return rv == CKR_OK;
    }
};

// The signature mechanism of a hash algorithm code; false for an unknown code.
bool MechanismOf(int alg, CK_MECHANISM* mechanism) {
    switch (alg) {
        case SM_ALG_SHA1: *mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0}; return true;
        case SM_ALG_MD5: *mechanism = {CKM_MD5_RSA_PKCS, nullptr, 0}; return true;
        case SM_ALG_SM3: *mechanism = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0}; return true;
    }
    return false;
}

bool ValidBuffer(const void* data, int length) {
    return length >= 0 && (data != nullptr || length == 0);
}

// The token's present slot ids; false on failure.
bool PresentSlots(CK_FUNCTION_LIST* f, std::vector<CK_SLOT_ID>* slots) {
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return false;
    slots->assign(count, 0);
    if (count == 0) return true;
    if (f->C_GetSlotList(CK_TRUE, slots->data(), &count) != CKR_OK) return false;
    slots->resize(count);
    return true;
}

int CountTokens(CSmState& state) {
    CK_FUNCTION_LIST* f = state.Functions();
    if (f == nullptr) return 0;
    state.WaitForSlotsOnce();
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return 0;
    return static_cast<int>(count);
}

int TokenContexts(CSmState& state, SM_SLOT_ID** ctx) {
    const int count = CountTokens(state);
    if (ctx == nullptr || count <= 0) return count;
    CK_FUNCTION_LIST* f = state.Functions();
    std::vector<CK_SLOT_ID> slots;
    if (f == nullptr || !PresentSlots(f, &slots) || slots.empty()) return 0;
    auto* array = static_cast<SM_SLOT_ID*>(std::malloc(slots.size() * sizeof(SM_SLOT_ID)));
    if (array == nullptr) return 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        array[i] = slots[i];
        state.AddSlot(slots[i]);
    }
    *ctx = array;
    return static_cast<int>(slots.size());
}

// Logs the session's user in with the configured value that makes the module ask for the PIN.
// Runs without the token's session lock: the module may show its PIN dialog on this thread,
// whose event loop then serves the host's other calls.
bool LoginForSigning(TokenCall& call) {
    call.f->C_Logout(call.session);
    SecureArray<sizeof GetModuleConfig().loginPromptValue> prompt;
    memcpy(prompt.data(), GetModuleConfig().loginPromptValue, prompt.size());
    const CK_RV rv = call.f->C_Login(call.session, CKU_USER, prompt.data(), prompt.size());
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return true;
    call.Check(rv);
    return false;
}

// The signature length of a key with a CKA_MODULUS of `modulusLength` bytes, or 0 when the
// length makes no signature (none, or beyond an int). An SM2 signature is 64 bytes, one less
// than the 65-byte point.
int SignatureLength(CK_ULONG modulusLength, int alg) {
    const CK_ULONG shorter = alg == SM_ALG_SM3 ? 1 : 0;
    if (modulusLength <= shorter || modulusLength - shorter > static_cast<CK_ULONG>(INT_MAX))
        return 0;
    return static_cast<int>(modulusLength - shorter);
}

int Sign(CSmState& state, SM_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg,
         unsigned char* sig, int* sigLen) {
    CK_MECHANISM mechanism;
    // With a buffer, *sigLen is its room; a size query does not read it.
    if (ctx == nullptr || !state.KnowsSlot(*ctx) || sigLen == nullptr ||
        (sig != nullptr && *sigLen < 0) || !ValidBuffer(data, dataLen) ||
        !MechanismOf(alg, &mechanism))
        return -1;
    // One signature per token at a time, from its login to its signature; a second one from
    // this thread (out of the PIN dialog's event loop) fails.
    hmbank::TokenLockHolder signer;
    if (!signer.Take(state.TokenLocksFor(*ctx).signer)) return -1;
    TokenCall call(state);
    ActiveCert cert;
    if (!call.OpenWithCertificate(ctx, &cert)) return -1;
    const int needed = SignatureLength(cert.modulusLength, alg);
    if (needed == 0) return -1;
    if (sig == nullptr || *sigLen < needed) {
        const bool query = sig == nullptr;
        *sigLen = needed;
        return query ? 1 : -1;
    }
    call.sessionLock.Release();
    if (!LoginForSigning(call) || !call.sessionLock.Take(state.TokenLocksFor(call.slot).session))
        return -1;
    CK_OBJECT_HANDLE key = 0;
    if (!call.Check(hmbank::FindContainerKey(call.f, call.session, cert.container,
                                             hmbank::KeyUse::Sign, &key)) ||
        !call.Check(call.f->C_SignInit(call.session, &mechanism, key)))
        return -1;
    CK_ULONG length = static_cast<CK_ULONG>(*sigLen);
    const CK_RV rv = call.f->C_Sign(call.session, const_cast<unsigned char*>(data),
                                    static_cast<CK_ULONG>(dataLen), sig, &length);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // The key signs longer than its public key announced. The module keeps the operation
        // open for a larger buffer, which would refuse every later signature on the session.
        state.CloseSession(call.slot);
        if (length <= static_cast<CK_ULONG>(INT_MAX)) *sigLen = static_cast<int>(length);
        return -1;
    }
    if (!call.Check(rv)) return -1;
    *sigLen = static_cast<int>(length);
    return 1;
}

int Verify(CSmState& state, SM_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg,
           const unsigned char* sig, int sigLen) {
    CK_MECHANISM mechanism;
    if (ctx == nullptr || !state.KnowsSlot(*ctx) || (alg != SM_ALG_SHA1 && alg != SM_ALG_MD5) ||
        !MechanismOf(alg, &mechanism) || !ValidBuffer(data, dataLen) || !ValidBuffer(sig, sigLen))
        return -1;
    TokenCall call(state);
    ActiveCert cert;
    CK_OBJECT_HANDLE key = 0;
    if (!call.OpenWithCertificate(ctx, &cert) ||
        !call.Check(hmbank::FindContainerKey(call.f, call.session, cert.container,
                                             hmbank::KeyUse::Verify, &key)) ||
        !call.Check(call.f->C_VerifyInit(call.session, &mechanism, key)))
        return -1;
    return call.Check(call.f->C_Verify(call.session, const_cast<unsigned char*>(data),
                                       static_cast<CK_ULONG>(dataLen),
                                       const_cast<unsigned char*>(sig),
                                       static_cast<CK_ULONG>(sigLen)))
               ? 1
               : -1;
}

int ActiveCertificate(CSmState& state, SM_SLOT_ID* ctx, unsigned char* out, int* outLen) {
    if (ctx == nullptr || !state.KnowsSlot(*ctx) || outLen == nullptr) return -1;
    TokenCall call(state);
    ActiveCert cert;
    if (!call.OpenWithCertificate(ctx, &cert)) return -1;
    // An empty certificate is no certificate; one beyond an int cannot be told its length.
    if (cert.value.empty() || cert.value.size() > static_cast<size_t>(INT_MAX)) return -1;
    const int size = static_cast<int>(cert.value.size());
    if (out != nullptr && *outLen < size) {
        *outLen = size;
        return -1;
    }
    if (out != nullptr) memcpy(out, cert.value.data(), cert.value.size());
    *outLen = size;
    return 1;
}

}  // namespace

extern "C" {

bool SM_initialize(void*) {
    return Guarded(false, [](CSmState& state) { return state.Initialize(); });
}

void SM_uninitialize(void*) {
    Guarded(0, [](CSmState& state) {
        state.Uninitialize();
        return 0;
    });
}

struct CK_TOKEN_INFO* SM_name(void) {
    return Guarded<CK_TOKEN_INFO*>(nullptr, [](CSmState& state) -> CK_TOKEN_INFO* {
        std::vector<CK_SLOT_ID> slots;
        CK_FUNCTION_LIST* f = state.Functions();
        if (f == nullptr || !PresentSlots(f, &slots) || slots.empty()) return nullptr;
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slots.front(), &info) != CKR_OK) return nullptr;
        return state.StoreTokenInfo(info);
    });
}

int SM_getTokenNumber(void) {
    return Guarded(0, [](CSmState& state) { return CountTokens(state); });
}

int SM_getTokenCtx(SM_SLOT_ID** ctx, int) {
    return Guarded(0, [ctx](CSmState& state) { return TokenContexts(state, ctx); });
}

void SM_freeTokenCtx(SM_SLOT_ID* ctx) {
    Guarded(0, [ctx](CSmState& state) {
        if (ctx != nullptr) state.ForgetSlot(*ctx);
        return 0;
    });
}

int SM_getTokenCertificateNumber(SM_SLOT_ID* ctx) {
    return Guarded(-1, [ctx](CSmState& state) {
        TokenCall call(state);
        CK_ULONG count = 0;
        if (!call.Open(ctx) || !call.Check(hmbank::CountCertificates(call.f, call.session, &count)))
            return -1;
        return static_cast<int>(count);
    });
}

int SM_setTokenActiveCertificate(SM_SLOT_ID* ctx, int certificate) {
    return Guarded(-1, [ctx, certificate](CSmState& state) {
        return ctx != nullptr && state.SetActiveCertificate(*ctx, certificate) ? 1 : -1;
    });
}

int SM_getTokenActiveCertificate(SM_SLOT_ID* ctx, unsigned char* out, int* outLen) {
    return Guarded(-1, [=](CSmState& state) { return ActiveCertificate(state, ctx, out, outLen); });
}

int SM_sign(SM_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg, unsigned char* sig,
            int* sigLen) {
    return Guarded(-1, [=](CSmState& state) { return Sign(state, ctx, data, dataLen, alg, sig, sigLen); });
}

int SM_verify(SM_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg,
              const unsigned char* sig, int sigLen) {
    return Guarded(-1, [=](CSmState& state) { return Verify(state, ctx, data, dataLen, alg, sig, sigLen); });
}

}  // extern "C"
