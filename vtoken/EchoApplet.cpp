/*
 * Answers the small test command set by class and instruction byte, appends status 90 00 to each
 * answer that gets that far, and keeps a 32-bit command counter that SaveState and LoadState carry
 * as 4 big-endian bytes.
 */
#include "vtoken/EchoApplet.h"

#include <openssl/rand.h>

#include "vtoken/ApduParser.h"

namespace vtoken {

std::vector<uint8_t> EchoApplet::Process(const std::vector<uint8_t>& bytes) {
    // The counter rises before parsing, so malformed and unknown commands count too; the 80 E1
    // query counts itself, so right after a reset it answers 00 00 00 01.
    ++m_commands;
    ParsedApdu apdu;
    // A command the parser rejects gets 67 00 and no 90 00.
    if (!ParseApdu(bytes, &apdu)) return {0x67, 0x00};
    std::vector<uint8_t> answer;
    if (apdu.cla == 0x00 && apdu.ins == 0x84) {
        // An Le of 0 still yields 8 random bytes.
        answer.resize(apdu.le ? apdu.le : 8);
        if (RAND_bytes(answer.data(), static_cast<int>(answer.size())) != 1) return {0x6F, 0x00};
    } else if (apdu.cla == 0x80 && apdu.ins == 0xE0) {
        answer = apdu.data;
        // Only an Le above the data length replaces the echo, e.g. 3 data bytes with Le 5 answer
        // 00 01 02 03 04 and not the data.
        if (apdu.le > answer.size()) {
            answer.resize(apdu.le);
            for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
        }
    } else if (apdu.cla == 0x80 && apdu.ins == 0xE1) {
        // Shifts 24, 16, 8 and 0 give the counter most significant byte first, the same order
        // SaveState uses.
        for (int shift = 24; shift >= 0; shift -= 8) {
            answer.push_back(static_cast<uint8_t>(m_commands >> shift));
        }
    } else if (apdu.cla == 0x80 && apdu.ins == 0x36) {
        answer.assign(3, 0);
    } else {
        return {0x6D, 0x00};
    }
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

std::vector<uint8_t> EchoApplet::SaveState() const {
    return {static_cast<uint8_t>(m_commands >> 24), static_cast<uint8_t>(m_commands >> 16),
            static_cast<uint8_t>(m_commands >> 8), static_cast<uint8_t>(m_commands)};
}

bool EchoApplet::LoadState(const std::vector<uint8_t>& blob) {
    // Any other length is refused and leaves the counter as it was.
    if (blob.size() != 4) return false;
    m_commands =
        (uint32_t(blob[0]) << 24) | (uint32_t(blob[1]) << 16) | (uint32_t(blob[2]) << 8) | blob[3];
    return true;
}

bool EchoApplet::Control(const std::vector<std::string>& args, std::string& reply) {
    if (args.size() == 1 && args[0] == "ping") {
        reply = "pong";
        return true;
    }
    return false;
}

}  // namespace vtoken
