// The send paths of the display token and the bulk-only exchange of one APDU.
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

#include "platform/usb/IOUSBInterfaceInterface.h"
#include "runtime/MessageLogger.h"
#include "token/BulkOnlyWrappers.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"
#include "token/TokenLockHolder.h"

namespace {

// The five-byte command Transmit sends before a keyed command; its answer must be exactly the
// eight bytes of the challenge array.
constexpr uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
// Room of one bulk-in read: more than any capacity, so an over-long piece is seen whole.
constexpr uint32_t kPieceRoom = 8192;

// One known I/O result code and the text the transfer error log prints for it.
struct IOKitErrorRow {
    uint32_t result;
    const char* text;
};
// Searched front to back by IOKitErrorText; a code missing from this table logs as "unknown
// error".
constexpr IOKitErrorRow kIOKitErrors[] = {
    {0, "no error"},
    {0xe00002bc, "could not establish a connection to the Darwin kernel"},
    {0xe00002c0, "no connection to an IOService"},
    {0xe00002c2, "invalid argument"},
    {0xe00002c5, "another process has device opened for exclusive access"},
    {0xe00002cd, "device not opened for exclusive access"},
    {0xe00002de, "physical memory can not be wired down"},
    {0xe00002e8, "data overrun"},
    {0xe00002eb, "transaction aborted"},
    {0xe00002ed, "device not responding"},
    {0xe000404b, "Error to hub on high speed bus trying to do split transaction"},
    {0xe000404f, "pipe is stalled"},
    {0xe0004051, "transaction timed out"},
    {0xe000405f, "no async port has been opened for interface"},
};

// Header and length only: commands and answers can carry PIN blocks and keys.
void LogCommand(const char* label, const CK_BYTE* bytes, CK_ULONG length) {
    // Only the four header bytes and the length reach the log, never the body; a command shorter
    // than four bytes logs its length alone.
    if (length >= 4) {
        HM_LOG_INFO("%s %02X %02X %02X %02X, %lu bytes", label, bytes[0], bytes[1], bytes[2],
                    bytes[3], static_cast<unsigned long>(length));
    } else {
        HM_LOG_INFO("%s %lu bytes", label, static_cast<unsigned long>(length));
    }
}

void LogAnswer(const CK_BYTE* bytes, CK_ULONG length) {
    // The status word is the answer's last two bytes; for example, a 10-byte answer ending 0x90
    // 0x00 logs "SW 9000, 10 bytes".
    if (length >= 2) {
        HM_LOG_INFO("recv data: SW %02X%02X, %lu bytes", bytes[length - 2], bytes[length - 1],
                    static_cast<unsigned long>(length));
    } else {
        HM_LOG_INFO("recv data: %lu bytes", static_cast<unsigned long>(length));
    }
}

// Closes the interface on every exit of one exchange.
class InterfaceCloser {
public:
    // Constructed only after USBInterfaceOpen succeeded, so each close pairs with a successful
    // open, whichever return ExchangeOnce takes.
    explicit InterfaceCloser(hmplat::IOUSBInterfaceInterface* usbInterface)
        : m_interface(usbInterface) {}
    ~InterfaceCloser() { m_interface->USBInterfaceClose(); }
    InterfaceCloser(const InterfaceCloser&) = delete;
    InterfaceCloser& operator=(const InterfaceCloser&) = delete;

private:
    hmplat::IOUSBInterfaceInterface* m_interface;
};

// The status wrapper that ends a stalled answer.
bool IsGoodStatusWrapper(const uint8_t* bytes, uint32_t length) {
    // Checks three things: the length is exactly one status wrapper, the "USBS" signature is
    // present, and the status byte is zero.
    return length == sizeof(CommandStatusWrapper) && memcmp(bytes, "USBS", 4) == 0 &&
           bytes[offsetof(CommandStatusWrapper, status)] == 0;
}

}  // namespace

const char* CTokenc7kVAZO::IOKitErrorText(uint32_t result) {
    for (const IOKitErrorRow& row : kIOKitErrors) {
        if (row.result == result) return row.text;
    }
    return "unknown error";
}

