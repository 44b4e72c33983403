/*
 * Frm* calls arrive on the callers' threads. Each builds its dialog on the GUI thread through
 * GuiHost, registers it by id in m_dialogs, which the GUI thread alone touches, and records a
 * slot, id and kind Entry on m_arrayCurrentClass under m_mutex. PIN dialogs and caller-closed
 * windows then block the calling thread on a DialogChannel until an Ended event; busy and message
 * windows return at once and are removed and deleted when they end. alertMsg and closeWindow find
 * their window on that stack by slot, and a close that finds none is kept briefly for a window
 * still opening.
 */
#include "rodezoz/UIWrap.h"

#include <algorithm>
#include <cstring>

#include "platform/activate/AppActivator.h"
#include "rodezoz/ChangeUserPinController.h"
#include "rodezoz/DialogLog.h"
#include "rodezoz/DisplayWindMsgController.h"
#include "rodezoz/GuiHost.h"
#include "rodezoz/PinRules.h"
#include "rodezoz/PressConfirmController.h"
#include "rodezoz/SetPinController.h"
#include "rodezoz/TransInfoController.h"
#include "rodezoz/VerifyPinController.h"
#include "rodezoz/WaitingController.h"
#include "runtime/SecureBytes.h"

namespace rodezoz {

namespace {

constexpr const char* kKeyTool = "com.vormid.NTRB-USBKeyTool-JW";
constexpr const char* kBrowser = "com.apple.Safari";
constexpr const char* kBrowserParts[] = {"com.apple.Safari", "com.apple.WebKit.PluginProcess",
                                         "com.apple.WebKit.Plugin.64"};

// Copies a confirmed PIN into the caller's buffer, never more than it holds. The bytes it
// may write are wiped first: after a retry with a shorter PIN, no tail of the earlier one
// stays behind, and a caller that reads up to the terminator sees the PIN just entered.
unsigned long CopyPin(const PinCache& pin, char* out, unsigned long capacity) {
    // Example: capacity 16 and a 20-byte PIN copy 16 bytes and return 16, leaving no terminator; a
    // 6-byte PIN leaves the wiped tail after it.
    SecureWipe(out, capacity);
    const unsigned long length = std::min<unsigned long>(pin.Size(), capacity);
    std::memcpy(out, pin.Data(), length);
    return length;
}

}  // namespace

UIWrap& UIWrap::Instance() {
    // Made on first use and shared by all callers.
    static UIWrap wrap;
    return wrap;
}

void UIWrap::Store(unsigned slotId, long langId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The slot is kept as its decimal text.
    m_slotId = std::to_string(static_cast<int>(slotId));
    m_langId = langId;
}

std::string UIWrap::SlotId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slotId;
}

long UIWrap::LangId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_langId;
}

size_t UIWrap::StackSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrayCurrentClass.size();
}

// ---- dialogs on the GUI thread ----------------------------------------------------------

int UIWrap::Register(ExpandableViewController* dialog, bool disposeOnEnd, int id) {
    // m_nextId is atomic because ShowCallerClosed also reserves ids from callers' threads;
    // pre-increment starts at 1, so 0 stays free to mean "fresh" and "not made".
    if (id == 0) id = ++m_nextId;
    m_dialogs[id] = dialog;
    // The dialog is the connection's context, so the handler goes away with it; a dialog that
    // disposes on end is removed from the stack and deleted later.
    QObject::connect(dialog, &ExpandableViewController::dialogEnded, dialog,
                     [this, id, disposeOnEnd] {
                         Remove(id);
                         if (disposeOnEnd) Dispose(id, false);
                     });
    return id;
}

ExpandableViewController* UIWrap::Find(int id) {
    auto it = m_dialogs.find(id);
    // The QPointer reads null once the dialog has been deleted, so Find returns nullptr for it.
    return it == m_dialogs.end() ? nullptr : it->second.data();
}

void UIWrap::Dispose(int id, bool now) {
    auto it = m_dialogs.find(id);
    if (it == m_dialogs.end()) return;
    QPointer<ExpandableViewController> dialog = it->second;
    // Erased before deleting, so Find never hands out a dialog that is being deleted; a second
    // Dispose of the same id does nothing.
    m_dialogs.erase(it);
    if (!dialog) return;
    // A dialog whose Frm* call returns is gone when it returns; one that ends itself (from
    // its own event handler) is deleted once that handler is done.
    if (now)
        delete dialog.data();
    else
        dialog->deleteLater();
}

// ---- the stack ----------------------------------------------------------------------

