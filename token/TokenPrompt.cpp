#include "token/TokenPrompt.h"

#include "token/CPromptUI.h"
#include "token/CTokenc7kVAZO.h"
#include "token/TokenLockHolder.h"

CPromptUI& TokenPrompt::UI() {
    if (!m_ui) {
        // Dialogs are keyed to the owning slot's id (given at construction).
        m_ui = std::make_shared<CPromptUI>(m_slotId, &m_token);
    }
    return *m_ui;
}

CK_RV TokenPrompt::PressConfirm(const char* text, uint16_t* statusWord) {
    // The poll runs on its own thread without the token lock; this thread holds it for the
    // whole wait, so no other process's command comes between the poll's commands.
    const bool locked = m_token.Lock() == CKR_OK;
    TokenLockHolder held(locked ? &m_token : nullptr);
    return UI().ShowPressConfirm(text, m_token.GetLangID(), statusWord);
}
