/*
 * Keeps one process-wide table of dialog functions and forwards each dialog call through it. The
 * table is either installed directly or produced by a loader the first time it is needed. All
 * shared state sits behind g_tableMutex. Each call copies the table under the lock and calls
 * through the copy after releasing it, so a dialog that stays open blocks neither other callers
 * nor a new install.
 */
#include "token/DialogTable.h"

#include <mutex>

#include "runtime/MessageLogger.h"

namespace {

std::mutex g_tableMutex;
DialogTable g_table{};
bool g_installed = false;
DialogTableLoader g_loader = nullptr;
bool g_loaderRan = false;

bool Complete(const DialogTable& table) {
    return table.pressConfirm && table.verifyPin && table.alert && table.closeWindow;
}

// Runs the installed loader the first time a dialog needs the table, under g_tableMutex, so
// concurrent first prompts load once and wait for it.
void LoadOnce() {
    if (g_installed || !g_loader || g_loaderRan) return;
    // Set before the loader runs, so a failed load is not retried; only InstallDialogTableLoader
    // clears it.
    g_loaderRan = true;
    DialogTable loaded{};
    // A loaded table missing any function is dropped, leaving g_installed false.
    if (g_loader(&loaded) && Complete(loaded)) {
        g_table = loaded;
        g_installed = true;
    }
}

// A copy of the installed table, or false (logged) when there is none.
bool Current(const char* call, DialogTable* out) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    LoadOnce();
    if (!g_installed) {
        HM_LOG_ERROR("%s: no dialog functions installed", call);
        return false;
    }
    *out = g_table;
    return true;
}

}  // namespace

bool InstallDialogTable(const DialogTable* table) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (!table) {
        g_installed = false;
        g_table = DialogTable{};
        g_loader = nullptr;
        return true;
    }
    // A refused table leaves whatever was installed before in place.
    if (!Complete(*table)) return false;
    g_table = *table;
    g_installed = true;
    return true;
}

void InstallDialogTableLoader(DialogTableLoader load) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_installed = false;
    g_table = DialogTable{};
    g_loader = load;
    g_loaderRan = false;
}

bool HasDialogTable() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    LoadOnce();
    return g_installed;
}

CK_RV DialogPressConfirm(const char* text, unsigned slotId, long langId) {
    DialogTable table;
    if (!Current("FrmPressConfirm", &table)) return kNoDialogs;
    table.pressConfirm(text, slotId, langId);
    return CKR_OK;
}

CK_RV DialogVerifyPin(unsigned slotId, long langId, FrmVerifyPinCallback callback, void* args,
                      char* userPin, unsigned long len, long* result) {
    DialogTable table;
    if (!Current("FrmVerifyPin", &table)) return kNoDialogs;
    // The dialog's own return goes out through result. The call itself reports CKR_OK whenever a
    // table existed, even when the user cancels.
    const long r = table.verifyPin(slotId, langId, callback, args, userPin, len);
    if (result) *result = r;
    return CKR_OK;
}

CK_RV DialogAlert(unsigned slotId, unsigned flag, unsigned retryTimes) {
    DialogTable table;
    if (!Current("FrmAlert", &table)) return kNoDialogs;
    table.alert(slotId, flag, retryTimes);
    return CKR_OK;
}

CK_RV DialogCloseWindow(unsigned slotId) {
    DialogTable table;
    if (!Current("FrmCloseWindow", &table)) return kNoDialogs;
    table.closeWindow(slotId);
    return CKR_OK;
}
