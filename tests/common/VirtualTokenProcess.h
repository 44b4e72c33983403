// The one launcher of the virtual token for the tests, the benchmarks and the demo: runs
// hollowmere-vtoken in a child process on a private bus folder, which becomes
// HOLLOWMERE_VUSB_DIR of this process, and talks to its control socket. A token started after
// the process's last one stopped serves on that one's folder: the module, once loaded, watches
// the folder it first saw.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class VirtualTokenProcess {
public:
    struct Options {
        // Hex USB location ids of the devices; empty: the program's one default device.
        std::vector<std::string> devices;
        // Further "serve" arguments, e.g. {"--applet", "echo"} or {"--fresh"}.
        std::vector<std::string> extraArgs;
    };

    VirtualTokenProcess() = default;
    explicit VirtualTokenProcess(Options options) : m_options(std::move(options)) {}
    ~VirtualTokenProcess();
    VirtualTokenProcess(const VirtualTokenProcess&) = delete;
    VirtualTokenProcess& operator=(const VirtualTokenProcess&) = delete;

    // Starts the server and waits, with a deadline, for its "ready"; error says why not.
    bool Start(std::string* error = nullptr);
    // Start, then the device's buttons pressed OK automatically for every prompt.
    bool StartPressingOk(std::string* error = nullptr);
    void Stop();
    bool Ready() const { return m_pid > 0; }
    const std::string& BusDir() const { return m_dir; }

    // A control command for a device ("-": the first one), e.g. "buttons manual"; the reply.
    std::string Control(const std::string& command, const std::string& location = "-");
    // One counter of the device's "stats" line, e.g. "kex"; -1 when absent.
    long Stat(const std::string& name, const std::string& location = "-");
    // How many operations of the kind ("sign", "sm2-encipher", ...) the device carried out with
    // the key of that key id ("02" for key index 0); -1 when it does not say.
    long KeyUses(const std::string& kind, const std::string& keyId, const std::string& location = "-");

private:
    bool Fail(std::string* error, const char* why);

    Options m_options;
    std::string m_dir;
    pid_t m_pid = -1;
};
