// The dialog library's exported functions that the module calls (C linkage). The module
// links against the dialog library, or in tests against a scripted stand-in with the same
// exports.
#pragma once

extern "C" {
// Called for every PIN the user confirms, while the dialog stays open.
typedef void (*FrmVerifyCallback)(void* args, char* pin, unsigned long pinLength);

long FrmPressConfirm(const char* text, unsigned slotId, long langId);
long FrmVerifyPin(unsigned slotId, long langId, FrmVerifyCallback callback, void* args,
                  char* userPin, unsigned long len);
long FrmAlert(unsigned slotId, unsigned flag, unsigned retryTimes);
long FrmCloseWindow(unsigned slotId);
}

// Dialog results.
constexpr long kFrmOk = 0;
constexpr long kFrmCancel = 15;
