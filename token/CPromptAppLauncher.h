// The external prompt app: started with the slot id and a prompt state word, it shows the
// PIN prompt and answers through the slot's reply FIFO, enciphered under a key of the
// configuration record (or a bare "close" to cancel a change).
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/pkcs11.h"

class CTokenBase;

class CPromptAppLauncher {
public:
    enum UiCode : uint32_t {
        kVerifyPrompt = 2052,
        kChangePrompt = 2053,
        kToolPrompt2054 = 2054,
        kAppPrompt2055 = 2055,
        kAppPrompt2056 = 2056,
    };
    // State words the app shows besides the two prompts (1-15: tries left after a wrong PIN).
    static constexpr uint32_t kStatePinLocked = 2048;
    static constexpr uint32_t kStateTokenFailed = 2049;
    static constexpr uint32_t kStatePinLength = 2050;
    static constexpr uint32_t kStatePinInvalid = 2051;
    static constexpr CK_RV kLoginCancelled = 0x81000801UL;
    static constexpr size_t kMaxPinLength = 19;

    CPromptAppLauncher(CK_ULONG slotId, CTokenBase* token);
    ~CPromptAppLauncher();
    CPromptAppLauncher(const CPromptAppLauncher&) = delete;
    CPromptAppLauncher& operator=(const CPromptAppLauncher&) = delete;

    // Starts the prompt app for the code; false (logged) when no program could be started.
    bool StartPrompt(uint32_t code);
    CK_RV VerifyUserPin();
    // A login on the launcher's slot, through the verifier its token was given; *state: the
    // state word of the next prompt. Without a verifier there is no slot to log in to.
    CK_RV VerifyPinOnSlot(const CK_BYTE* pin, CK_ULONG length, uint32_t* state);
    // The new PIN goes to C_SetPIN through the changer the token was given.
    CK_RV ChangeUserPin();
    // DES-EDE3 ECB under the configured key, over the whole 8-byte blocks of length.
    static void DecryptReply(const uint8_t* cipher, uint8_t* plain, size_t length);
    CK_RV ShowPrompt2054();
    void ShowPrompt2055();
    CK_RV ShowPrompt2056();

    uint32_t GetStateWord() const { return m_stateWord; }
    // How long VerifyUserPin and ChangeUserPin wait for each reply.
    void SetReplyTimeout(int milliseconds) { m_replyTimeoutMs = milliseconds; }
    // A prompt that could not be started, or a reply that never came.
    static constexpr CK_RV kNoPrompt = CKR_FUNCTION_FAILED;
    // A launcher whose token no slot set up has no slot to take the PIN to.
    static constexpr CK_RV kNoSlot = CKR_SLOT_ID_INVALID;

private:
    CK_ULONG m_slotId;
    uint32_t m_stateWord = 0;
    CTokenBase* m_token;
    int m_replyTimeoutMs;
    std::mutex m_threadsMutex;
    std::vector<std::thread> m_threads;
};
