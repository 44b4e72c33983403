#include "p11/PromptPinChanger.h"

#include <cstring>

#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "slot/CSlot.h"
#include "token/CTokenBase.h"

namespace {

void AddChangerTo(CTokenBase* token) { token->SetPromptPinChanger(&PromptPinChanger::Change); }

// The session is the change's own: no caller holds its handle, and left open it would refuse
// every later change and token initialisation with CKR_SESSION_EXISTS.
class OwnSession {
public:
    explicit OwnSession(CK_SESSION_HANDLE handle) : m_handle(handle) {}
    ~OwnSession() { p11frame::Sessions()->CloseSession(m_handle); }
    OwnSession(const OwnSession&) = delete;
    OwnSession& operator=(const OwnSession&) = delete;
    CK_SESSION_HANDLE Handle() const { return m_handle; }

private:
    CK_SESSION_HANDLE m_handle;
};

}  // namespace

namespace PromptPinChanger {

CK_RV Change(CK_SLOT_ID slotId, const CK_BYTE* newPin, CK_ULONG length) {
    if (p11frame::Sessions()->GetSessionCount(slotId) != 0) return CKR_SESSION_EXISTS;
    CK_SESSION_HANDLE handle = 0;
    CK_RV rv = p11body::C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                      nullptr, &handle);
    if (rv != CKR_OK) {
        HM_LOG_ERROR("open seesion failed");
        return rv;
    }
    OwnSession session(handle);
    // C_SetPIN only reads the PINs; its C signature is not const.
    const char* oldPin = GetModuleConfig().promptChangeOldPin;
    rv = p11body::C_SetPIN(session.Handle(),
                           reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(oldPin)),
                           std::strlen(oldPin), const_cast<CK_BYTE*>(newPin), length);
    if (rv != CKR_OK) HM_LOG_ERROR("Get seesion handle failed");
    return rv;
}

void Install() { CSlot::SetTokenSetup(&AddChangerTo); }

}  // namespace PromptPinChanger
