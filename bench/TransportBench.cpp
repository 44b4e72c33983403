// Host cost of one APDU exchange (module side: serialisation, secure messaging, bulk-only
// wrappers, the socket calls) against a bare request and answer over the same Unix socket
// of the virtual bus. The virtual token runs in its own process, so the thread CPU time
// measured here is the module's share only. Prints both figures and their ratio.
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

            // Bare request and answer over a connection to the same device socket.
            std::string path =
                dir + "/" +
                hmplat::vbus::DeviceSocketName(GetModuleConfig().usbVendorId,
                                              GetModuleConfig().usbProductId, 0x14200000);
            int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ok &= connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            hmplat::vbus::Request request{hmplat::vbus::kOpDeviceInfo, 0, 0, 0};
            uint8_t reply[64];
            Cost bare = Measure([&] {
                ok &= send(sock, &request, sizeof(request), MSG_NOSIGNAL) == sizeof(request);
                ok &= recv(sock, reply, sizeof(reply), 0) > 0;
            });
            close(sock);
            if (!ok) {
                fprintf(stderr, "an exchange failed during the run\n");
                rc = 1;
            }
            printf("APDU exchange (32-byte echo, enciphered): %8.1f us wall, %8.1f us host CPU\n",
                   apdu.wallUs, apdu.cpuUs);
            printf("bare request/answer on the same socket:   %8.1f us wall, %8.1f us host CPU\n",
                   bare.wallUs, bare.cpuUs);
            printf("ratio (exchange / bare): wall %.1fx, host CPU %.1fx\n",
                   apdu.wallUs / bare.wallUs, apdu.cpuUs / bare.cpuUs);
        }
    }
    server.Stop();
    unlink((dir + ".log").c_str());
    rmdir(dir.c_str());
    return rc;
}
