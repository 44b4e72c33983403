// The signing API's process-wide state: the loaded module, one session per token, the active
// certificate choice per token and the token information buffer. Its mutex guards these
// members only for the moment they are read or changed and is never held across a call into
// the module (the lock order is in SmTokenLock.h), so a call made while another one waits in
// the module (for the PIN dialog, say) still answers. The use of a token's session is
// serialised by the token's own locks (TokenLocksFor).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/loader/ModuleLoader.h"
#include "runtime/pkcs11.h"
#include "smapi/SmTokenLock.h"

namespace hmbank {

class CSmState {
public:
    static CSmState& Instance();

    // Loads the module on first use and initialises it; true when it is initialised. Waits
    // while another thread initialises it; false while another thread uninitialises it.
    bool Initialize();
    // Logs out of and closes every session, then finalises the module. Returns at once while
    // another thread initialises or uninitialises it.
    void Uninitialize();
    // The function list while initialised (also while an uninitialisation logs out), else null.
    CK_FUNCTION_LIST* Functions() const;

    // The first token query of the process gives the module a second to find the tokens.
    void WaitForSlotsOnce();

    // The locks of a token; they live as long as the process.
    TokenLocks& TokenLocksFor(CK_SLOT_ID slot);
    // The open session of a token, opened on first use. The caller holds the token's session
    // lock.
    CK_RV SessionFor(CK_SLOT_ID slot, CK_SESSION_HANDLE* session);
    // Forgets the token's session when `rv` says that it or its token is gone, so the next
    // call opens a new one.
    void ForgetSessionIfGone(CK_SLOT_ID slot, CK_RV rv);
    // Closes and forgets the token's session, ending any operation the module keeps open in
    // it. The caller holds the token's session lock.
    void CloseSession(CK_SLOT_ID slot);

    // Active certificate numbers of the tokens that SM_getTokenCtx listed.
    bool KnowsSlot(CK_SLOT_ID slot) const;
    // The active certificate number of a known token; false for an unknown one.
    bool ActiveCertificate(CK_SLOT_ID slot, int* number) const;
    // Enters a token with certificate 0; a choice made earlier stays.
    void AddSlot(CK_SLOT_ID slot);
    // False for an unknown token.
    bool SetActiveCertificate(CK_SLOT_ID slot, int n);
    void ForgetSlot(CK_SLOT_ID slot);

    // Copies `info` into the buffer that SM_name hands out and returns the buffer.
    CK_TOKEN_INFO* StoreTokenInfo(const CK_TOKEN_INFO& info);

private:
    // Where the module is. The loader is changed only by the thread that moved the phase to
    // kStarting or kStopping, and read by the others only in kUp and kStopping.
    enum class Phase { kDown, kStarting, kUp, kStopping };

    CSmState() = default;
    // Loads or re-initialises the module; true when it is initialised.
    bool StartModule();
    // kUp or kStopping; under m_mutex.
    bool Usable() const { return m_phase == Phase::kUp || m_phase == Phase::kStopping; }

    mutable std::mutex m_mutex;
    std::condition_variable m_phaseChanged;
    hmplat::ModuleLoader m_loader;
    Phase m_phase = Phase::kDown;
    std::atomic<bool> m_waited{false};
    std::map<CK_SLOT_ID, CK_SESSION_HANDLE> m_sessions;
    std::map<CK_SLOT_ID, int> m_active;
    std::map<CK_SLOT_ID, std::unique_ptr<TokenLocks>> m_locks;
    CK_TOKEN_INFO m_info{};
};

}  // namespace hmbank
