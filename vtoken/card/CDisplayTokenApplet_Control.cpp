// Test and operator commands of the card: buttons, presses, what the screen showed, power
// cycles. One table of commands, and word tables for the commands that pick a setting.
#include <cstdlib>

#include "vtoken/card/CDisplayTokenApplet.h"

namespace vtoken {

namespace {

// Pairs a command word with the setting value it selects; Choose scans the tables below in order.
template <typename T>
struct Choice {
    const char* word;
    T value;
};

// The value the word names in the table; false for a word it does not hold.
template <typename T, size_t N>
bool Choose(const Choice<T> (&table)[N], const std::string& word, T* value) {
    // A linear scan in table order where the first entry whose word equals the argument wins; on
    // no match *value is left untouched, so a wrong word keeps the current setting.
    for (const Choice<T>& c : table) {
        if (word == c.word) {
            *value = c.value;
            return true;
        }
    }
    return false;
}

using ButtonMode = CDisplayTokenApplet::ButtonMode;
using Press = CDisplayTokenApplet::Press;

// Words accepted by "buttons", stored into m_buttons.
const Choice<ButtonMode> kButtonModes[] = {
    {"auto-ok", ButtonMode::AutoOk},
    {"auto-cancel", ButtonMode::AutoCancel},
    {"manual", ButtonMode::Manual},
};
const Choice<Press> kPresses[] = {
    {"ok", Press::Ok},
    {"cancel", Press::Cancel},
    {"fail", Press::Fail},
    {"pin-wrong", Press::PinWrong},
};
// For "confirm", "all" sets m_confirmAll true and "transactions" sets it false.
const Choice<bool> kConfirmModes[] = {{"all", true}, {"transactions", false}};
// Shared by "confirm-change" and "symmetric"; m_symPresent decides whether cmdSymCipher answers at
// all.
const Choice<bool> kOnOff[] = {{"on", true}, {"off", false}};

// An index past the end comes back as an empty string, so handlers need no size check before a
// lookup; no table holds an empty word, so a missing argument fails Choose.
std::string Arg(const std::vector<std::string>& args, size_t i) {
    return args.size() > i ? args[i] : std::string();
}

}  // namespace

// Routes args[0] to a handler; Control walks it in order, so names must stay distinct or a later
// entry can never be reached.
const CDisplayTokenApplet::ControlRoute CDisplayTokenApplet::kControls[] = {
    {"buttons", &CDisplayTokenApplet::ctlButtons},
    {"press", &CDisplayTokenApplet::ctlPress},
    {"confirm", &CDisplayTokenApplet::ctlConfirm},
    {"confirm-change", &CDisplayTokenApplet::ctlConfirmChange},
    {"symmetric", &CDisplayTokenApplet::ctlSymmetric},
    {"decipher-split", &CDisplayTokenApplet::ctlDecipherSplit},
    {"display", &CDisplayTokenApplet::ctlDisplay},
    {"pending", &CDisplayTokenApplet::ctlPending},
    {"mfparam", &CDisplayTokenApplet::ctlMfParam},
    {"serial", &CDisplayTokenApplet::ctlSerial},
    {"power-cycle", &CDisplayTokenApplet::ctlPowerCycle},
    {"file", &CDisplayTokenApplet::ctlFile},
    {"key-uses", &CDisplayTokenApplet::ctlKeyUses},
    {"poke", &CDisplayTokenApplet::ctlPoke},
};

// False for an empty argument list or an unknown command name, otherwise the handler's own result,
// so false means the command or its arguments were refused.
bool CDisplayTokenApplet::Control(const std::vector<std::string>& args, std::string& reply) {
    if (args.empty()) return false;
    for (const ControlRoute& route : kControls) {
        if (args[0] == route.name) return (this->*route.handler)(args, reply);
    }
    return false;
}

bool CDisplayTokenApplet::ctlButtons(const std::vector<std::string>& args, std::string& reply) {
    // When Choose succeeds, args[1] exists, so the reply may index it directly.
    if (!Choose(kButtonModes, Arg(args, 1), &m_buttons)) return false;
    reply = "buttons " + args[1];
    return true;
}

bool CDisplayTokenApplet::ctlPress(const std::vector<std::string>& args, std::string& reply) {
    if (!Choose(kPresses, Arg(args, 1), &m_pressed)) return false;
    // "press ok 3": the press shows only after three more polls that report waiting.
    m_pressDelay = args.size() > 2 ? std::atoi(args[2].c_str()) : 0;
    // atoi gives 0 for a non-number and negatives are clamped, so "press ok -2" acts as no delay.
    if (m_pressDelay < 0) m_pressDelay = 0;
    // The press is stored even with nothing pending; the reply only tells the tester so.
    reply = m_pending == Pending::None ? "pressed (nothing pending)" : "pressed";
    return true;
}

bool CDisplayTokenApplet::ctlConfirm(const std::vector<std::string>& args, std::string& reply) {
    if (!Choose(kConfirmModes, Arg(args, 1), &m_confirmAll)) return false;
    reply = "confirm " + args[1];
    return true;
}

bool CDisplayTokenApplet::ctlConfirmChange(const std::vector<std::string>& args,
                                           std::string& reply) {
    if (!Choose(kOnOff, Arg(args, 1), &m_confirmChange)) return false;
    reply = "confirm-change " + args[1];
    return true;
}

bool CDisplayTokenApplet::ctlSymmetric(const std::vector<std::string>& args, std::string& reply) {
    if (!Choose(kOnOff, Arg(args, 1), &m_symPresent)) return false;
    reply = "symmetric " + args[1];
    return true;
}

bool CDisplayTokenApplet::ctlDecipherSplit(const std::vector<std::string>& args,
                                           std::string& reply) {
    // "decipher-split 100": the first 100 bytes, the rest announced with 61xx; 0: whole.
    const int n = std::atoi(Arg(args, 1).c_str());
    // Zero, negative or non-numeric counts all become 0, which PsoDecipher treats as no split.
    m_decipherSplit = n > 0 ? static_cast<size_t>(n) : 0;
    reply = "decipher-split " + std::to_string(m_decipherSplit);
    return true;
}

bool CDisplayTokenApplet::ctlDisplay(const std::vector<std::string>&, std::string& reply) {
    // m_display holds the transaction text PsoHash last found in signed data.
    reply = m_display;
    return true;
}

bool CDisplayTokenApplet::ctlPending(const std::vector<std::string>&, std::string& reply) {
    // m_pending is set to Sign or Decipher when PsoSign or PsoDecipher holds a result back for
    // confirmation.
    reply = m_pending == Pending::None ? "none" : "waiting";
    return true;
}

bool CDisplayTokenApplet::ctlMfParam(const std::vector<std::string>&, std::string& reply) {
    // Counts only MF parameter commands whose MAC matched.
    reply = std::to_string(m_mfParamCalls);
    return true;
}

bool CDisplayTokenApplet::ctlSerial(const std::vector<std::string>&, std::string& reply) {
    reply = m_state.SerialHex();
    return true;
}

// The bytes the card holds in a store file, in hexadecimal: what the tests compare every
// process's view with.
bool CDisplayTokenApplet::ctlFile(const std::vector<std::string>& args, std::string& reply) {
    const std::string name = Arg(args, 1);
    // Only the three store files are known; any other name refuses the command.
    const Bytes* file = name == "a001"   ? &m_state.a001
                        : name == "a002" ? &m_state.a002
                        : name == "a003" ? &m_state.a003
                                         : nullptr;
    if (file == nullptr) return false;
    static const char kDigits[] = "0123456789abcdef";
    reply.clear();
    reply.reserve(file->size() * 2);
    // Each byte becomes two lowercase digits, high nibble first, so 0x3F becomes "3f"; an empty
    // file gives an empty reply.
    for (uint8_t b : *file) {
        reply.push_back(kDigits[b >> 4]);
        reply.push_back(kDigits[b & 15]);
    }
    return true;
}

// "poke a002 94 ff00": bytes written into a store file at an offset (hexadecimal bytes,
// decimal offset), as a damaged or foreign store would hold them; nothing past the file's end.
bool CDisplayTokenApplet::ctlPoke(const std::vector<std::string>& args, std::string& reply) {
    // Name, offset and bytes are all required, and nothing more.
    if (args.size() != 4) return false;
    const std::string& name = args[1];
    Bytes* file = name == "a001"   ? &m_state.a001
                  : name == "a002" ? &m_state.a002
                  : name == "a003" ? &m_state.a003
                                   : nullptr;
    const std::string& hex = args[3];
    char* end = nullptr;
    const unsigned long offset = std::strtoul(args[2].c_str(), &end, 10);
    // The length test subtracts from the size only after the offset is checked, so it cannot wrap:
    // with size 100, offset 94 and "ff00" the 2 bytes fit in the 6 left, while offset 99 with the
    // same bytes is refused. Trailing characters after the offset, an odd digit count or a non-hex
    // digit also refuse, and nothing is written unless every check passes.
    if (file == nullptr || end == args[2].c_str() || *end != '\0' || hex.empty() ||
        hex.size() % 2 != 0 || offset > file->size() || hex.size() / 2 > file->size() - offset ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    // Two hex digits per byte, written from the offset upward.
    for (size_t i = 0; i < hex.size(); i += 2)
        (*file)[offset + i / 2] =
            static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    reply = "poked " + std::to_string(hex.size() / 2);
    return true;
}

bool CDisplayTokenApplet::ctlKeyUses(const std::vector<std::string>& args, std::string& reply) {
    // "key-uses sign 02": the count of that kind with that key id (hex).
    if (args.size() != 3) return false;
    // The key id is read as hexadecimal and narrowed to a byte for the lookup; a pair never
    // counted answers 0.
    const long kid = std::strtol(args[2].c_str(), nullptr, 16);
    auto it = m_keyUses.find({args[1], static_cast<uint8_t>(kid)});
    reply = std::to_string(it == m_keyUses.end() ? 0 : it->second);
    return true;
}

bool CDisplayTokenApplet::ctlPowerCycle(const std::vector<std::string>&, std::string& reply) {
    // The reply confirms only after ClearVolatile has run.
    ClearVolatile();
    reply = "power cycled";
    return true;
}

}  // namespace vtoken
