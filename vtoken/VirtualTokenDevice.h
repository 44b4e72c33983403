// One virtual display token at the USB level: its pipes, the bulk-only wrappers, the key
// exchange, the session cipher and the fault injection; each plain APDU goes to the card
// applet. The bus server feeds it the requests of every connection; all state is guarded by
// one mutex, so several client processes see one device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/UsbTypes.h"
#include "platform/usb/VirtualBusProtocol.h"
#include "runtime/ModuleConfig.h"
#include "vtoken/CardApplet.h"

namespace vtoken {

enum class Fault {
    WriteTimeout,      // a bulk-out transfer times out
    ReadTimeout,       // a bulk-in transfer times out
    WriteAbort,        // a bulk-out transfer is aborted
    ReadAbort,         // a bulk-in transfer is aborted
    Stall,             // bulk-in stalls instead of answering
    StallCswTimeout,   // as Stall, and the status read after the clear times out
    BadCsw,            // the status wrapper after the data-out phase reports failure
    PollStatus,        // the button query is answered 6985 alone, as a token still busy does
    LongAnswer,        // the answer is longer than the announced capacity
    Busy,              // the interface open answers "exclusive access" (until a re-enumeration)
    UnplugMidCommand,  // the device goes away after taking a command
    DeviceOpenFail,    // the device open fails
    NoInterface,       // the device shows no interface
    EmptyAnswer,       // the data-in phase brings only the status wrapper
    AnswerTwice,       // the answer comes as two transfers (the same one twice) before the
                       // status wrapper
    StatusStall,       // the command is carried out, then bulk-in stalls in place of its status
                       // wrapper (which follows the clear)
};

bool ParseFault(const std::string& name, Fault* fault);
const char* FaultName(Fault fault);

struct DeviceStats {
    uint64_t commands = 0;  // data-out phases completed
    uint64_t keyExchanges = 0;
    uint64_t reEnumerations = 0;
    uint64_t interfaceOpens = 0;
    uint64_t refusedOpens = 0;  // interface opens answered "exclusive access"
    uint64_t badCommands = 0;  // commands that could not be deciphered or parsed
    uint32_t lastDataOut = 0;  // transfer length of the last data-out command wrapper
    uint32_t lastDataIn = 0;   // transfer length (capacity) of the last data-in wrapper
};

class VirtualTokenDevice {
public:
    static constexpr uint8_t kPipeControl = 0;
    static constexpr uint8_t kPipeBulkOut = 1;
    static constexpr uint8_t kPipeBulkIn = 2;
    static constexpr uint32_t kMaxCommandLength = 4160;
    static constexpr uint32_t kBulkPacketSize = 512;

    // What the bus must do after a request.
    enum class BusAction { None, ReEnumerate, Unplug };

    VirtualTokenDevice(uint32_t locationId, std::unique_ptr<CardApplet> applet);

    uint32_t LocationId() const { return m_locationId; }
    uint16_t VendorId() const { return m_vendorId; }
    uint16_t ProductId() const { return m_productId; }

    // One request of connection connId; replyPayload receives the reply data.
    hmplat::IOReturn Handle(uint64_t connId, const hmplat::vbus::Request& request,
                           const uint8_t* payload, std::vector<uint8_t>* replyPayload,
                           BusAction* action);
    // A connection closed: its interface claim ends.
    void ConnectionClosed(uint64_t connId);

    // Presence on the bus. Detach drops the transport state; a power cycle (unplug, fresh
    // token) also draws a new session key, a re-enumeration keeps it.
    void Detach(bool powerCycle);
    void Attach();
    bool IsAttached();
    void ResetToFactory();
    // Tests: waits until no connection holds the interface (a closed connection is seen by
    // the bus asynchronously); false when the time runs out.
    bool WaitUntilUnclaimed(std::chrono::milliseconds timeout);