// When key, keyLength and mode are all non-zero, it first fetches a fresh challenge through
// TransmitRaw. Otherwise Serialize receives the zero-filled array. Either way, the serialized
// command goes out under the token lock.
uint16_t CTokenc7kVAZO::Transmit(const ApduCommand& command, CK_BYTE* response,
                                 CK_ULONG* responseLength, const CK_BYTE* key, CK_ULONG keyLength,
                                 CK_ULONG mode, CK_ULONG timeout) {
    uint8_t challenge[8] = {};
    if (key && keyLength && mode) {
        CK_ULONG length = sizeof(challenge);
        uint16_t statusWord =
            TransmitRaw(kGetChallenge, sizeof(kGetChallenge), challenge, &length, kCommandTimeout);
        // The vendor error passes through unchanged. Any other failure, or a challenge that is not
        // exactly 8 bytes, becomes kExchangeFailed.
        if (statusWord == sw::kVendorError) return statusWord;
        if (statusWord != sw::kSuccess || length != sizeof(challenge)) return sw::kExchangeFailed;
    }
    uint8_t serialized[ApduCommand::kMaxSerializedLength];
    CK_ULONG length = sizeof(serialized);
    // On failure it is unknown how much was written, so the whole buffer is wiped.
    if (command.Serialize(serialized, &length, key, keyLength, challenge, mode) != CKR_OK) {
        mbedtls_platform_zeroize(serialized, sizeof(serialized));
        return sw::kSerializeFailed;
    }
    uint16_t statusWord = TransmitRaw(serialized, length, response, responseLength, timeout);
    if (statusWord != sw::kSuccess) {
        // Only on failure, and only the header, since the body may hold a key or PIN block.
        LogCommand("Transmit apdu:", serialized, length);
        HM_LOG_ERROR("im_Transmit failed with rv = 0x%04X", statusWord);
    }
    // Serialize zeroed the rest of the buffer.
    mbedtls_platform_zeroize(serialized, length);
    return statusWord;
}

// Same path as im_Transmit's exchange, except that it first waits for the token lock.
uint16_t CTokenc7kVAZO::TransmitRaw(const CK_BYTE* command, CK_ULONG commandLength,
                                    CK_BYTE* response, CK_ULONG* responseLength, CK_ULONG timeout) {
    return ExchangeAndHandOut(command, commandLength, response, responseLength, timeout, true);
}

// Receives into a local area and splits off the last two bytes as the status word. Example: 12
// bytes received gives a status word from area[10] and area[11] and 10 data bytes; a caller
// offering 8 gets *responseLength = 10 and kBufferTooSmall instead of the token's word.
uint16_t CTokenc7kVAZO::ExchangeAndHandOut(const CK_BYTE* command, CK_ULONG commandLength,
                                           CK_BYTE* response, CK_ULONG* responseLength,
                                           CK_ULONG timeout, bool lockToken) {
    uint8_t area[kRecvAreaSize];
    CK_ULONG received = sizeof(area);
    CK_RV rv = BulkOnlyExchange(command, commandLength, area, &received, timeout, lockToken);
    uint16_t statusWord = sw::kExchangeFailed;
    // A failed exchange or an answer under two bytes has no status word, so the result stays
    // kExchangeFailed and nothing is handed out.
    if (rv == CKR_OK && received >= 2) {
        statusWord = static_cast<uint16_t>((area[received - 2] << 8) | area[received - 1]);
        const CK_ULONG dataLength = received - 2;
        if (responseLength) {
            if (!response) {
                *responseLength = dataLength;
            } else if (*responseLength < dataLength) {
                if (lockToken) {
                    HM_LOG_ERROR("ulRetLen is %d", static_cast<int>(received));
                } else {
                    HM_LOG_ERROR("pulRetLen is: %d, ulRetLen is %d",
                                 static_cast<int>(*responseLength), static_cast<int>(received));
                }
                *responseLength = dataLength;
                statusWord = sw::kBufferTooSmall;
            } else {
                memcpy(response, area, dataLength);
                *responseLength = dataLength;
            }
        }
    }
    // What the exchange wrote: the answer on success, at most the whole area otherwise.
    mbedtls_platform_zeroize(area, std::min<CK_ULONG>(received, sizeof(area)));
    return statusWord;
}

