// The signing API's process-wide state: the loaded module, one session per token, the active
// certificate choice per token and the token information buffer. Every SM_* call holds
// Mutex() for its whole body, so the members need no locks of their own.
#pragma once

#include <map>
#include <mutex>

#include "platform/loader/ModuleLoader.h"
#include "runtime/pkcs11.h"

namespace hmbank {

class CSmState {
public:
    static CSmState& Instance();

    std::mutex& Mutex() { return m_mutex; }

    // Loads the module on first use and initialises it; true when it is initialised.
    bool Initialize();
    // Logs out of and closes every session, then finalises the module.
    void Uninitialize();
    // The function list while initialised, else null.
    CK_FUNCTION_LIST* Functions() const;

    // The first token query of the process gives the module a second to find the tokens.
    void WaitForSlotsOnce();

    // The open session of a token, opened on first use.
    CK_RV SessionFor(CK_SLOT_ID slot, CK_SESSION_HANDLE* session);
    // Forgets the token's session when `rv` says that it or its token is gone, so the next
    // call opens a new one.
    void ForgetSessionIfGone(CK_SLOT_ID slot, CK_RV rv);

    // Active certificate numbers of the tokens that SM_getTokenCtx listed.
    bool KnowsSlot(CK_SLOT_ID slot) const { return m_active.count(slot) != 0; }
    int ActiveCertificate(CK_SLOT_ID slot) const { return m_active.at(slot); }
    // Enters a token with certificate 0; a choice made earlier stays.
    void AddSlot(CK_SLOT_ID slot) { m_active.emplace(slot, 0); }
    void SetActiveCertificate(CK_SLOT_ID slot, int n) { m_active[slot] = n; }
    void ForgetSlot(CK_SLOT_ID slot) { m_active.erase(slot); }

    CK_TOKEN_INFO* TokenInfo() { return &m_info; }

private:
    CSmState() = default;

    std::mutex m_mutex;
    hmplat::ModuleLoader m_loader;
    bool m_initialized = false;
    bool m_waited = false;
    std::map<CK_SLOT_ID, CK_SESSION_HANDLE> m_sessions;
    std::map<CK_SLOT_ID, int> m_active;
    CK_TOKEN_INFO m_info{};
};

}  // namespace hmbank
