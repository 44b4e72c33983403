// The one dispatcher behind the Frm* functions: it creates the dialogs on the GUI thread,
// keeps the stack of open windows with the slot each belongs to, lets the calling thread wait
// for its dialog (running the caller's PIN callback on that thread), and afterwards gives the
// focus back to the application the user was working in.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QPointer>

#include "rodezoz/DialogChannel.h"
#include "rodezoz/ExpandableViewController.h"
#include "rodezoz/JW_RODezoz.h"

namespace rodezoz {

class UIWrap {
public:
    // A close that comes while its slot has no window open is kept this long for the
    // press-confirm or transaction window it may have overtaken: the caller's button thread
    // can close before the caller's own call has begun to open the window.
    static constexpr std::chrono::milliseconds kOvertakingCloseLifetime{500};

    static UIWrap& Instance();

    long showTransInfo(const QString& text, unsigned slotId, long langId);
    long showPressConfirm(const QString& text, unsigned slotId, long langId);
    long DispalyWindowNote(const QString& text, unsigned slotId, long langId);
    long showWaitControll(const QString& text, unsigned slotId, long langId);
    long verifyPin(unsigned slotId, long langId, FrmVerifyPinCallback callback, void* args,
                   char* userPin, unsigned long len);
    long changePin(unsigned slotId, long langId, FrmChangePinCallback callback, void* args,
                   char* oldPin, char* newPin);
    long setPin(unsigned slotId, long langId, char* userPin);
    long alertMsg(unsigned slotId, unsigned flag, unsigned retryTimes);
    long closeWindow(unsigned slotId);

    // An application came to the front: remember which one to bring back after a dialog.
    void appDidActivate(const std::string& bundleId);
    std::string AppToActivate() const;
    // Brings the remembered application back once no dialog is open.
    void activeSafari();

    size_t StackSize() const;
    std::string SlotId() const;
    long LangId() const;

private:
    enum class Kind {
        PinDialog,     // verify or change PIN: takes alerts
        CallerClosed,  // press-confirm, transaction details: waits for FrmCloseWindow
        Busy,          // busy window
        Message,       // closed by the user only
    };
    struct Entry {
        unsigned slot;
        int id;
        Kind kind;
        // Set while the window is waited on without a dialog to close (no display, or the
        // dialog not made yet): a close posts its end here.
        std::shared_ptr<DialogChannel> channel;
    };

    UIWrap() = default;
    void Store(unsigned slotId, long langId);
    // GUI thread only. `id` 0: a fresh one.
    int Register(ExpandableViewController* dialog, bool disposeOnEnd, int id = 0);
    ExpandableViewController* Find(int id);
    void Dispose(int id, bool now);

    void Push(const Entry& entry);
    void Remove(int id);
    // Pushes a window that the caller closes as soon as its call begins, unless a close for
    // the slot came just before it (then takes that close and returns false).
    bool OpenCallerClosed(const Entry& entry);
    // The window's dialog is made: closes reach it from now on. False when a close ended the
    // window meanwhile.
    bool HandToDialog(int id);
    long WaitClosedByCaller(std::shared_ptr<DialogChannel> channel, int id);
    // Shows a window that only the caller closes and waits for that close.
    template <typename Controller>
    long ShowCallerClosed(const QString& text, unsigned slotId, long langId);
    // Opens a PIN dialog (on the stack when alerts and closes may reach it), waits for it,
    // and gives the focus back afterwards.
    template <typename MakeDialog, typename OnSubmit>
    long ShowPinDialog(unsigned slotId, long langId, bool onStack, MakeDialog makeDialog,
                       OnSubmit onSubmit);
    template <typename OnSubmit>
    long RunPinDialog(const std::shared_ptr<DialogChannel>& channel, int id, OnSubmit onSubmit);

    mutable std::mutex m_mutex;
    std::vector<Entry> m_arrayCurrentClass;
    // Closes that found no window of their slot, and when they came.
    std::map<unsigned, std::chrono::steady_clock::time_point> m_pendingCloses;
    std::string m_slotId;
    long m_langId = 0;
    std::string m_strAppToActive;
    std::atomic<int> m_nextId{0};
    std::map<int, QPointer<ExpandableViewController>> m_dialogs;  // GUI thread only
};

}  // namespace rodezoz
