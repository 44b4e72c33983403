// The send paths of the display token: a command is serialised, goes over the token's channel,
// and its answer's data is handed out by the output rule with the status word returned.
#include <algorithm>
#include <cstring>

#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"
#include "token/TokenLockHolder.h"

namespace {

constexpr uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
// Secure-messaging data wrong.
constexpr uint16_t kKeyUnknownStatus = 0x6988;

// One exchange of command bytes (with or without the token lock); the answer's data goes to the
// caller by the output rule and its status word is returned.
uint16_t ExchangeAndHandOut(TokenChannel& channel, const CK_BYTE* command, CK_ULONG commandLength,
                            CK_BYTE* response, CK_ULONG* responseLength, CK_ULONG timeout,
                            bool lockToken) {
    SecureBytes area(TokenChannel::kRecvAreaSize);
    CK_ULONG received = area.size();
    CK_RV rv = channel.Exchange(command, commandLength, area.data(), &received, timeout, lockToken);
    if (rv == CKR_CANT_LOCK) return sw::kLockFailed;  // the token lock, before anything went out
    if (rv != CKR_OK || received < 2) return sw::kExchangeFailed;
    uint16_t statusWord = static_cast<uint16_t>((area[received - 2] << 8) | area[received - 1]);
    const CK_ULONG dataLength = received - 2;
    if (!responseLength) return statusWord;
    if (!response) {
        *responseLength = dataLength;
    } else if (*responseLength < dataLength) {
        if (lockToken) {
            HM_LOG_ERROR("ulRetLen is %d", static_cast<int>(received));
        } else {
            HM_LOG_ERROR("pulRetLen is: %d, ulRetLen is %d", static_cast<int>(*responseLength),
                         static_cast<int>(received));
        }
        *responseLength = dataLength;
        statusWord = sw::kBufferTooSmall;
    } else {
        memcpy(response, area.data(), dataLength);
        *responseLength = dataLength;
    }
    return statusWord;
}

}  // namespace

uint16_t CTokenc7kVAZO::Transmit(const ApduCommand& command, CK_BYTE* response,
                                 CK_ULONG* responseLength, const CK_BYTE* key, CK_ULONG keyLength,
                                 CK_ULONG mode, CK_ULONG timeout) {
    return Transmit(command, response, responseLength, key, keyLength, mode, timeout, true);
}

uint16_t CTokenc7kVAZO::Transmit(const ApduCommand& command, CK_BYTE* response,
                                 CK_ULONG* responseLength, const CK_BYTE* key, CK_ULONG keyLength,
                                 CK_ULONG mode, CK_ULONG timeout, bool lockToken) {
    uint8_t challenge[8] = {};
    // The button poll never asks for a challenge: it sends plain commands only. A command
    // made with a challenge holds the token lock from the challenge to its answer, so that no
    // other process's challenge comes in between.
    const bool withChallenge = lockToken && key && keyLength && mode;
    if (withChallenge && Lock() != CKR_OK) return sw::kLockFailed;
    TokenLockHolder held(withChallenge ? this : nullptr);
    if (withChallenge) {
        CK_ULONG length = sizeof(challenge);
        uint16_t statusWord =
            TransmitRaw(kGetChallenge, sizeof(kGetChallenge), challenge, &length, kCommandTimeout);
        if (statusWord == sw::kVendorError) return statusWord;
        if (statusWord != sw::kSuccess || length != sizeof(challenge)) return sw::kExchangeFailed;
    }
    SecureBytes serialized(ApduCommand::kMaxSerializedLength);
    CK_ULONG length = serialized.size();
    if (command.Serialize(serialized.data(), &length, key, keyLength, challenge, mode) != CKR_OK) {
        return sw::kSerializeFailed;
    }
    const uint16_t statusWord =
        ExchangeAndHandOut(m_channel, serialized.data(), length, response, responseLength,
                           lockToken ? timeout : kCommandTimeout, lockToken);
    // The word a token answers a command it cannot decipher with: it may have lost the
    // connection's key with its power (WasReplaced asks it). An exchange that failed for its
    // claim alone never asked the token.
    if ((statusWord == kKeyUnknownStatus ||
         (statusWord == sw::kExchangeFailed && !m_channel.FailedForClaim())) &&
        m_channel.HasSessionKey())
        m_mayBeReplaced.store(true, std::memory_order_release);
    if (statusWord != sw::kSuccess) {
        TokenChannel::LogCommand("Transmit apdu:", serialized.data(), length);
        HM_LOG_ERROR("im_Transmit failed with rv = 0x%04X", statusWord);
    }
    return statusWord;
}

uint16_t CTokenc7kVAZO::TransmitRaw(const CK_BYTE* command, CK_ULONG commandLength,
                                    CK_BYTE* response, CK_ULONG* responseLength, CK_ULONG timeout) {
    return ExchangeAndHandOut(m_channel, command, commandLength, response, responseLength, timeout,
                              true);
}

CK_RV CTokenc7kVAZO::BulkOnlyExchange(const CK_BYTE* command, CK_ULONG commandLength,
                                      CK_BYTE* response, CK_ULONG* responseLength, CK_ULONG timeout,
                                      bool lockToken) {
    return m_channel.Exchange(command, commandLength, response, responseLength, timeout, lockToken);
}

CK_RV CTokenc7kVAZO::GetButtonState(CK_BYTE* state) {
    CK_BYTE answer[3] = {};
    CK_ULONG length = sizeof(answer);
    const uint16_t statusWord = Transmit(ApduCommand(0x80, 0x36, 0x00, 0x00, 0, nullptr, 3), answer,
                                         &length, nullptr, 0, 0, kCommandTimeout, false);
    // Only a failed exchange ends the poll. A token may answer the query with another word
    // while it waits for the button; the poll reads the state bytes (zero without an answer)
    // and asks again.
    if (statusWord == sw::kExchangeFailed) return CKR_DEVICE_ERROR;
    if (state) memcpy(state, answer, sizeof(answer));
    return CKR_OK;
}
