// The library's C interface. No exception ever leaves it: a failure is logged and answered
// with the result a cancelled dialog (PIN dialogs) or a closed window gives.
#include <QString>
#include <exception>
#include <new>

#include "rodezoz/DialogLog.h"
#include "rodezoz/JW_RODezoz.h"
#include "rodezoz/UIWrap.h"

// Gives each Frm* function C linkage and default symbol visibility.
#define FRM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs body and returns its result. bad_alloc, any std::exception or anything else thrown is
// logged under name and becomes onFailure, so the C caller always gets a result code.
template <typename Body>
long Guarded(const char* name, long onFailure, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        rodezoz::DialogLog("%s: out of memory", name);
    } catch (const std::exception& e) {
        rodezoz::DialogLog("%s failed: %s", name, e.what());
    } catch (...) {
        rodezoz::DialogLog("%s failed", name);
    }
    return onFailure;
}

// A null pointer becomes an empty QString; otherwise the bytes are read as UTF-8.
QString Text(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

rodezoz::UIWrap& Wrap() { return rodezoz::UIWrap::Instance(); }

}  // namespace

// The lambdas capture the arguments by reference, which holds because Guarded runs them before it
// returns. Windows fall back to FRM_RESULT_OK.
FRM_EXPORT long FrmTransInfo(unsigned slotId, long langId, const char* text) {
    return Guarded("FrmTransInfo", FRM_RESULT_OK,
                   [&] { return Wrap().showTransInfo(Text(text), slotId, langId); });
}

FRM_EXPORT long FrmPressConfirm(const char* text, unsigned slotId, long langId) {
    return Guarded("FrmPressConfirm", FRM_RESULT_OK,
                   [&] { return Wrap().showPressConfirm(Text(text), slotId, langId); });
}

FRM_EXPORT long FrmDisplayWinMessage(const char* text, unsigned slotId, long langId) {
    return Guarded("FrmDisplayWinMessage", FRM_RESULT_OK,
                   [&] { return Wrap().DispalyWindowNote(Text(text), slotId, langId); });
}

FRM_EXPORT long FrmWaitControll(const char* text, unsigned slotId, long langId) {
    return Guarded("FrmWaitControll", FRM_RESULT_OK,
                   [&] { return Wrap().showWaitControll(Text(text), slotId, langId); });
}

FRM_EXPORT long FrmVerifyPin(unsigned slotId, long langId, FrmVerifyPinCallback callback,
                             void* args, char* userPin, unsigned long len) {
    // PIN dialogs fall back to FRM_RESULT_CANCEL, the same result as Cancel, so a failure is never
    // reported as an entered PIN.
    return Guarded("FrmVerifyPin", FRM_RESULT_CANCEL,
                   [&] { return Wrap().verifyPin(slotId, langId, callback, args, userPin, len); });
}

FRM_EXPORT long FrmChangeUPin(unsigned slotId, long langId, FrmChangePinCallback callback,
                              void* args, char* oldPin, char* newPin) {
    return Guarded("FrmChangeUPin", FRM_RESULT_CANCEL, [&] {
        return Wrap().changePin(slotId, langId, callback, args, oldPin, newPin);
    });
}

FRM_EXPORT long FrmSetPin(unsigned slotId, long langId, char* userPin) {
    return Guarded("FrmSetPin", FRM_RESULT_CANCEL,
                   [&] { return Wrap().setPin(slotId, langId, userPin); });
}

FRM_EXPORT long FrmAlert(unsigned slotId, unsigned flag, unsigned retryTimes) {
    // Failures here still report FRM_RESULT_OK, like the other windows.
    return Guarded("FrmAlert", FRM_RESULT_OK,
                   [&] { return Wrap().alertMsg(slotId, flag, retryTimes); });
}

FRM_EXPORT long FrmCloseWindow(unsigned slotId) {
    return Guarded("FrmCloseWindow", FRM_RESULT_OK, [&] { return Wrap().closeWindow(slotId); });
}
