// The hand-over between a caller and the dialog library's GUI thread, as the dialogs use it: a
// worker thread posts work to the GUI thread (GuiHost::Post) and runs work there
// (GuiHost::RunSync), and the library's thread freezes at exit. "clean" hands everything over
// properly and must run without a ThreadSanitizer report; "race" lets the worker change what it
// posted before the GUI thread has shown it, a real race that the sanitizer must report with the
// tests' suppressions in force (registered in the ThreadSanitizer build only).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "rodezoz/GuiHost.h"

namespace {

// The amount a confirmation dialog shows, written by its caller.
struct Prompt {
    long cents = 0;
    long shown = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const bool race = argc > 1 && std::strcmp(argv[1], "race") == 0;
    rodezoz::GuiHost& gui = rodezoz::GuiHost::Instance();
    if (!gui.Ensure()) {
        std::fprintf(stderr, "no GUI thread\n");
        return 2;
    }
    Prompt prompt;
    prompt.cents = 31000;
    // The GUI thread is busy (with the dialog before) until the worker lets it go, so the
    // posted work runs after the post has returned. The flag orders nothing (relaxed).
    std::atomic<bool> busy{true};
    gui.Post([&busy] {
        while (busy.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
    gui.Post([&prompt] { prompt.shown = prompt.cents; });
    if (race) prompt.cents = 99999;
    busy.store(false, std::memory_order_relaxed);
    // Queued behind the post: once it has run, so has the post.
    bool same = false;
    gui.RunSync([&prompt, &same] { same = prompt.shown == prompt.cents; });
    if (!race && (!same || prompt.shown != 31000)) {
        std::fprintf(stderr, "the GUI thread showed %ld\n", prompt.shown);
        return 1;
    }
    return 0;
}
