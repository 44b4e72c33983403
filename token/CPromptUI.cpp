/*
 * Drives the dialog library for one token slot. ShowPressConfirm starts ButtonPollThread, shows
 * the press-confirm window and joins the thread. The thread polls the token's 3-byte button state
 * and stores the final status word and result in the shared members before it closes the window.
 * verifyUserPin shows the PIN dialog, whose callback checks each entered PIN on the token and
 * either closes the dialog or raises an alert. The PIN buffers are wiped after each login and on
 * destruction.
 */
#include "token/CPromptUI.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "token/CTokenBase.h"
#include "token/DialogFunctions.h"
#include "token/StatusWords.h"

namespace {

// Bits of byte 0 of the button state.
constexpr CK_BYTE kConfirmed = 0x01;
constexpr CK_BYTE kCancelled = 0x08;
constexpr CK_BYTE kFailed = 0x04;
constexpr CK_BYTE kPinWrong = 0x02;

// Button flags other than "confirmed", tested in this order.
struct ButtonRow {
    CK_BYTE flag;
    CK_RV result;
};
// When several bits are set, cancel wins over failure, and failure over wrong PIN; the confirmed
// bit is tested before all of them.
constexpr ButtonRow kButtonEndings[] = {
    {kCancelled, CKR_CANCEL},
    {kFailed, kVendorErrorRv},
    {kPinWrong, CKR_PIN_INCORRECT},
};

// Matches the dialog's callback signature and drops the callback's return value.
void VerifyCallbackAdapter(void* args, char* pin, unsigned long pinLength) {
    CPromptUI::_verifyTokenPinCallBack(args, pin, pinLength);
}

}  // namespace

CPromptUI::CPromptUI(CK_ULONG slotId, CTokenBase* token)
    : m_token(token), m_slotId(slotId), m_langId(GetModuleConfig().dialogLanguageId) {}

CPromptUI::~CPromptUI() { WipePins(); }

void CPromptUI::WipePins() {
    explicit_bzero(m_pin, sizeof m_pin);
    explicit_bzero(m_oldPin, sizeof m_oldPin);
    explicit_bzero(m_newPin, sizeof m_newPin);
    m_pinLength = 0;
}

void CPromptUI::CloseWindow() { FrmCloseWindow(static_cast<unsigned>(m_slotId)); }

void CPromptUI::Alert(unsigned flag, unsigned retryCount) {
    FrmAlert(static_cast<unsigned>(m_slotId), flag, retryCount);
}

CK_RV CPromptUI::ShowPressConfirm(const char* text, CK_ULONG langId, uint16_t* statusWord) {
    if (!m_token) return CKR_GENERAL_ERROR;
    // With a limit of 1, the first reading with the confirmed bit ends the poll.
    m_pollLimit = 1;
    m_langId = langId;
    m_result = CKR_OK;
    // Until the token answers, the word is the one that asked for the button: never a success.
    m_statusWord = sw::kWaitForButton;
    // The thread writes m_buttonState, m_statusWord and m_result, so they are read only after the
    // join.
    std::thread poll(&CPromptUI::ButtonPollThread, this);
    FrmPressConfirm(text ? text : "", static_cast<unsigned>(m_slotId), static_cast<long>(langId));
    // The window closes when the poll ends; the token's answer decides, so wait for it.
    poll.join();
    if (statusWord) *statusWord = m_statusWord;
    return m_result;
}

