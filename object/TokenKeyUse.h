// One use of a token key: the token lock from the check of the key slot to the command that
// names it. The shared state of the user's processes is not the only way to the token (another
// IPC namespace, a lost runtime folder, an older build), so the slot is asked for the public
// half of the key it holds before the key is used, within the same claim of the interface as
// the command: a handle of this process never makes the token use another key. A slot that
// holds another key, or none, answers CKR_KEY_HANDLE_INVALID, nothing with the index goes out,
// and the store reads the token's objects again. The use's commands go under the claim the check
// ran under: where the interface had to be claimed again (a transport recovery), they fail
// before anything goes out, and the use may run again from its check on the new claim
// (MayRunAgain) while nothing of it that uses the key or changes the token went out.
#pragma once


#include "runtime/pkcs11.h"
#include "token/ClaimPinHolder.h"

class CP11AsymKeyObj;

class TokenKeyUse {
public:
    // key: a token key of the token's slot.
    TokenKeyUse(CP11AsymKeyObj& key, CTokenBase* token);
    ~TokenKeyUse();
    TokenKeyUse(const TokenKeyUse&) = delete;
    TokenKeyUse& operator=(const TokenKeyUse&) = delete;

    // A use runs at most this often, each time checked on the claim its commands go under.
    static constexpr int kMaxRuns = 3;

    // CKR_OK when the command may go out.
    CK_RV Result() const { return m_rv; }
    // After the use's commands failed: they were refused because the claim the check ran under
    // went (a transport recovery claimed the interface again) before any of them that uses the
    // key or changes the token went out. The use may run again, its check first, on the new
    // claim: nothing of it reached the key, and whatever another process did meanwhile is
    // checked anew.
    bool MayRunAgain() const;

private:
    bool Pinned() const { return m_rv == CKR_OK && m_locked != nullptr; }

    CTokenBase* m_locked = nullptr;
    ClaimPinHolder m_pin;
    CK_RV m_rv = CKR_GENERAL_ERROR;
};
