// Host cost of one APDU exchange (module side: serialisation, secure messaging, bulk-only
// wrappers, the socket calls) against the bare socket floor of the same exchange: the very
// requests the driver sent for one APDU (interface open, wrappers, data, reads, close: 8 round
// trips), recorded byte for byte and sent again over a connection of their own to the same
// device socket, each waiting for its answer. The session cipher has no counter, so the
// replayed command is a valid one and every answer has the size the driver got. The virtual
// token runs in its own process, so the thread CPU time measured here is the module's share
// only. Prints both figures and their ratio.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usb/VirtualBusProtocol.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "tests/common/VirtualTokenProcess.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

// The requests the driver sends while `g_recording` is set, byte for byte, and the sizes of
// the answers it gets.
bool g_recording = false;
std::vector<std::vector<uint8_t>> g_recorded;
std::vector<ssize_t> g_answerSizes;

}  // namespace

// The virtual bus client sends every request with one sendmsg: this one (the program's own,
// which the statically linked client binds to) keeps a copy while recording.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    using Real = ssize_t (*)(int, const struct msghdr*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendmsg"));
    if (g_recording && message != nullptr) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < message->msg_iovlen; ++i) {
            const auto* base = static_cast<const uint8_t*>(message->msg_iov[i].iov_base);
            bytes.insert(bytes.end(), base, base + message->msg_iov[i].iov_len);
        }
        g_recorded.push_back(std::move(bytes));
    }
    return real(fd, message, flags);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    using Real = ssize_t (*)(int, struct msghdr*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmsg"));
    const ssize_t got = real(fd, message, flags);
    if (g_recording) g_answerSizes.push_back(got);
    return got;
}

namespace {

constexpr int kRounds = 2000;
constexpr const char* kLocation = "14200000";

struct Cost {
    double wallUs;
    double cpuUs;
};

double Now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

template <typename F>
Cost Measure(F&& once) {
    for (int i = 0; i < kRounds / 10; ++i) once();  // warm-up
    double wall = Now(CLOCK_MONOTONIC), cpu = Now(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kRounds; ++i) once();
    return {(Now(CLOCK_MONOTONIC) - wall) / kRounds,
            (Now(CLOCK_THREAD_CPUTIME_ID) - cpu) / kRounds};
}

}  // namespace

int main() {
    VirtualTokenProcess server({{kLocation}, {"--applet", "echo"}});
    std::string error;
    if (!server.Start(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string dir = server.BusDir();
    // The driver logs every exchange; the log goes where it would in production, off console.
    MessageLogger::Instance().SetLogFile(dir + ".log");

    int rc = 0;
    {
        CTokenc7kVAZO token(nullptr, kLocation, 0);
        if (token.ConnectToken() != CKR_OK) {
            fprintf(stderr, "cannot connect to the virtual token\n");
            rc = 1;
        } else {
            std::vector<uint8_t> data(32, 0x5A);
            ApduCommand echo(0x80, 0xE0, 0, 0, data.size(), data.data(), 0);
            uint8_t answer[64];
            bool ok = true;
            Cost apdu = Measure([&] {
                CK_ULONG length = sizeof(answer);
                ok &= token.Transmit(echo, answer, &length, nullptr, 0, 0, 100000) == sw::kSuccess;
            });

            // One more exchange, recorded: the requests the bare run sends again.
            g_recording = true;
            {
                CK_ULONG length = sizeof(answer);
                ok &= token.Transmit(echo, answer, &length, nullptr, 0, 0, 100000) == sw::kSuccess;
            }
            g_recording = false;
            const std::vector<std::vector<uint8_t>> requests = g_recorded;

            // The same requests over a connection of their own to the same device socket.
            std::string path =
                dir + "/" +
                hmplat::vbus::DeviceSocketName(GetModuleConfig().usbVendorId,
                                              GetModuleConfig().usbProductId, 0x14200000);
            int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ok &= connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            std::vector<uint8_t> reply(64 * 1024);
            std::vector<ssize_t> sizes;
            auto replay = [&] {
                sizes.clear();
                for (const std::vector<uint8_t>& request : requests) {
                    ok &= send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
                          ssize_t(request.size());
                    sizes.push_back(recv(sock, reply.data(), reply.size(), 0));
                }
            };
            replay();
            if (sizes != g_answerSizes) {
                fprintf(stderr, "the bare replay got answers of other sizes than the driver\n");
                ok = false;
            }
            Cost bare = Measure(replay);
            close(sock);
            if (!ok) {
                fprintf(stderr, "an exchange failed during the run\n");
                rc = 1;
            }
            printf("APDU exchange (32-byte echo, enciphered): %8.1f us wall, %8.1f us host CPU\n",
                   apdu.wallUs, apdu.cpuUs);
            printf("the same %zu requests, bare, same socket:  %8.1f us wall, %8.1f us host CPU\n",
                   requests.size(), bare.wallUs, bare.cpuUs);
            printf("ratio (exchange / bare): wall %.1fx, host CPU %.1fx\n",
                   apdu.wallUs / bare.wallUs, apdu.cpuUs / bare.cpuUs);
        }
    }
    server.Stop();
    unlink((dir + ".log").c_str());
    rmdir(dir.c_str());
    return rc;
}