// Sends without a challenge and without waiting for the token lock. The trailing timeout is
// ignored: kCommandTimeout is always used.
uint16_t CTokenc7kVAZO::im_Transmit(const ApduCommand& command, CK_BYTE* response,
                                    CK_ULONG* responseLength, const CK_BYTE* key,
                                    CK_ULONG keyLength, CK_ULONG mode, CK_ULONG) {
    const uint8_t challenge[8] = {};
    uint8_t serialized[ApduCommand::kMaxSerializedLength];
    CK_ULONG length = sizeof(serialized);
    if (command.Serialize(serialized, &length, key, keyLength, challenge, mode) != CKR_OK) {
        mbedtls_platform_zeroize(serialized, sizeof(serialized));
        return sw::kSerializeFailed;
    }
    const uint16_t statusWord =
        ExchangeAndHandOut(serialized, length, response, responseLength, kCommandTimeout, false);
    if (statusWord != sw::kSuccess) {
        LogCommand("Transmit apdu:", serialized, length);
        HM_LOG_ERROR("im_Transmit failed with rv = 0x%04X", statusWord);
    }
    mbedtls_platform_zeroize(serialized, length);
    return statusWord;
}

CK_RV CTokenc7kVAZO::GetButtonState(CK_BYTE* state) {
    // Asks for three bytes. Only kExchangeFailed counts as an error; with any other word the three
    // answer bytes are copied, zero wherever the token wrote none.
    ApduCommand command(0x80, 0x36, 0x00, 0x00, 0, nullptr, 3);
    CK_BYTE answer[3] = {};
    CK_ULONG length = sizeof(answer);
    uint16_t statusWord = im_Transmit(command, answer, &length, nullptr, 0, 0, kCommandTimeout);
    if (statusWord == sw::kExchangeFailed) return CKR_DEVICE_ERROR;
    if (state) memcpy(state, answer, sizeof(answer));
    return CKR_OK;
}

// Runs the whole exchange, restarting it after a reconnection when a transfer asks for one. The
// caller's *responseLength is the capacity of every attempt.
CK_RV CTokenc7kVAZO::BulkOnlyExchange(const CK_BYTE* command, CK_ULONG commandLength,
                                      CK_BYTE* response, CK_ULONG* responseLength, CK_ULONG timeout,
                                      bool lockToken) {
    if (!command || !response || !responseLength) return CKR_ARGUMENTS_BAD;
    // The command as it goes out (padded to a multiple of 64 under a session key) must fit the
    // send area.
    const CK_ULONG wireLength =
        m_keyValid ? commandLength + 64 - commandLength % 64 : commandLength;
    if (wireLength > kSendAreaSize) return CKR_DATA_LEN_RANGE;
    // Saved because each attempt's ExchangeOnce overwrites *responseLength.
    const CK_ULONG capacity = *responseLength;
    // Only the bytes the encipherment wrote are wiped again on the way out.
    uint8_t sendArea[kSendAreaSize];
    CK_ULONG sendLength = 0;
    // Holds a reference to sendLength, so the wipe on return covers whatever the last encipherment
    // wrote, or nothing when it never ran.
    struct SendAreaWiper {
        uint8_t* area;
        const CK_ULONG& length;
        ~SendAreaWiper() { mbedtls_platform_zeroize(area, length); }
    } wiper{sendArea, sendLength};
    for (int restarts = 0;; ++restarts) {
        // Read again on each pass, since a reconnection replaces the interface.
        if (!m_usbInterface) return CKR_GENERAL_ERROR;
        LogCommand("send data:", command, commandLength);
        // Enciphered again on each pass into the same send area, overwriting the previous attempt.
        EncryptApdu(command, commandLength, sendArea, &sendLength);
        HM_LOG_INFO("send data encrypt: %lu bytes", static_cast<unsigned long>(sendLength));
        if (lockToken) {
            // Waits for another holder of the token; the exchange itself runs without it.
            CK_RV rv = Lock();
            if (rv != CKR_OK) return rv;
            // The holder's scope ends with this block, so the lock is released before ExchangeOnce
            // runs.
            TokenLockHolder holder(this);
        }
        bool reconnect = false;
        *responseLength = capacity;
        CK_RV rv =
            ExchangeOnce(sendArea, sendLength, response, responseLength, timeout, &reconnect);
        // Without a reconnect request, the attempt's result is final, whether success or failure.
        if (!reconnect) return rv;
        // A token that fails every transfer but reconnects each time is not retried forever.
        if (restarts >= kMaxExchangeRestarts) {
            // At most kMaxExchangeRestarts + 1 attempts run before this.
            HM_LOG_ERROR("exchange given up after %d restarts", restarts);
            return CKR_DEVICE_ERROR;
        }
        if (ReConnectToken() != CKR_OK) return CKR_DEVICE_ERROR;
    }
}

