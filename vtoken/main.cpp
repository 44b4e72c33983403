// hollowmere-vtoken: the virtual display token.
//   hollowmere-vtoken serve [--dir D] [--state FILE] [--device LOCATION]... [--fresh]
//                           [--ready-fd N] [--applet card|echo]
//   hollowmere-vtoken [--dir D] [--loc LOCATION] <command> [args...]
// The bus folder defaults to $HOLLOWMERE_VUSB_DIR; locations are hex USB location ids.
// Commands: list, plug, unplug, add, fresh,
// fault <kind> [count [skip]] [after <hex>] [before <hex>], clear-faults, encryption on|off,
// stats, count <header>, hold <pid>|any out|in [skip [seconds]] [after <hex>],
// held, release, bar <pid>|0, gap <pid>|any, gapped, gap-end, save, stop, and the card's own
// (e.g. "press ok").
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/VirtualBusProtocol.h"
#include "vtoken/AppletChoice.h"
#include "vtoken/ControlClient.h"
#include "vtoken/VirtualBusServer.h"

namespace {

constexpr uint32_t kDefaultLocation = 0x14200000;

int Usage() {
    fprintf(stderr,
            "usage: hollowmere-vtoken serve [--dir D] [--state FILE] [--device LOC]... "
            "[--fresh] [--ready-fd N] [--applet card|echo]\n"
            "       hollowmere-vtoken [--dir D] [--loc LOC] <command> [args...]\n"
            "commands: list plug unplug add fresh fault clear-faults encryption stats count hold held "
            "release bar gap gapped gap-end save stop, and the card's own (press ok|cancel, buttons auto-ok|auto-cancel|manual,\n"
            "confirm-change on|off, pending, key-uses KIND KEYID, file NAME, poke NAME OFFSET HEX)\n");
    return 2;
}

int Serve(const std::string& dir, const std::string& state, std::vector<uint32_t> devices,
          bool fresh, int readyFd, const std::string& appletName) {
    if (!vtoken::CreateProgramApplet(appletName)) {
        fprintf(stderr, "hollowmere-vtoken: unknown applet %s\n", appletName.c_str());
        return 2;
    }
    // Block the stop signals in every thread; the main thread takes them with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vtoken::VirtualBusServer server(
        dir, [appletName] { return vtoken::CreateProgramApplet(appletName); }, state);
    if (devices.empty()) devices.push_back(kDefaultLocation);
    for (uint32_t loc : devices) server.AddDevice(loc);
    std::string error;
    if (!server.Start(fresh, &error)) {
        fprintf(stderr, "hollowmere-vtoken: %s\n", error.c_str());
        return 1;
    }
    std::thread signalWaiter([&server, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        server.Control("- stop");
    });
    if (readyFd >= 0) {
        ssize_t ignored = write(readyFd, "ready\n", 6);
        (void)ignored;
        close(readyFd);
    }
    server.WaitForStop();
    server.Stop();
    // Wake the signal waiter if the stop came from the control socket.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = secure_getenv(hmplat::vbus::kDirEnv);
    std::string dir = env ? env : "";
    std::string state;
    std::string loc = "-";
    std::string appletName;
    std::vector<uint32_t> devices;
    bool fresh = false;
    int readyFd = -1;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (a == "--state" && hasValue) {
            state = argv[++i];
        } else if (a == "--loc" && hasValue) {
            loc = argv[++i];
        } else if (a == "--device" && hasValue) {
            devices.push_back(static_cast<uint32_t>(strtoul(argv[++i], nullptr, 16)));
        } else if (a == "--ready-fd" && hasValue) {
            readyFd = atoi(argv[++i]);
        } else if (a == "--applet" && hasValue) {
            appletName = argv[++i];
        } else if (a == "--fresh") {
            fresh = true;
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) return Usage();
    if (dir.empty()) {
        fprintf(stderr, "hollowmere-vtoken: set --dir or %s\n", hmplat::vbus::kDirEnv);
        return 2;
    }
    if (words[0] == "serve") {
        if (words.size() != 1) return Usage();
        return Serve(dir, state, devices, fresh, readyFd, appletName);
    }
    std::string line = loc;
    for (const std::string& w : words) line += " " + w;
    std::string reply;
    if (!vtoken::SendControl(dir, line, &reply)) {
        fprintf(stderr, "hollowmere-vtoken: %s\n", reply.c_str());
        return 1;
    }
    printf("%s\n", reply.c_str());
    return reply.compare(0, 2, "OK") == 0 ? 0 : 1;
}
