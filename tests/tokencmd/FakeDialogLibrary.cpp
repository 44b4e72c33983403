// A stand-in dialog library loaded at run time like the real one: its Frm* functions return at
// once and count their calls (FakeDialogCalls). Built once complete and once without FrmAlert.
#include <atomic>

#include "rodezoz/JW_RODezoz.h"

namespace {
std::atomic<int> g_pressConfirms{0};
std::atomic<int> g_closes{0};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int FakeDialogPressConfirms() { return g_pressConfirms; }
__attribute__((visibility("default"))) int FakeDialogCloses() { return g_closes; }

__attribute__((visibility("default"))) long FrmPressConfirm(const char*, unsigned, long) {
    ++g_pressConfirms;
    return FRM_RESULT_OK;
}
__attribute__((visibility("default"))) long FrmVerifyPin(unsigned, long, FrmVerifyPinCallback,
                                                         void*, char*, unsigned long) {
    return FRM_RESULT_CANCEL;
}
#ifndef FAKE_DIALOGS_WITHOUT_ALERT
__attribute__((visibility("default"))) long FrmAlert(unsigned, unsigned, unsigned) {
    return FRM_RESULT_OK;
}
#endif
__attribute__((visibility("default"))) long FrmCloseWindow(unsigned) {
    ++g_closes;
    return FRM_RESULT_OK;
}

}  // extern "C"
