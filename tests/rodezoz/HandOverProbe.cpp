// The hand-over between a caller and the dialog library's GUI thread, as the dialogs use it: a
// worker thread posts work to the GUI thread (GuiHost::Post) and runs work there
// (GuiHost::RunSync), and the library's thread freezes at exit. "clean" hands everything over
// properly and must run without a ThreadSanitizer report; "race" lets the worker change what it
// posted before the GUI thread has shown it, a real race that the sanitizer must report with the
// tests' suppressions in force (registered in the ThreadSanitizer build only). "qtcopy-race"
// is such a race that only Qt's own code reads: the GUI thread copies the worker's text into a
// QByteArray (a memcpy inside Qt's library) while the worker still writes it, as a prompt or
// transaction text would cross; suppressing what Qt's library does as a whole would hide it.
//
// In the races the worker does nothing that synchronises between its late write and the GUI
// thread's read (it waits on a relaxed flag, which orders nothing): otherwise Qt's own wake-up
// of the GUI thread (a write to an event descriptor, which the sanitizer sees) could order the
// two in that run, and the race would go unseen by chance.
#include <QByteArray>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "rodezoz/GuiHost.h"

namespace {

// Steps of the worker and the GUI thread, on a relaxed flag that orders nothing.
class Steps {
public:
    void Reach(int step) { m_step.store(step, std::memory_order_relaxed); }
    void Await(int step) const {
        while (m_step.load(std::memory_order_relaxed) < step) std::this_thread::yield();
    }

private:
    std::atomic<int> m_step{0};
};

// The amount a confirmation dialog shows, written by its caller; with `late` the caller writes
// it again after the post. What the GUI thread showed.
long ShownAmount(rodezoz::GuiHost& gui, bool late) {
    long cents = 31000, shown = 0;
    Steps steps;
    // The GUI thread is busy (with the dialog before) until the worker lets it go, so the posted
    // work runs after the post has returned.
    gui.Post([&steps] { steps.Await(1); });
    gui.Post([&cents, &shown, &steps] {
        shown = cents;
        steps.Reach(2);
    });
    if (late) cents = 99999;
    steps.Reach(1);
    steps.Await(2);
    gui.RunSync([] {});  // the post has run, and hands `shown` back
    return shown;
}

// A worker hands a 256-byte text to the GUI thread, which copies it into Qt's own buffer there;
// with `late` the worker writes the text again after the post. The number of bytes the copy
// took from the text as first written (all of them when handed over properly).
int CopiedByQt(rodezoz::GuiHost& gui, bool late) {
    std::array<char, 256> text;
    text.fill('a');
    int kept = 0;
    std::thread worker([&] {
        Steps steps;
        gui.Post([&steps] { steps.Await(1); });
        gui.Post([&text, &kept, &steps] {
            const QByteArray copy(text.data(), static_cast<qsizetype>(text.size()));
            kept = static_cast<int>(copy.count('a'));
            steps.Reach(2);
        });
        if (late) {
            for (char& c : text) c = 'b';
        }
        steps.Reach(1);
        steps.Await(2);
        gui.RunSync([] {});
    });
    worker.join();
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "clean";
    rodezoz::GuiHost& gui = rodezoz::GuiHost::Instance();
    if (!gui.Ensure()) {
        std::fprintf(stderr, "no GUI thread\n");
        return 2;
    }
    if (std::strcmp(mode, "race") == 0) {
        ShownAmount(gui, true);
        return 0;
    }
    if (std::strcmp(mode, "qtcopy-race") == 0) {
        CopiedByQt(gui, true);
        return 0;
    }
    const long shown = ShownAmount(gui, false);
    if (shown != 31000) {
        std::fprintf(stderr, "the GUI thread showed %ld\n", shown);
        return 1;
    }
    const int kept = CopiedByQt(gui, false);
    if (kept != 256) {
        std::fprintf(stderr, "Qt's copy kept %d of 256 bytes\n", kept);
        return 1;
    }
    return 0;
}
