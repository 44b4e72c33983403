// The driver of the display-and-button token: USB connection, bulk-only transport, secure
// messaging, and the token's command set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "token/ApduCommand.h"
#include "token/CTokenBase.h"

namespace hmusb {
class IOUSBDeviceInterface;
}

class CTokenc7kVAZO : public CTokenBase {
public:
    // Capacities of the exchange: the send and receive areas, and the answer capacity that
    // the raw exchange announces to the token.
    static constexpr CK_ULONG kSendAreaSize = 4160;
    static constexpr CK_ULONG kRecvAreaSize = 4166;
    static constexpr CK_ULONG kAnswerCapacity = 4166;
    static constexpr CK_ULONG kMaxOutPiece = 2048;
    static constexpr CK_ULONG kCommandTimeout = 100000;
    // Restarts of one exchange after successful reconnections.
    static constexpr int kMaxExchangeRestarts = 3;

    CTokenc7kVAZO(CSlot* owner, const std::string& name, CK_BYTE flag);
    ~CTokenc7kVAZO() override;

    // ---- connection, transport and secure messaging
    CK_RV ConnectToken() override;
    CK_RV DisconnectToken() override;
    CK_RV ReConnectToken();
    CK_RV RepluginToken();
    CK_ULONG GetLangID();

    uint16_t Transmit(const ApduCommand& command, CK_BYTE* response, CK_ULONG* responseLength,
                      const CK_BYTE* key, CK_ULONG keyLength, CK_ULONG mode,
                      CK_ULONG timeout) override;
    // The unwrapped send path of the button poll: no token lock, time-out 100000.
    uint16_t im_Transmit(const ApduCommand& command, CK_BYTE* response, CK_ULONG* responseLength,
                         const CK_BYTE* key, CK_ULONG keyLength, CK_ULONG mode, CK_ULONG timeout);
    // Sends command bytes as given and splits the status word off the answer.
    uint16_t TransmitRaw(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                         CK_ULONG* responseLength, CK_ULONG timeout);
    CK_RV GetButtonState(CK_BYTE* state) override;
    uint16_t GetStoreFileID(CK_ULONG area) override;

    // One APDU over the bulk-only wrappers. *responseLength holds the capacity on entry and
    // the plain answer length (status word included) on return.
    CK_RV BulkOnlyExchange(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                           CK_ULONG* responseLength, CK_ULONG timeout, bool lockToken);

    // Key exchange with the token; run by ConnectToken.
    CK_RV deKey();
    bool HasSessionKey() const { return m_keyValid != 0; }
    // Pads and enciphers a plain APDU under the session key (or copies it unchanged when no key
    // is agreed or it is the key-exchange command). out must hold length + 64 bytes.
    int EncryptApdu(const CK_BYTE* apdu, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength);
    // Deciphers and unpads an answer piece; 0 when it is not validly padded.
    int UnpadDecApdu(const CK_BYTE* in, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength);

    // Fixed English text of an IOKit result, for logs.
    static const char* IOKitErrorText(uint32_t result);

protected:
    CK_BYTE m_keyValid = 0;
    CK_BYTE m_sessionKey[8] = {};
    CK_ULONG m_langId = 2052;
    // Authentication key read for the PIN encryption; empty until read.
    std::vector<unsigned char> m_authKey;
    uint8_t m_bulkInPipe = 0;
    uint8_t m_bulkOutPipe = 0;
    // Held only while a connection attempt runs.
    std::shared_ptr<hmusb::IOUSBDeviceInterface> m_usbDevice;

private:
    bool OpenTokenMutex();
    void FindBulkPipes();
    CK_RV RecoverTransfer(uint32_t result, bool isWrite);
    CK_RV ExchangeOnce(const CK_BYTE* sendArea, CK_ULONG sendLength, CK_BYTE* response,
                       CK_ULONG* responseLength, CK_ULONG timeout, bool* restart);

public:
    // ---- token commands (PIN, keys, files, information, transactions, prompts)
    // Declarations of the command operations go here; their bodies live in
    // token/CTokenc7kVAZO_*.cpp.

    // ---- end of token commands
};
