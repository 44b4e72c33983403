// Pins the claim of the token's interface held now for the commands of one checked use (a key
// use, a key generation from its choice of key slot to the read-back): an exchange that would
// need a new claim fails before anything goes out (CTokenBase::PinClaim). Release, or the end of
// the holder, gives back the pin that was in force before.
#pragma once

#include <cstdint>

#include "token/CTokenBase.h"

class ClaimPinHolder {
public:
    ClaimPinHolder() = default;
    ~ClaimPinHolder() { Release(); }
    ClaimPinHolder(const ClaimPinHolder&) = delete;
    ClaimPinHolder& operator=(const ClaimPinHolder&) = delete;

    // The claim the token holds now; a pin of this holder's before is given back first.
    void Pin(CTokenBase* token) {
        Release();
        m_token = token;
        m_claim = token->HeldClaim();
        m_previous = token->PinClaim(m_claim);
        m_pinned = true;
    }
    void Release() {
        if (m_pinned) m_token->PinClaim(m_previous);
        m_pinned = false;
    }
    // The token holds another claim now than the one pinned (released or not).
    bool Moved() const { return m_token != nullptr && m_token->HeldClaim() != m_claim; }

private:
    CTokenBase* m_token = nullptr;
    uint64_t m_claim = 0;
    uint64_t m_previous = 0;
    bool m_pinned = false;
};
