// The module's side of the dialog library: the press-OK-on-the-token window with its
// button-polling thread, and the verify-PIN dialog whose callback checks each PIN on the
// token. One per display token (press-confirm prompts) and one per dialog login.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/pkcs11.h"

class CTokenBase;

class CPromptUI {
public:
    static constexpr size_t kPinBufferSize = 31;

    CPromptUI(CK_ULONG slotId, CTokenBase* token);
    ~CPromptUI();
    CPromptUI(const CPromptUI&) = delete;
    CPromptUI& operator=(const CPromptUI&) = delete;

    // Shows the press-confirm window while a thread polls the token's buttons; returns the
    // poll's result (CKR_OK, CKR_CANCEL, the vendor failure, CKR_PIN_INCORRECT or a transport
    // failure) and hands out the token's last status word.
    CK_RV ShowPressConfirm(const char* text, CK_ULONG langId, uint16_t* statusWord);

    // Dialog login: CKR_OK when the token accepted a PIN entered in the dialog.
    CK_RV verifyUserPin(CK_ULONG langId);

    void CloseWindow();
    void Alert(unsigned flag, unsigned retryCount);

    CK_ULONG GetSlotId() const { return m_slotId; }
    void SetSlotId(CK_ULONG slotId) { m_slotId = slotId; }
    // The poll waits this long between button queries.
    void SetPollInterval(unsigned milliseconds) { m_pollIntervalMs = milliseconds; }

    // Dialog callback: checks one PIN on the token and tells the dialog what to show.
    static CK_RV _verifyTokenPinCallBack(void* args, const char* pin, CK_ULONG pinLength);

private:
    void ButtonPollThread();
    long showVerifyPin();
    void WipePins();

    CK_BYTE m_buttonState[3] = {};
    uint16_t m_statusWord = 0x9000;
    CTokenBase* m_token;
    CK_ULONG m_slotId;
    CK_ULONG m_langId;
    CK_RV m_result = CKR_OK;
    char m_pin[kPinBufferSize] = {};
    char m_oldPin[kPinBufferSize] = {};
    char m_newPin[kPinBufferSize] = {};
    CK_ULONG m_pinLength = 0;
    CK_ULONG m_pollLimit = 1;
    unsigned m_pollIntervalMs = 1500;
};
