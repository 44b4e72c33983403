/*
 * Sends one control line to the virtual token's control socket in the bus directory and waits for
 * a single reply. Every failure becomes false with its reason in `reply`.
 */
#include "vtoken/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vtoken/VirtualBusServer.h"

namespace vtoken {

bool SendControl(const std::string& busDir, const std::string& line, std::string* reply) {
    std::string path = busDir + "/" + VirtualBusServer::kControlSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of exactly its size is refused.
    if (path.size() >= sizeof(addr.sun_path)) {
        *reply = "path too long";
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SEQPACKET keeps message boundaries, so one send is one command and one recv is the whole
    // answer.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *reply = strerror(errno);
        return false;
    }
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *reply = "cannot reach the virtual token at " + path + ": " + strerror(errno);
    } else if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(line.size())) {
        *reply = "send failed";
    } else {
        pollfd pfd{fd, POLLIN, 0};
        char buffer[65536];
        // The answer is awaited for up to 30 seconds, and at most 65536 bytes of it are kept. A
        // peer that closes without answering gives an empty reply that still counts as success.
        ssize_t got = poll(&pfd, 1, 30000) > 0 ? recv(fd, buffer, sizeof(buffer), 0) : -1;
        if (got < 0) {
            *reply = "no answer";
        } else {
            reply->assign(buffer, static_cast<size_t>(got));
            ok = true;
        }
    }
    close(fd);
    return ok;
}

}  // namespace vtoken
