#include "slot/SlotTokenHolder.h"

#include <atomic>

#include "runtime/MessageLogger.h"
#include "slot/CSlot.h"
#include "slot/PromptPinVerifier.h"
#include "store/CBuddyStore.h"
#include "store/CStoreBase.h"
#include "store/StoreLayout.h"
#include "token/CTokenBase.h"

namespace {

constexpr int kConnectRetries = 5;

// A plain pointer, constant-initialised: valid whatever order the files' initialisers run in.
std::atomic<SlotTokenHolder::TokenSetup> g_tokenSetup{nullptr};

bool RetriesConnect(CK_ULONG kind) { return kind == 3 || kind == 4 || kind == 11 || kind == 13; }

}  // namespace

void SlotTokenHolder::SetTokenSetup(TokenSetup setup) { g_tokenSetup.store(setup); }

SlotTokenHolder::SlotTokenHolder(CSlot& slot, const SlotSeams& seams, SlotHost* host)
    : m_slot(slot), m_seams(seams), m_host(host) {}

// The store goes before the token it lives on.
SlotTokenHolder::~SlotTokenHolder() {
    m_store.reset();
    DropToken();
}

// The steps a token gets from the layers above it when a slot makes it: the slot's own check
// of the prompt app's PIN, then whatever the layers above the slot installed.
void SlotTokenHolder::SetUpMadeToken() {
    PromptPinVerifier::InstallOn(m_pToken, m_host);
    if (const TokenSetup setup = g_tokenSetup.load()) setup(m_pToken);
}

void SlotTokenHolder::DropStore() { m_store.reset(); }

void SlotTokenHolder::DropToken() {
    m_holding = false;
    m_ownedToken.reset();
    m_pToken = nullptr;
}

void SlotTokenHolder::HoldToken() {
    if (m_pToken == nullptr || m_holding) return;
    m_pToken->BeginHold();
    m_holding = true;
}

void SlotTokenHolder::SetCallStart(uint64_t startMs) {
    m_callStart = startMs;
    if (m_pToken != nullptr) m_pToken->SetCallStart(startMs);
}

void SlotTokenHolder::ReleaseToken() {
    if (!m_holding) return;
    m_holding = false;
    if (m_pToken != nullptr) m_pToken->EndHold();
}

CK_RV SlotTokenHolder::Connect(const char* readerName, CK_ULONG deviceKind, bool firstProcess,
                               bool forCall) {
    m_ownedToken = m_seams.token(&m_slot, readerName, deviceKind, firstProcess);
    m_pToken = m_ownedToken.get();
    if (m_pToken == nullptr) return CKR_HOST_MEMORY;
    SetUpMadeToken();
    m_pToken->SetWaitForCall(forCall);
    m_pToken->SetCallStart(forCall ? m_callStart : 0);
    CK_RV rv = m_pToken->ConnectToken();
    for (int i = 0; rv != CKR_OK && RetriesConnect(deviceKind) && i < kConnectRetries; ++i)
        rv = m_pToken->ConnectToken();
    if (rv != CKR_OK) {
        DropToken();
        return CKR_DEVICE_ERROR;
    }
    HM_LOG_INFO("begin lock");
    rv = m_pToken->Lock();
    if (rv != CKR_OK) {
        DropToken();
        HM_LOG_ERROR("connect token failed. 0x%08X", static_cast<unsigned>(rv));
        return rv;
    }
    m_pToken->Unlock();
    return CKR_OK;
}

bool SlotTokenHolder::MakeStore(bool firstProcess) {
    m_store = m_seams.store(&m_slot, m_pToken, firstProcess);
    if (!m_store) return false;
    WireKeyIndexSource();
    return true;
}

// The token bounds its key indexes by the token information record of whatever store the slot
// holds at the time (low-level initialisation may replace it). The slot owns the token, so the
// source never outlives the slot.
void SlotTokenHolder::WireKeyIndexSource() {
    m_pToken->SetKeyIndexSource([this](CK_MECHANISM_TYPE mechanism) -> CK_BYTE {
        CStoreBase* store = Store();
        return store != nullptr ? store->GetMaxKeyIndex(mechanism) : 0;
    });
}

CK_RV SlotTokenHolder::LowLevelInitWithStore(const LowLevelInitParams* params, LowLevelInitParams* local,
                                             bool notUsable) {
    CK_ULONG requested = local->storeType;
    if (m_store && requested != 0) {
        const CK_ULONG own = m_store->GetStoreType();
        if (own != requested && own != (requested & 0xFFFF0000UL)) {
            m_store->ClearSegments();
            m_store.reset();
        }
    }
    if (!m_store && notUsable) {
        if ((requested & 0xFFFF0000UL) != 0x20000) return CKR_ARGUMENTS_BAD;
        m_store = std::make_unique<CBuddyStore>(m_pToken, &m_slot, true);
        WireKeyIndexSource();
    }
    if (!m_store) return CKR_HOST_MEMORY;
    if (!(params->version[0] == 1 && params->version[1] == 1)) {
        CK_RV post = m_pToken->PostInitToken();
        if (post == 5 || post == 9) return CKR_ARGUMENTS_BAD;
        if (requested != 0 && requested != m_store->GetStoreType() && m_store->GetStoreType() != 0)
            return CKR_ARGUMENTS_BAD;
    }
    // Type 0 keeps the present store's type; the block carries it, as the token's format step
    // expects a store type in it.
    if (requested == 0) local->storeType = m_store->GetStoreType();
    return m_store->Attach(local);
}