// Always answers CKR_DEVICE_ERROR. It asks for a reconnect on a timeout, or on an abort once that
// pipe's stall clears; every other result is final.
CK_RV CTokenc7kVAZO::RecoverTransfer(hmplat::IOUSBInterfaceInterface* usbInterface, uint32_t result,
                                     bool isWrite, bool* reconnect) {
    HM_LOG_ERROR("%s failed: %x, str:%s", isWrite ? "WritePipeTO" : "ReadPipeTO", result,
                 IOKitErrorText(result));
    if (result == hmplat::kIOUSBTransactionTimeout) {
        *reconnect = true;
        return CKR_DEVICE_ERROR;
    }
    if (result == hmplat::kIOReturnAborted) {
        // An aborted write clears the bulk-out pipe and an aborted read clears bulk-in.
        uint8_t pipe = isWrite ? m_bulkOutPipe : m_bulkInPipe;
        if (usbInterface->ClearPipeStallBothEnds(pipe) != hmplat::kIOReturnSuccess) {
            return CKR_DEVICE_ERROR;
        }
        *reconnect = true;
    }
    return CKR_DEVICE_ERROR;
}

// Follows the bulk-only order. First comes a data-out wrapper with the enciphered length, then the
// command in pieces, then its status wrapper. Next comes a data-in wrapper announcing the
// capacity, followed by pieces until a status wrapper, a stall, or a full capacity.
CK_RV CTokenc7kVAZO::ExchangeOnce(const CK_BYTE* sendArea, CK_ULONG sendLength, CK_BYTE* response,
                                  CK_ULONG* responseLength, CK_ULONG timeout, bool* reconnect) {
    // Kept alive here: a reconnection replaces the token's interface.
    std::shared_ptr<hmplat::IOUSBInterfaceInterface> usb = m_usbInterface;
    const CK_ULONG capacity = *responseLength;
    // The one timeout, cut to 32 bits, serves as both timeouts of each pipe call.
    const uint32_t ms = static_cast<uint32_t>(timeout);
    if (usb->USBInterfaceOpen() != hmplat::kIOReturnSuccess) return CKR_DEVICE_ERROR;
    InterfaceCloser closer(usb.get());

    CommandBlockWrapper cbw = MakeCommandBlockWrapper(kCbwDataOut, sendLength);
    hmplat::IOReturn rc = usb->WritePipeTO(m_bulkOutPipe, &cbw, sizeof(cbw), ms, ms);
    if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb.get(), rc, true, reconnect);
    // A send length of zero writes no data piece after the wrapper.
    for (CK_ULONG off = 0; off < sendLength; off += kMaxOutPiece) {
        uint32_t piece = static_cast<uint32_t>(std::min(kMaxOutPiece, sendLength - off));
        rc = usb->WritePipeTO(m_bulkOutPipe, sendArea + off, piece, ms, ms);
        if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb.get(), rc, true, reconnect);
    }
    uint8_t piece[kPieceRoom];
    uint32_t got = kPieceRoom;
    rc = usb->ReadPipeTO(m_bulkInPipe, piece, &got, ms, ms);
    if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb.get(), rc, false, reconnect);
    // The command phase must end in one wrapper-sized piece whose status byte is zero.
    if (got != sizeof(CommandStatusWrapper) || piece[offsetof(CommandStatusWrapper, status)] != 0) {
        return CKR_DEVICE_ERROR;
    }

    cbw = MakeCommandBlockWrapper(kCbwDataIn, static_cast<uint32_t>(capacity));
    rc = usb->WritePipeTO(m_bulkOutPipe, &cbw, sizeof(cbw), ms, ms);
    if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb.get(), rc, true, reconnect);

    // Wire bytes are counted against the capacity announced in the wrapper, while plain only
    // advances the caller's output offset.
    CK_ULONG received = 0;  // bytes as they came over the wire
    CK_ULONG plain = 0;     // deciphered bytes delivered to the caller
    for (;;) {
        // Reaching the capacity here, which includes a capacity of zero, means no earlier piece
        // ended the answer.
        if (received >= capacity) return CKR_GENERAL_ERROR;
        got = kPieceRoom;
        rc = usb->ReadPipeTO(m_bulkInPipe, piece, &got, ms, ms);
        if (rc == hmplat::kIOUSBPipeStalled) break;
        if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb.get(), rc, false, reconnect);
        // A piece identical to the status wrapper template ends the answer with what has been
        // deciphered so far.
        if (got == sizeof(kStatusWrapperTemplate) &&
            memcmp(piece, kStatusWrapperTemplate, got) == 0) {
            *responseLength = plain;
            return CKR_OK;
        }
        // Checked against the room left before anything is copied.
        if (got > capacity - received) return CKR_DATA_LEN_RANGE;
        CK_ULONG opened = 0;
        // Each piece is deciphered on its own and appended at the plain offset.
        if (!UnpadDecApdu(piece, got, response + plain, &opened)) return CKR_GENERAL_ERROR;
        LogAnswer(response + plain, opened);
        received += got;
        plain += opened;
        // The answer filled the announced capacity exactly, so the status wrapper follows in one
        // more read. Only that read's success is required.
        if (received == capacity) {
            got = kPieceRoom;
            rc = usb->ReadPipeTO(m_bulkInPipe, piece, &got, ms, ms);
            if (rc != hmplat::kIOReturnSuccess) {
                return RecoverTransfer(usb.get(), rc, false, reconnect);
            }
            *responseLength = plain;
            return CKR_OK;
        }
    }

    // The token stalled bulk-in: clear it and take the status wrapper.
    if (usb->ClearPipeStallBothEnds(m_bulkInPipe) != hmplat::kIOReturnSuccess) {
        // A stall that cannot be cleared fails the exchange without a reconnect.
        return CKR_DEVICE_ERROR;
    }
    got = kPieceRoom;
    rc = usb->ReadPipeTO(m_bulkInPipe, piece, &got, ms, ms);
    if (rc == hmplat::kIOReturnSuccess) {
        // After a cleared stall, only a good status wrapper lets the bytes deciphered so far stand
        // as the answer.
        if (!IsGoodStatusWrapper(piece, got)) return CKR_DEVICE_ERROR;
        *responseLength = plain;
        return CKR_OK;
    }
    // A read that timed out on a still-stalled pipe is cleared once more, with the result ignored,
    // before RecoverTransfer decides on a reconnect.
    if (rc == hmplat::kIOUSBTransactionTimeout &&
        usb->GetPipeStatus(m_bulkInPipe) == hmplat::kIOUSBPipeStalled) {
        usb->ClearPipeStallBothEnds(m_bulkInPipe);
    }
    return RecoverTransfer(usb.get(), rc, false, reconnect);
}
