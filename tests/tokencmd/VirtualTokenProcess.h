// A fresh virtual token served by hollowmere-vtoken in a child process, on a private bus.
#pragma once

#include <sys/types.h>

#include <string>

class VirtualTokenProcess {
public:
    VirtualTokenProcess();
    ~VirtualTokenProcess();

    // Starts the server and waits for its "ready"; sets HOLLOWMERE_VUSB_DIR.
    bool Start(std::string* error);
    void Stop();
    // A control command for the (first) device, e.g. "buttons manual"; returns the reply.
    std::string Control(const std::string& command);
    const std::string& BusDir() const { return m_dir; }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};
