// PIN commands under the auth key, the format command and the button state.
#include <openssl/crypto.h>

#include <cstring>

#include "vtoken/card/CDisplayTokenApplet.h"

namespace vtoken {

namespace {

const uint8_t kPkiAid[16] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R',
                             'K', '-', 'V', 'Z', 'P', 'K', 0,   0};

// Wipes a buffer that held a PIN when it goes out of scope.
struct PinWiper {
    Bytes& b;
    ~PinWiper() {
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

}  // namespace

// Block: 00 01 FF .. FF 00 masked-data; each data byte is XORed with the last challenge.
bool CDisplayTokenApplet::OpenPinBlock(const Bytes& block, Bytes& data) {
    Bytes em;
    PinWiper wipe{em};
    if (block.size() != 128 || !CardRsa::PrivateOp(m_authKey, block, em)) return false;
    if (em[0] != 0x00 || em[1] != 0x01) return false;
    size_t i = 2;
    while (i < em.size() && em[i] == 0xFF) ++i;
    if (i >= em.size() || em[i] != 0x00) return false;
    data.assign(em.begin() + static_cast<long>(i) + 1, em.end());
    for (size_t k = 0; k < data.size(); ++k) data[k] ^= m_challenge[k % 8];
    return true;
}

uint16_t CDisplayTokenApplet::CheckUserPin(const Bytes& pin) {
    if (m_state.userLeft == 0) return 0x6983;
    if (pin.size() < CardState::kMinPin || pin.size() > CardState::kMaxPin) return 0x6400;
    bool match = pin.size() == m_state.userPin.size() &&
                 CRYPTO_memcmp(pin.data(), m_state.userPin.data(), pin.size()) == 0;
    if (match) {
        m_state.userLeft = m_state.userMax;
        m_userVerified = true;
        return 0x9000;
    }
    --m_state.userLeft;
    m_userVerified = false;
    return static_cast<uint16_t>(0x63C0 | m_state.userLeft);
}

Bytes CDisplayTokenApplet::cmdVerify(const CardApdu& a) {
    Bytes pin;
    PinWiper wipe{pin};
    if (!OpenPinBlock(a.data, pin)) return Sw(0x6A80);
    return Sw(CheckUserPin(pin));
}

// Change block: old length, old PIN, new length, new PIN; false for a malformed block.
bool CDisplayTokenApplet::SplitChangeBlock(const Bytes& data, Bytes& oldPin, Bytes& newPin) {
    if (data.empty()) return false;
    size_t oldLen = data[0];
    if (data.size() < 2 + oldLen) return false;
    size_t newLen = data[1 + oldLen];
    if (data.size() != 2 + oldLen + newLen) return false;
    oldPin.assign(data.begin() + 1, data.begin() + 1 + static_cast<long>(oldLen));
    newPin.assign(data.begin() + 2 + static_cast<long>(oldLen), data.end());
    return true;
}

uint16_t CDisplayTokenApplet::DoChange(const Bytes& data) {
    Bytes oldPin, newPin;
    PinWiper w1{oldPin}, w2{newPin};
    if (!SplitChangeBlock(data, oldPin, newPin)) return 0x6A80;
    if (newPin.size() < CardState::kMinPin || newPin.size() > CardState::kMaxPin) return 0x6400;
    uint16_t sw = CheckUserPin(oldPin);
    if (sw != 0x9000) return sw;
    OPENSSL_cleanse(m_state.userPin.data(), m_state.userPin.size());
    m_state.userPin = newPin;
    return 0x9000;
}

Bytes CDisplayTokenApplet::cmdChange(const CardApdu& a) {
    Bytes data, oldPin, newPin;
    PinWiper w1{data}, w2{oldPin}, w3{newPin};
    if (!OpenPinBlock(a.data, data) || !SplitChangeBlock(data, oldPin, newPin)) return Sw(0x6A80);
    if (m_confirmChange) {
        // The change is carried out when OK is pressed on the token.
        m_pending = Pending::Change;
        m_pendingPin = data;
        return Sw(0x9001);
    }
    return Sw(DoChange(data));
}

uint16_t CDisplayTokenApplet::DoFormat(const Bytes& newPin) {
    m_state.Format(newPin);
    ClearVolatile();
    m_pkiSelected = true;
    return 0x9000;
}

Bytes CDisplayTokenApplet::cmdFormat(const CardApdu& a) {
    Bytes data;
    PinWiper wipe{data};
    if (!OpenPinBlock(a.data, data)) return Sw(0x6A80);
    if (data.size() < 18 || std::memcmp(data.data(), kPkiAid, 16) != 0 || data[16] != 0x11 ||
        data.size() != 18u + data[17])
        return Sw(0x6A80);
    Bytes pin(data.begin() + 18, data.end());
    if (pin.size() < CardState::kMinPin || pin.size() > CardState::kMaxPin) return Sw(0x6400);
    if (ConfirmEverything()) {
        m_pending = Pending::Format;
        m_pendingPin = pin;
        OPENSSL_cleanse(pin.data(), pin.size());
        return Sw(0x9001);
    }
    uint16_t sw = DoFormat(pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    return Sw(sw);
}

// [flags, SW1, SW2] of the operation waiting for a button.
Bytes CDisplayTokenApplet::cmdButtonState(const CardApdu&) {
    // Nothing waits for a button (lost at a power cycle, say): report a failure, since
    // "still waiting" would keep the driver's poll, which has no time-out, going for ever.
    if (m_pending == Pending::None) return WithSw({0x04, 0x69, 0x85}, 0x9000);
    Press press = TakePress();
    if (press == Press::None) return WithSw({0x00, 0x90, 0x00}, 0x9000);
    Pending op = m_pending;
    m_pending = Pending::None;
    Bytes answer;
    switch (press) {
        case Press::Ok:
            if (op == Pending::Format || op == Pending::Change) {
                Bytes pin = m_pendingPin;
                PinWiper wipe{pin};
                uint16_t sw = op == Pending::Format ? DoFormat(pin) : DoChange(pin);
                answer = {0x01, static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
            } else {
                m_readyOutput = m_pendingOutput;
                // The decipher result is fetched with 80 5E, announced by 6982.
                answer =
                    op == Pending::Decipher ? Bytes{0x01, 0x69, 0x82} : Bytes{0x01, 0x90, 0x00};
            }
            break;
        case Press::Cancel:
            answer = {0x08, 0x90, 0x00};
            break;
        case Press::Fail:
            answer = {0x04, 0x6F, 0x87};
            break;
        default:
            answer = {0x02, 0x63, static_cast<uint8_t>(0xC0 | m_state.userLeft)};
            break;
    }
    if (!m_pendingOutput.empty()) OPENSSL_cleanse(m_pendingOutput.data(), m_pendingOutput.size());
    if (!m_pendingPin.empty()) OPENSSL_cleanse(m_pendingPin.data(), m_pendingPin.size());
    m_pendingOutput.clear();
    m_pendingPin.clear();
    return WithSw(answer, 0x9000);
}

}  // namespace vtoken