void CPromptUI::ButtonPollThread() {
    std::memset(m_buttonState, 0, sizeof m_buttonState);
    CK_ULONG confirmed = 0;
    for (;;) {
        CK_RV rv = m_token->GetButtonState(m_buttonState);
        // A transport failure ends the poll with that code, and the status word stays
        // kWaitForButton.
        if (rv != CKR_OK) {
            m_result = rv;
            break;
        }
        // Bytes 1-2 are the status word, high byte first: {0x01, 0x90, 0x00} reads as confirmed
        // with 0x9000.
        const uint16_t lastSw = static_cast<uint16_t>(m_buttonState[1] << 8 | m_buttonState[2]);
        HM_LOG_INFO("LastErr =0x%04X, wState flag = %04X", lastSw, m_buttonState[0]);
        bool ended = false;
        if (m_buttonState[0] & kConfirmed) {
            // The counter is never reset, so any m_pollLimit confirmed readings end the poll, even
            // with other readings between them.
            if (++confirmed == m_pollLimit) {
                m_statusWord = lastSw;
                m_result = CKR_OK;
                ended = true;
            }
        } else {
            for (const ButtonRow& row : kButtonEndings) {
                if (m_buttonState[0] & row.flag) {
                    m_statusWord = lastSw;
                    m_result = row.result;
                    ended = true;
                    break;
                }
            }
        }
        if (ended) break;
        // With no ending bit set the thread sleeps the interval (1500 ms unless changed) and
        // queries again, with no limit on the number of queries.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_pollIntervalMs));
    }
    // The window closes on every way out of the loop, including a transport failure.
    CloseWindow();
}

CK_RV CPromptUI::verifyUserPin(CK_ULONG langId) {
    HM_LOG_INFO("------------verifyUserPin------------");
    m_langId = langId;
    m_result = CKR_OK;
    long dialog = showVerifyPin();
    HM_LOG_INFO("------------verifyUserPin end------------");
    WipePins();
    // A cancelled dialog reports CKR_CANCEL whatever the callback stored before.
    if (dialog == kFrmCancel) m_result = CKR_CANCEL;
    return m_result;
}

long CPromptUI::showVerifyPin() {
    explicit_bzero(m_pin, sizeof m_pin);
    HM_LOG_INFO("------------showVerifyPin start------------");
    // The buffer's room, less a terminator, is what the dialog may copy.
    m_pinLength = sizeof m_pin - 1;
    long result = FrmVerifyPin(static_cast<unsigned>(m_slotId), static_cast<long>(m_langId),
                               VerifyCallbackAdapter, this, m_pin, m_pinLength);
    HM_LOG_INFO("------------showVerifyPin end------------");
    return result;
}

CK_RV CPromptUI::_verifyTokenPinCallBack(void* args, const char* pin, CK_ULONG pinLength) {
    CPromptUI* ui = static_cast<CPromptUI*>(args);
    if (!ui) return CKR_ARGUMENTS_BAD;
    if (!ui->m_token) return CKR_TOKEN_NOT_PRESENT;
    // A null PIN is checked as an empty one.
    if (!pin) pinLength = 0;
    HM_LOG_INFO("---------------_verifyTokenPinCallBack pToken->VerifyPIN----------");
    uint16_t statusWord = 0;
    CK_RV rv = ui->m_token->VerifyPIN(true, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin),
                                      pinLength, &statusWord);
    HM_LOG_INFO("---------------_verifyTokenPinCallBack pToken->VerifyPIN end----------");
    // The dialog's copy of the PIN is wiped as soon as the token has checked it.
    explicit_bzero(ui->m_pin, sizeof ui->m_pin);
    switch (rv) {
        case CKR_OK:
        case CKR_CANCEL:
        case kVendorErrorRv:
            ui->m_result = rv;
            ui->CloseWindow();
            break;
        case CKR_PIN_LOCKED:
            HM_LOG_ERROR("PIN Locked!");
            ui->m_result = rv;
            ui->Alert(1, 0);
            break;
        case CKR_PIN_INCORRECT:
            // 0x63C0 is alerted like a lock. For 0x63C1-0x63C5 the low nibble is the retry count,
            // so 0x63C3 gives Alert(2, 3). Any other word leaves m_result unchanged and the dialog
            // open.
            if (statusWord == 0x63C0) {
                ui->m_result = rv;
                ui->Alert(1, 0);
            } else if (statusWord >= 0x63C1 && statusWord <= 0x63C5) {
                ui->m_result = rv;
                ui->Alert(2, statusWord & 0x0F);
            }
            break;
        default:
            // Every other token result becomes CKR_GENERAL_ERROR and closes the window.
            ui->m_result = CKR_GENERAL_ERROR;
            ui->CloseWindow();
            break;
    }
    return ui->m_result;
}