void UIWrap::Push(const Entry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrayCurrentClass.push_back(entry);
}

void UIWrap::Remove(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& stack = m_arrayCurrentClass;
    // Removes every entry with that id; an id not on the stack is a no-op.
    stack.erase(
        std::remove_if(stack.begin(), stack.end(), [id](const Entry& e) { return e.id == id; }),
        stack.end());
}

bool UIWrap::OpenCallerClosed(const Entry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto pending = m_pendingCloses.find(entry.slot);
    if (pending != m_pendingCloses.end()) {
        // A close at t and an open at t+200 ms: the open takes the close and returns false; at
        // t+800 ms the stale close is logged, dropped and the window pushed.
        const bool overtook =
            std::chrono::steady_clock::now() - pending->second <= kOvertakingCloseLifetime;
        m_pendingCloses.erase(pending);
        if (overtook) return false;
        DialogLog("an earlier close of slot %u found no window: dropped", entry.slot);
    }
    // Checked and pushed under one lock, so a close cannot slip in between and be lost.
    m_arrayCurrentClass.push_back(entry);
    return true;
}

bool UIWrap::HandToDialog(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Entry& e : m_arrayCurrentClass) {
        if (e.id != id) continue;
        // Without a channel, a later closeWindow calls the dialog's closeWindow instead of posting
        // to the channel. False means a close already took the entry.
        e.channel = nullptr;
        return true;
    }
    return false;
}

long UIWrap::WaitClosedByCaller(std::shared_ptr<DialogChannel> channel, int id) {
    // Every event other than Ended is ignored; the result is OK either way.
    while (channel->Take().kind != DialogEvent::Kind::Ended) {
    }
    Remove(id);
    return ExpandableViewController::kResultOk;
}

// ---- the windows the caller closes ------------------------------------------------------

template <typename Controller>
long UIWrap::ShowCallerClosed(const QString& text, unsigned slotId, long langId) {
    Store(slotId, langId);
    auto channel = std::make_shared<DialogChannel>();
    // The id is reserved before the dialog exists so that its entry can be on the stack at once;
    // Register later takes this same id.
    const int id = ++m_nextId;
    // On the stack from the call's start: a close that comes while the window is being made
    // ends it, however long the making takes.
    if (!OpenCallerClosed({slotId, id, Kind::CallerClosed, channel}))
        return ExpandableViewController::kResultOk;
    GuiHost& gui = GuiHost::Instance();
    // The entry keeps its channel, so closeWindow posts straight to the waiting thread.
    if (!gui.Ensure()) {
        // The token shows the request on its own screen; wait for the caller's close.
        return WaitClosedByCaller(channel, id);
    }
    bool made = false;
    gui.RunSync([&] {
        // disposeOnEnd is false: this call deletes the dialog itself after the wait.
        Register(new Controller(channel), false, id);
        made = true;
    });
    if (made && HandToDialog(id)) {
        gui.RunSync([&] {
            if (auto* dialog = static_cast<Controller*>(Find(id))) dialog->showUI(text, langId);
        });
        // Waits on the channel shared with the dialog until it carries Ended.
        WaitClosedByCaller(channel, id);
    } else {
        Remove(id);  // not made (logged), or closed before it was shown
    }
    // Deleted at once on the GUI thread; if the id is already gone, nothing happens.
    gui.RunSync([&] { Dispose(id, true); });
    return ExpandableViewController::kResultOk;
}

long UIWrap::showPressConfirm(const QString& text, unsigned slotId, long langId) {
    return ShowCallerClosed<PressConfirmController>(text, slotId, langId);
}

long UIWrap::showTransInfo(const QString& text, unsigned slotId, long langId) {
    return ShowCallerClosed<TransInfoController>(text, slotId, langId);
}

// ---- windows that return at once ------------------------------------------------------

long UIWrap::showWaitControll(const QString& text, unsigned slotId, long langId) {
    Store(slotId, langId);
    GuiHost& gui = GuiHost::Instance();
    if (!gui.Ensure()) return ExpandableViewController::kResultOk;
    // RunSync, so the Busy entry is on the stack before this returns and a close that follows
    // finds it.
    gui.RunSync([&] {
        auto* dialog = new WaitingController;
        const int id = Register(dialog, true);
        Push({slotId, id, Kind::Busy, nullptr});
        dialog->showUI(text, langId);
    });
    return ExpandableViewController::kResultOk;
}

