// The display token's press-confirm prompt: its dialog bridge (made on first use), keyed to the
// owning slot's id, and the wait for the token's button under the token lock. It stands alone
// because only the commands that end in a 9001 answer use it, and its state (the dialog and
// its polling thread) is no part of the token's command set.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/pkcs11.h"

class CPromptUI;
class CTokenc7kVAZO;

class TokenPrompt {
public:
    TokenPrompt(CTokenc7kVAZO& token, CK_ULONG slotId) : m_token(token), m_slotId(slotId) {}
    TokenPrompt(const TokenPrompt&) = delete;
    TokenPrompt& operator=(const TokenPrompt&) = delete;

    CPromptUI& UI();
    // Press-confirm step after a 9001 answer: shows the dialog while the buttons are polled;
    // *statusWord receives the token's final word.
    CK_RV PressConfirm(const char* text, uint16_t* statusWord);

private:
    CTokenc7kVAZO& m_token;
    // shared_ptr: its deleter is bound where CPromptUI is complete.
    std::shared_ptr<CPromptUI> m_ui;
    CK_ULONG m_slotId;
};
