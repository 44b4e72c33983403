// The GUI thread that every dialog runs on. The Frm* functions are called inside any host
// process, usually from a thread that is not a Qt GUI thread and often in a process without
// Qt. When the host runs a QApplication its thread is used; otherwise the library starts its
// own QApplication on a thread it owns, provided a display is available.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "runtime/NoDestructor.h"

namespace rodezoz {

class GuiHost {
public:
    static GuiHost& Instance();

    // True when a QApplication runs (the host's or ours, started here on first use). False,
    // with the reason logged, when there is no display or the host runs a Qt application
    // without widgets.
    bool Ensure();

    bool IsGuiThread() const;

    // Runs fn on the GUI thread and returns when it has run. Directly on the GUI thread.
    void RunSync(const std::function<void()>& fn);
    // Queues fn for the GUI thread and returns at once.
    void Post(std::function<void()> fn);
    // Wakes the GUI thread's event loop, so that a wait pumping events there looks again.
    void Wake();

    // Whether Qt can open a display here; when not, why not.
    static bool DisplayAvailable(std::string* reason);

    GuiHost(const GuiHost&) = delete;
    GuiHost& operator=(const GuiHost&) = delete;

private:
    friend class ::NoDestructor<GuiHost>;
    GuiHost() = default;
    static void FreezeAtExit();

    std::mutex m_mutex;
    bool m_started = false;  // our own application was started
};

}  // namespace rodezoz
