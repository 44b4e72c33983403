// The dialog windows the token driver puts up, reached through a table of functions that the
// host installs: the dialog library in the module, a scripted stand-in in tests and the demo.
// The dialog library's C header is the one declaration of these functions.
#pragma once

#include "rodezoz/JW_RODezoz.h"
#include "runtime/pkcs11.h"

struct DialogTable {
    long (*pressConfirm)(const char* text, unsigned slotId, long langId);
    long (*verifyPin)(unsigned slotId, long langId, FrmVerifyPinCallback callback, void* args,
                      char* userPin, unsigned long len);
    long (*alert)(unsigned slotId, unsigned flag, unsigned retryTimes);
    long (*closeWindow)(unsigned slotId);
};

// Installs the table the dialogs go through (copied; null removes it and any loader). The host
// installs it before the first token command; a table missing any function is refused (false).
bool InstallDialogTable(const DialogTable* table);

// Fills *out with the dialog functions; false when they cannot be had (the loader logs why).
using DialogTableLoader = bool (*)(DialogTable* out);
// Installs a loader in place of a table: it runs once, when the first dialog needs the table,
// so that the host pays for the dialog library only when it prompts. A loader that fails, or
// gives a table missing a function, leaves every dialog failing with kNoDialogs.
void InstallDialogTableLoader(DialogTableLoader load);

// The dialog calls. Without an installed table each fails with kNoDialogs and logs it; an
// installed loader runs first (HasDialogTable too).
constexpr CK_RV kNoDialogs = CKR_FUNCTION_FAILED;
bool HasDialogTable();
CK_RV DialogPressConfirm(const char* text, unsigned slotId, long langId);
// *result: the dialog's own result (FRM_RESULT_OK or FRM_RESULT_CANCEL).
CK_RV DialogVerifyPin(unsigned slotId, long langId, FrmVerifyPinCallback callback, void* args,
                      char* userPin, unsigned long len, long* result);
CK_RV DialogAlert(unsigned slotId, unsigned flag, unsigned retryTimes);
CK_RV DialogCloseWindow(unsigned slotId);