long UIWrap::DispalyWindowNote(const QString& text, unsigned slotId, long langId) {
    Store(slotId, langId);
    GuiHost& gui = GuiHost::Instance();
    if (!gui.Ensure()) return ExpandableViewController::kResultOk;
    // Posted: the caller does not wait, so every value is captured by copy. Message entries are
    // never closed by closeWindow.
    gui.Post([this, text, slotId, langId] {
        auto* dialog = new DisplayWindMsgController;
        const int id = Register(dialog, true);
        Push({slotId, id, Kind::Message, nullptr});
        dialog->showUI(text, langId);
    });
    return ExpandableViewController::kResultOk;
}

// ---- PIN dialogs --------------------------------------------------------------------

template <typename OnSubmit>
long UIWrap::RunPinDialog(const std::shared_ptr<DialogChannel>& channel, int id,
                          OnSubmit onSubmit) {
    GuiHost& gui = GuiHost::Instance();
    for (;;) {
        // Any event but Ended is a submission of entered PINs.
        DialogEvent event = channel->Take();
        if (event.kind == DialogEvent::Kind::Ended) {
            Remove(id);
            gui.RunSync([&] { Dispose(id, true); });
            // The dialog's own result is what the Frm* call returns.
            return event.result;
        }
        // The caller's callback runs here, on the caller's thread, which holds the caller's
        // locks; the dialog stays frozen meanwhile.
        onSubmit(event);
        // Unfreezes the dialog once the callback is done; Find skips a dialog that has gone
        // meanwhile.
        gui.RunSync([&] {
            if (ExpandableViewController* dialog = Find(id)) dialog->SubmissionHandled();
        });
    }
}

template <typename MakeDialog, typename OnSubmit>
long UIWrap::ShowPinDialog(unsigned slotId, long langId, bool onStack, MakeDialog makeDialog,
                           OnSubmit onSubmit) {
    GuiHost& gui = GuiHost::Instance();
    // Without a display a PIN dialog is cancelled, while the information windows return OK.
    if (!gui.Ensure()) return ExpandableViewController::kResultCancel;
    auto channel = std::make_shared<DialogChannel>();
    int id = 0;
    gui.RunSync([&] {
        auto* dialog = makeDialog(channel);
        id = Register(dialog, false);
        // Pushed in the same GUI step that makes the dialog, so an alert or close that follows at
        // once finds it.
        if (onStack) Push({slotId, id, Kind::PinDialog, nullptr});
        dialog->showUI(langId);
    });
    // id stays 0 when the GUI step did not register a dialog.
    if (id == 0) return ExpandableViewController::kResultCancel;  // could not be made (logged)
    const long result = RunPinDialog(channel, id, onSubmit);
    // Brings the remembered application back only if no other window is on the stack.
    activeSafari();
    return result;
}

long UIWrap::verifyPin(unsigned slotId, long langId, FrmVerifyPinCallback callback, void* args,
                       char* userPin, unsigned long len) {
    Store(slotId, langId);
    // A missing or zero-length buffer cancels without showing a dialog.
    if (!userPin || len == 0) {
        DialogLog("verify PIN: no PIN buffer given");
        return ExpandableViewController::kResultCancel;
    }
    auto make = [len](std::shared_ptr<DialogChannel> channel) {
        // The dialog gets the buffer size, so it refuses a PIN that would not fit.
        return new VerifyPinController(std::move(channel), len);
    };
    return ShowPinDialog(slotId, langId, true, make, [&](DialogEvent& event) {
        // The callback gets the copied length; when it equals len, userPin holds no terminator.
        const unsigned long length = CopyPin(event.first, userPin, len);
        // The dialog's copy is cleared at once; the caller's buffer keeps the PIN.
        event.first.Clear();
        if (callback) callback(args, userPin, length);
    });
}

long UIWrap::changePin(unsigned slotId, long langId, FrmChangePinCallback callback, void* args,
                       char* oldPin, char* newPin) {
    Store(slotId, langId);
    if (!oldPin || !newPin) {
        DialogLog("change PIN: no PIN buffers given");
        return ExpandableViewController::kResultCancel;
    }
    auto make = [](std::shared_ptr<DialogChannel> channel) {
        return new ChangeUserPinController(std::move(channel));
    };
    return ShowPinDialog(slotId, langId, true, make, [&](DialogEvent& event) {
        // Both buffers must hold kMaxPinLength bytes; the callback gets the buffers without
        // lengths.
        CopyPin(event.first, oldPin, kMaxPinLength);
        CopyPin(event.second, newPin, kMaxPinLength);
        event.first.Clear();
        event.second.Clear();
        if (callback) callback(args, oldPin, newPin);
    });
}

