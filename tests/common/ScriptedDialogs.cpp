/*
 * Records every dialog call into shared state under one mutex and answers it from a script.
 * PressConfirm blocks on a condition variable until CloseWindow has raised that slot's count of
 * pending closes, so the two may come in either order. VerifyPin takes the queued PINs one at a
 * time and hands each to the token's callback. It stops when that callback closed the dialog or
 * raised the locked alert, and it cancels once the queue runs dry.
 */
#include "tests/common/ScriptedDialogs.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "token/DialogTable.h"

namespace testdialogs {
namespace {

std::mutex g_mutex;
std::condition_variable g_closed;
std::map<unsigned, int> g_pendingCloses;  // closes not yet consumed, per slot
std::deque<std::string> g_pins;
Calls g_calls;
// Set by CloseWindow and Alert while the PIN callback runs; VerifyPin reads them after the
// callback returns.
bool g_dialogClosed = false;
bool g_lockedAlert = false;

}  // namespace

long PressConfirm(const char* text, unsigned slotId, long);
long CloseWindow(unsigned slotId);
long Alert(unsigned, unsigned flag, unsigned retryTimes);
long VerifyPin(unsigned slotId, long, FrmVerifyPinCallback callback, void* args, char* userPin,
               unsigned long len);

void Install() {
    // Static, so the table InstallDialogTable receives outlives this call.
    static const DialogTable table = {PressConfirm, VerifyPin, Alert, CloseWindow};
    InstallDialogTable(&table);
}

void Reset() {
    Install();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pendingCloses.clear();
    g_pins.clear();
    g_calls = Calls{};
}

void QueuePins(const std::vector<std::string>& pins) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pins.assign(pins.begin(), pins.end());
}

Calls Recorded() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

long PressConfirm(const char* text, unsigned slotId, long) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_calls.pressTexts.push_back(text ? text : "");
    g_calls.pressSlots.push_back(slotId);
    // A close that came before the window opened still closes it.
    g_closed.wait(lock, [slotId] { return g_pendingCloses[slotId] > 0; });
    // Consumes one close, so a later window on the same slot waits for a close of its own.
    --g_pendingCloses[slotId];
    return 0;
}

long CloseWindow(unsigned slotId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.closeSlots.push_back(slotId);
    ++g_pendingCloses[slotId];
    g_dialogClosed = true;
    // Wakes every waiting window; each one re-checks only its own slot's count.
    g_closed.notify_all();
    return 0;
}

long Alert(unsigned, unsigned flag, unsigned retryTimes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.alerts.emplace_back(flag, retryTimes);
    // Only flag 1 counts as the PIN-locked alert that ends a verify dialog.
    if (flag == 1) g_lockedAlert = true;
    return 0;
}

long VerifyPin(unsigned slotId, long, FrmVerifyPinCallback callback, void* args, char* userPin,
               unsigned long len) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_calls.verifyDialogs;
        // Cleared at the start, so a close or alert left from an earlier dialog cannot end this
        // one.
        g_dialogClosed = false;
        g_lockedAlert = false;
    }
    for (;;) {
        std::string pin;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_pins.empty()) return FRM_RESULT_CANCEL;
            pin = g_pins.front();
            g_pins.pop_front();
        }
        // The PIN is cut to the buffer and gets no terminator: "123456" with len 4 copies 4 bytes,
        // "1234".
        const size_t n = pin.size() < len ? pin.size() : len;
        std::memcpy(userPin, pin.data(), n);
        // Called without the mutex, because the callback may call CloseWindow or Alert, which lock
        // it.
        callback(args, userPin, n);
        std::lock_guard<std::mutex> lock(g_mutex);
        // The callback closed the dialog, or the PIN-locked alert ends it once acknowledged.
        if (g_dialogClosed) {
            // No press window waits for this close, so it is consumed here; otherwise it would
            // release a later window on this slot.
            --g_pendingCloses[slotId];
            return FRM_RESULT_OK;
        }
        if (g_lockedAlert) return FRM_RESULT_OK;
    }
}

}  // namespace testdialogs
