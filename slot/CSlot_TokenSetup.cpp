// The steps a token gets from the layers above it when a slot makes it: the slot's own check
// of the prompt app's PIN, then whatever the layers above the slot installed.
#include <atomic>

#include "slot/CSlot.h"
#include "slot/PromptPinVerifier.h"

namespace {

// A plain pointer, constant-initialised: valid whatever order the files' initialisers run in.
std::atomic<CSlot::TokenSetup> g_tokenSetup{nullptr};

}  // namespace

void CSlot::SetTokenSetup(TokenSetup setup) { g_tokenSetup.store(setup); }

void CSlot::SetUpMadeToken() {
    PromptPinVerifier::InstallOn(m_pToken, m_host);
    if (const TokenSetup setup = g_tokenSetup.load()) setup(m_pToken);
}