long UIWrap::setPin(unsigned slotId, long langId, char* userPin) {
    Store(slotId, langId);
    if (!userPin) {
        DialogLog("set PIN: no PIN buffer given");
        return ExpandableViewController::kResultCancel;
    }
    // Nobody alerts or closes this dialog: it stays off the stack.
    auto make = [](std::shared_ptr<DialogChannel> channel) {
        return new SetPinController(std::move(channel));
    };
    // No callback: each submission overwrites userPin, so the PIN of the last one before the
    // dialog ends stays.
    return ShowPinDialog(slotId, langId, false, make, [&](DialogEvent& event) {
        CopyPin(event.first, userPin, kMaxPinLength);
        event.first.Clear();
    });
}

// ---- alerts and closing ---------------------------------------------------------------

long UIWrap::alertMsg(unsigned slotId, unsigned flag, unsigned retryTimes) {
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The PIN dialog opened first for that slot; else the first PIN dialog open.
        for (const Entry& e : m_arrayCurrentClass) {
            if (e.kind != Kind::PinDialog) continue;
            if (e.slot == slotId) {
                id = e.id;
                break;
            }
            // Stack [slot 2 id 5, slot 1 id 7], both PIN dialogs: an alert for slot 1 picks 7, for
            // slot 3 picks 5; other kinds are skipped.
            if (!id) id = e.id;
        }
    }
    if (!id) return ExpandableViewController::kResultOk;
    // Posted, so the caller does not wait; the dialog may have ended before this runs.
    GuiHost::Instance().Post([this, id, flag, retryTimes] {
        if (ExpandableViewController* dialog = Find(id))
            dialog->alertMsg(static_cast<int>(flag), static_cast<int>(retryTimes));
    });
    return ExpandableViewController::kResultOk;
}

long UIWrap::closeWindow(unsigned slotId) {
    // id 0 marks that no window was found.
    Entry closing{0, 0, Kind::Message, nullptr};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& stack = m_arrayCurrentClass;
        // The window opened last for that slot; message windows are closed by the user.
        auto it = std::find_if(stack.rbegin(), stack.rend(), [slotId](const Entry& e) {
            return e.slot == slotId && e.kind != Kind::Message;
        });
        if (it == stack.rend()) {
            // Perhaps its window has not begun to open yet: kept for a moment only, so that
            // a stray close never ends a window opened later.
            m_pendingCloses[slotId] = std::chrono::steady_clock::now();
        } else {
            closing = *it;
            // std::next(it).base() is the forward iterator to the same element that it points to.
            stack.erase(std::next(it).base());
        }
    }
    // Runs before the window is ended; it brings an application forward only if the stack is now
    // empty.
    activeSafari();
    if (closing.id == 0) return ExpandableViewController::kResultOk;
    if (closing.channel) {
        // Wakes the thread blocked in WaitClosedByCaller for this entry.
        closing.channel->Post(DialogEvent{});  // waited on without a dialog
    } else {
        GuiHost::Instance().RunSync([this, id = closing.id] {
            // Returns once the dialog's closeWindow has run; the entry is already off the stack,
            // so the dialog's own Remove on ending finds nothing.
            if (ExpandableViewController* dialog = Find(id)) dialog->closeWindow();
        });
    }
    return ExpandableViewController::kResultOk;
}

// ---- focus back to the calling application -------------------------------------------

void UIWrap::appDidActivate(const std::string& bundleId) {
    DialogLog("userInfo: %s, boundIdentifier: %s", bundleId.c_str(), bundleId.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key tool is remembered as is, each browser part maps to the browser, and any other
    // application clears the target so nothing is brought back.
    if (bundleId == kKeyTool) {
        m_strAppToActive = bundleId;
        return;
    }
    for (const char* part : kBrowserParts) {
        if (bundleId == part) {
            m_strAppToActive = kBrowser;
            DialogLog("m_strAppToActive:%s", kBrowser);
            return;
        }
    }
    m_strAppToActive.clear();
}

std::string UIWrap::AppToActivate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strAppToActive;
}

void UIWrap::activeSafari() {
    std::string target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = m_strAppToActive;
        DialogLog("app:%s", target.c_str());
        // Copied under the lock; the application is brought forward outside it, and not at all
        // while any window is on the stack or no target is remembered.
        if (!m_arrayCurrentClass.empty() || target.empty()) return;
    }
    hmplat::AppActivator::BringToFront(target);
}

}  // namespace rodezoz
