// The card side of the virtual token. The transport (bulk-only wrappers, key exchange,
// session cipher) hands every APDU to the applet in its plain byte form, after removing
// secure messaging, and sends back what the applet answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtoken {

class CardApplet {
public:
    virtual ~CardApplet() = default;

    // One plain APDU (CLA INS P1 P2 [Lc data] [Le], as the driver sent it).
    // Returns the answer data followed by SW1 SW2 (at least 2 bytes).
    virtual std::vector<uint8_t> Process(const std::vector<uint8_t>& apdu) = 0;

    // Persistent card state (files, PINs, retry counters, keys) for the state file.
    virtual std::vector<uint8_t> SaveState() const = 0;
    virtual bool LoadState(const std::vector<uint8_t>& blob) = 0;
    // A fresh token as it leaves the factory.
    virtual void ResetToFactory() = 0;

    // Control commands from tests and people, e.g. {"press", "ok"} or {"buttons", "auto-ok"}.
    // Returns false for a command the applet does not know; reply is shown to the caller.
    virtual bool Control(const std::vector<std::string>& args, std::string& reply) = 0;
};

}  // namespace vtoken