    // The fault hits `count` times, after `skip` operations it would have hit pass untouched.
    // A non-empty `after` holds it back until the card has carried out a command that begins
    // with these plain bytes (e.g. a signature's header): operations from then on count. A
    // non-empty `before` (write faults only) makes it hit the data-out transfer that completes
    // a command beginning with these plain bytes, which the card then drops as never received:
    // such commands count.
    void ArmFault(Fault fault, int count, int skip = 0, std::vector<uint8_t> after = {},
                  std::vector<uint8_t> before = {});
    void ClearFaults();
    void SetEncryption(bool on);
    bool Encryption();
    DeviceStats Stats();
    // Commands with this plain header (CLA INS P1 P2) that the card carried out.
    uint64_t CommandCount(uint32_t header);

    std::vector<uint8_t> SaveState();
    bool LoadState(const std::vector<uint8_t>& blob);
    bool AppletControl(const std::vector<std::string>& args, std::string* reply);

private:
    bool TakeFault(Fault fault);
    // The data-out phase holds a whole command: what the write fault armed `before` it makes of
    // the transfer that completed it; kIOReturnSuccess when none hits.
    hmplat::IOReturn TakeFaultBefore();
    // The command of the data-out phase as the card reads it; false when it cannot be opened.
    bool PlainCommand(std::vector<uint8_t>* apdu) const;
    void ReleaseClaim();
    void NewSessionKey();
    void ResetTransport();
    // The requests that need no interface claim; false when the request is not one of them.
    bool HandleDeviceRequest(uint64_t connId, const hmplat::vbus::Request& request,
                             std::vector<uint8_t>* reply, BusAction* action,
                             hmplat::IOReturn* rc);
    // The requests of the claimed interface: pipes and transfers.
    hmplat::IOReturn HandleInterfaceRequest(const hmplat::vbus::Request& request,
                                            const uint8_t* payload, std::vector<uint8_t>* reply,
                                            BusAction* action);
    hmplat::IOReturn PipeProperties(uint32_t pipe, std::vector<uint8_t>* reply) const;
    hmplat::IOReturn WriteBulkOut(const uint8_t* data, uint32_t length, BusAction* action);
    hmplat::IOReturn ReadBulkIn(uint32_t room, std::vector<uint8_t>* out);
    hmplat::IOReturn ClearStall(uint8_t pipe);
    hmplat::IOReturn OnCommandWrapper(const uint8_t* data, uint32_t length);
    // A transfer in the data-out phase that neither completes the command nor fills whole
    // packets ends the phase short (a host that gave the command up and started another).
    bool EndsDataOutShort(uint32_t length) const;
    void DropDataOut();
    void ProcessCommand();
    // The card is about to carry out this plain command: it is counted, and the faults held
    // back until such a command are armed.
    void NoteCommand(const std::vector<uint8_t>& apdu);
    void QueueAnswer(uint32_t capacity);

    const uint32_t m_locationId;
    // The token plays the device the module looks for.
    const uint16_t m_vendorId = GetModuleConfig().usbVendorId;
    const uint16_t m_productId = GetModuleConfig().usbProductId;
    std::mutex m_mutex;
    std::unique_ptr<CardApplet> m_applet;
    bool m_attached = true;
    bool m_encryption = true;
    uint8_t m_sessionKey[8] = {};
    uint64_t m_claimOwner = 0;
    std::condition_variable m_claimReleased;
    struct ArmedFault {
        int count = 0;
        int skip = 0;
        std::vector<uint8_t> after;  // empty: armed at once
        std::vector<uint8_t> before;  // empty: any operation of its kind
    };
    std::map<Fault, ArmedFault> m_faults;
    DeviceStats m_stats;
    std::map<uint32_t, uint64_t> m_commandCounts;  // by plain header

    // Bulk-only state.
    bool m_inDataOut = false;
    uint32_t m_expected = 0;
    std::vector<uint8_t> m_dataOut;
    bool m_hasAnswer = false;
    bool m_sealAnswer = false;
    std::vector<uint8_t> m_answer;  // plain answer (data || SW)
    std::deque<std::vector<uint8_t>> m_inQueue;
    bool m_inStalled = false;      // reads fail with "stalled"
    bool m_statusStalled = false;  // the pipe status still reports a stall
    bool m_cswAfterClear = true;
    bool m_unplugAfterCommand = false;
};

}  // namespace vtoken
