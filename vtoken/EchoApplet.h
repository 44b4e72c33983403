// A minimal card applet for transport tests: GET CHALLENGE, an echo command, the button
// state query and a command counter kept in the state blob.
//   00 84 00 00 Le          Le random bytes
//   80 E0 00 00 [Lc data]   answers the data; with Le above the data length, Le bytes
//                           counting up from 0 (for long answers)
//   80 E1 00 00             the number of commands processed so far, 4 bytes big-endian
//   80 36 00 00 03          button state 00 00 00
//   anything else           6D 00
#pragma once

#include "vtoken/CardApplet.h"

namespace vtoken {

class EchoApplet : public CardApplet {
public:
    std::vector<uint8_t> Process(const std::vector<uint8_t>& apdu) override;
    std::vector<uint8_t> SaveState() const override;
    bool LoadState(const std::vector<uint8_t>& blob) override;
    void ResetToFactory() override { m_commands = 0; }
    bool Control(const std::vector<std::string>& args, std::string& reply) override;

private:
    uint32_t m_commands = 0;
};

}  // namespace vtoken
