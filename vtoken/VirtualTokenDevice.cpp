/*
 * Simulates a USB token behind the virtual bus, one request at a time under the device mutex.
 * Handle answers device-level requests (info, open, re-enumerate, interface claim) itself and lets
 * only the connection holding the interface claim reach the pipe requests. A command comes as a
 * 31-byte wrapper on bulk-out followed by data-out chunks; once complete, ProcessCommand runs it
 * (key exchange or applet) and stores the answer, and a later data-in wrapper queues answer plus
 * status block for ReadBulkIn to hand out one entry per read. Armed faults are consumed at fixed
 * points of this path, and ResetTransport returns the shared transport state to idle.
 */
#include "vtoken/VirtualTokenDevice.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "vtoken/KeyExchangeKey.h"
#include "vtoken/SessionCipher.h"

namespace vtoken {

using namespace hmplat;

namespace {

// Recognised only when the whole raw data-out equals these five bytes, checked before any
// decryption.
constexpr uint8_t kKeyExchangeApdu[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};
// Status block queued after each processed command or answer; byte 12 is the one the BadCsw fault
// sets to 0x01.
constexpr uint8_t kCswTemplate[13] = {0x55, 0x53, 0x42, 0x53, 0x44, 0x33, 0x22,
                                      0x11, 0x00, 0x00, 0x00, 0x00, 0x00};
// OnCommandWrapper stalls any wrapper write of another length.
constexpr uint32_t kCbwLength = 31;
// Largest padded answer the driver's receive area holds.
constexpr uint32_t kMaxAnswerLength = 4160;
// The button query and the word the poll-status fault answers it with; the press it would have
// reported stays for a later query.
constexpr uint8_t kButtonQueryIns = 0x36;
constexpr uint16_t kPollFaultStatus = 0x6985;

// Used in both directions by ParseFault and FaultName; a Fault without a row prints as "?" and
// cannot be armed by name.
struct FaultNameRow {
    Fault fault;
    const char* name;
};
constexpr FaultNameRow kFaultNames[] = {
    {Fault::WriteTimeout, "write-timeout"},
    {Fault::ReadTimeout, "read-timeout"},
    {Fault::WriteAbort, "write-abort"},
    {Fault::ReadAbort, "read-abort"},
    {Fault::Stall, "stall"},
    {Fault::StallCswTimeout, "stall-csw-timeout"},
    {Fault::BadCsw, "bad-csw"},
    {Fault::PollStatus, "poll-status"},
    {Fault::LongAnswer, "long-answer"},
    {Fault::Busy, "busy"},
    {Fault::UnplugMidCommand, "unplug-mid-command"},
    {Fault::DeviceOpenFail, "device-open-fail"},
    {Fault::NoInterface, "no-interface"},
    {Fault::EmptyAnswer, "empty-answer"},
    {Fault::AnswerTwice, "answer-twice"},
    {Fault::StatusStall, "status-stall"},
};

// High byte first: 0x6700 becomes {0x67, 0x00}.
std::vector<uint8_t> StatusWordAnswer(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

}  // namespace

// Leaves *fault untouched when no row matches.
bool ParseFault(const std::string& name, Fault* fault) {
    for (const FaultNameRow& row : kFaultNames) {
        if (name == row.name) {
            *fault = row.fault;
            return true;
        }
    }
    return false;
}

const char* FaultName(Fault fault) {
    for (const FaultNameRow& row : kFaultNames) {
        if (row.fault == fault) return row.name;
    }
    return "?";
}

// The session key is drawn at once, so a key exchange works before any power cycle.
VirtualTokenDevice::VirtualTokenDevice(uint32_t locationId, std::unique_ptr<CardApplet> applet)
    : m_locationId(locationId), m_applet(std::move(applet)) {
    NewSessionKey();
}

void VirtualTokenDevice::NewSessionKey() {
    if (RAND_bytes(m_sessionKey, sizeof(m_sessionKey)) != 1) {
        // Without random bytes keep a deterministic but distinct key; tests only.
        for (int i = 0; i < 8; ++i) m_sessionKey[i] = static_cast<uint8_t>(m_locationId >> i);
    }
    // Set whatever RAND_bytes or the fallback produced.
    m_sessionKey[0] = 0x01;
}

// Callers hold m_mutex; the notify wakes WaitUntilUnclaimed.
void VirtualTokenDevice::ReleaseClaim() {
    m_claimOwner = 0;
    m_claimReleased.notify_all();
}

// Drops the claim, a half data-out, a pending answer, every queued bulk-in entry and both stalls;
// faults, stats and session key stay.
void VirtualTokenDevice::ResetTransport() {
    ReleaseClaim();
    m_inDataOut = false;
    m_expected = 0;
    m_dataOut.clear();
    m_hasAnswer = false;
    m_answer.clear();
    m_inQueue.clear();
    m_inStalled = m_statusStalled = false;
    m_cswAfterClear = true;
    m_unplugAfterCommand = false;
}

// Only plain armed faults fire here: one with an after pattern waits until NoteCommand clears it,
// one with a before pattern fires only in TakeFaultBefore. Skip counts down first: count 2, skip 1
// gives false, true, true, then the entry is erased.
bool VirtualTokenDevice::TakeFault(Fault fault) {
    auto it = m_faults.find(fault);
    if (it == m_faults.end() || !it->second.after.empty() || !it->second.before.empty())
        return false;
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    if (--it->second.count <= 0) m_faults.erase(it);
    return true;
}

// Runs once the data-out is complete, so a before prefix is matched against the whole plain
// command. The command is decrypted at most once, lazily; if decryption fails no prefix fault
// fires. The timeout is checked before the abort.
IOReturn VirtualTokenDevice::TakeFaultBefore() {
    std::vector<uint8_t> apdu;
    for (const auto& [fault, result] : {std::pair<Fault, IOReturn>{Fault::WriteTimeout, kIOUSBTransactionTimeout},
                                        {Fault::WriteAbort, kIOReturnAborted}}) {
        auto it = m_faults.find(fault);
        if (it == m_faults.end() || !it->second.after.empty() || it->second.before.empty()) continue;
        const std::vector<uint8_t>& before = it->second.before;
        if ((apdu.empty() && !PlainCommand(&apdu)) || apdu.size() < before.size() ||
            !std::equal(before.begin(), before.end(), apdu.begin()))
            continue;
        if (it->second.skip > 0) {
            --it->second.skip;
            continue;
        }
        if (--it->second.count <= 0) m_faults.erase(it);
        return result;
    }
    return kIOReturnSuccess;
}

// With encryption the data-out is opened with the session key; false when SessionCipher rejects
// it.
bool VirtualTokenDevice::PlainCommand(std::vector<uint8_t>* apdu) const {
    if (!m_encryption) {
        *apdu = m_dataOut;
        return true;
    }
    return SessionCipher::OpenCommand(m_sessionKey, m_dataOut, apdu);
}

// Order matters: a detached device answers NoDevice to everything, device-level requests come
// next, and only the claim owner reaches the pipes. Reply and action are reset first so the caller
// never sees stale values.
IOReturn VirtualTokenDevice::Handle(uint64_t connId, const vbus::Request& request,
                                    const uint8_t* payload, std::vector<uint8_t>* reply,
                                    BusAction* action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    reply->clear();
    *action = BusAction::None;
    if (!m_attached) return kIOReturnNoDevice;
    IOReturn rc = kIOReturnSuccess;
    if (HandleDeviceRequest(connId, request, reply, action, &rc)) return rc;
    // Everything else needs the interface.
    if (m_claimOwner != connId) return kIOReturnNotOpen;
    return HandleInterfaceRequest(request, payload, reply, action);
}

bool VirtualTokenDevice::HandleDeviceRequest(uint64_t connId, const vbus::Request& request,
                                             std::vector<uint8_t>* reply, BusAction* action,
                                             IOReturn* rc) {
    // Taken before the switch so the owner re-opening its interface is accepted, not refused.
    const bool claimed = m_claimOwner == connId;
    *rc = kIOReturnSuccess;
    switch (request.op) {
        case vbus::kOpDeviceInfo: {
            vbus::DeviceInfo info{m_vendorId, m_productId, m_locationId};
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
            // The reply is the struct's raw bytes in host layout.
            reply->assign(p, p + sizeof(info));
            return true;
        }
        case vbus::kOpDeviceOpen:
            if (TakeFault(Fault::DeviceOpenFail)) *rc = kIOReturnNotResponding;
            return true;
        case vbus::kOpDeviceClose:
            return true;
        case vbus::kOpReEnumerate:
            // Gone at once for every connection; the bus brings it back shortly.
            ++m_stats.reEnumerations;
            // The action hands the re-plug to the caller; until then every request gets NoDevice.
            m_attached = false;
            ResetTransport();
            // A reset ends every claim, the one a "busy" fault stands for too.
            m_faults.erase(Fault::Busy);
            *action = BusAction::ReEnumerate;
            return true;
        case vbus::kOpInterfaces:
            // One interface, reported as a single zero byte; the NoInterface fault gives an empty
            // list.
            if (!TakeFault(Fault::NoInterface)) reply->push_back(0);
            return true;
        case vbus::kOpInterfaceOpen:
            // Busy refuses even a free interface; a claim by another connection is refused; a
            // re-open by the owner counts as another open.
            if (TakeFault(Fault::Busy) || (m_claimOwner != 0 && !claimed)) {
                ++m_stats.refusedOpens;
                *rc = kIOReturnExclusiveAccess;
                return true;
            }
            m_claimOwner = connId;
            ++m_stats.interfaceOpens;
            return true;
        case vbus::kOpInterfaceClose:
            // Closing an interface held by another connection reports NotOpen and leaves that
            // claim alone.
            if (claimed) {
                ReleaseClaim();
            } else {
                *rc = kIOReturnNotOpen;
            }
            return true;
        default:
            // False sends the request on to the claim check and HandleInterfaceRequest.
            return false;
    }
}

IOReturn VirtualTokenDevice::HandleInterfaceRequest(const vbus::Request& request,
                                                    const uint8_t* payload,
                                                    std::vector<uint8_t>* reply,
                                                    BusAction* action) {
    switch (request.op) {
        case vbus::kOpNumEndpoints:
            reply->push_back(2);
            return kIOReturnSuccess;
        case vbus::kOpPipeProperties:
            return PipeProperties(request.pipe, reply);
        case vbus::kOpWritePipe:
            if (request.pipe != kPipeBulkOut) return kIOReturnBadArgument;
            return WriteBulkOut(payload, request.length, action);
        case vbus::kOpReadPipe:
            if (request.pipe != kPipeBulkIn) return kIOReturnBadArgument;
            return ReadBulkIn(request.length, reply);
        case vbus::kOpPipeStatus:
            // Bulk-in reports a stall both while one awaits clearing and after a clear that left
            // the status stalled; other pipes up to bulk-in are fine, higher numbers are bad
            // arguments.
            if (request.pipe == kPipeBulkIn && (m_inStalled || m_statusStalled)) {
                return kIOUSBPipeStalled;
            }
            return request.pipe <= kPipeBulkIn ? kIOReturnSuccess : kIOReturnBadArgument;
        case vbus::kOpClearStall:
            return ClearStall(static_cast<uint8_t>(request.pipe));
        default:
            return kIOReturnBadArgument;
    }
}

IOReturn VirtualTokenDevice::PipeProperties(uint32_t pipe, std::vector<uint8_t>* reply) const {
    struct PipeRow {
        uint32_t pipe;
        vbus::PipeProperties props;
    };
    static const PipeRow kPipes[] = {
        {kPipeControl, {kUSBOut, 0, kUSBControl, 0, 64}},
        {kPipeBulkOut, {kUSBOut, 1, kUSBBulk, 0, 512}},
        {kPipeBulkIn, {kUSBIn, 2, kUSBBulk, 0, 512}},
    };
    for (const PipeRow& row : kPipes) {
        if (row.pipe != pipe) continue;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&row.props);
        // The reply is the raw bytes of the matching properties.
        reply->assign(p, p + sizeof(row.props));
        return kIOReturnSuccess;
    }
    return kIOReturnBadArgument;
}

IOReturn VirtualTokenDevice::WriteBulkOut(const uint8_t* data, uint32_t length, BusAction* action) {
    // Write faults hit any bulk-out write, the wrapper included.
    if (TakeFault(Fault::WriteTimeout)) return kIOUSBTransactionTimeout;
    if (TakeFault(Fault::WriteAbort)) return kIOReturnAborted;
    if (!m_inDataOut) return OnCommandWrapper(data, length);
    // Overshoot example: 10 expected, 8 held, a 4-byte chunk makes 12 and stalls. A chunk that is
    // not a whole number of packets while still short ends the transfer early and stalls too.
    if (m_dataOut.size() + length > m_expected || EndsDataOutShort(length)) {
        // The half command is dropped; the host clears the stall and starts over.
        DropDataOut();
        return kIOUSBPipeStalled;
    }
    m_dataOut.insert(m_dataOut.end(), data, data + length);
    if (m_dataOut.size() < m_expected) return kIOReturnSuccess;
    // A dropped command never reaches ProcessCommand, and no status block is queued.
    if (const IOReturn dropped = TakeFaultBefore(); dropped != kIOReturnSuccess) {
        DropDataOut();
        return dropped;
    }
    // The data phase ends before processing; the answer waits for the data-in wrapper while the
    // status for this write is queued now.
    m_inDataOut = false;
    ProcessCommand();
    std::vector<uint8_t> csw(kCswTemplate, kCswTemplate + sizeof(kCswTemplate));
    if (TakeFault(Fault::BadCsw)) csw[12] = 0x01;
    // No status block is queued; ClearStall queues it once the host clears bulk-in.
    if (TakeFault(Fault::StatusStall)) {
        m_inStalled = true;
        m_cswAfterClear = true;
    } else {
        m_inQueue.push_back(csw);
    }
    // The command has run and its status is queued, yet the device detaches and the caller is told
    // to unplug.
    if (TakeFault(Fault::UnplugMidCommand)) {
        m_attached = false;
        *action = BusAction::Unplug;
    }
    return kIOReturnSuccess;
}

bool VirtualTokenDevice::EndsDataOutShort(uint32_t length) const {
    return m_dataOut.size() + length < m_expected && length % kBulkPacketSize != 0;
}

void VirtualTokenDevice::DropDataOut() {
    m_inDataOut = false;
    m_dataOut.clear();
}

IOReturn VirtualTokenDevice::OnCommandWrapper(const uint8_t* data, uint32_t length) {
    if (length != kCbwLength || memcmp(data, "USBC", 4) != 0) return kIOUSBPipeStalled;
    // Transfer length is little-endian in bytes 8 to 11: 00 02 00 00 gives 512.
    uint32_t transfer = uint32_t(data[8]) | (uint32_t(data[9]) << 8) | (uint32_t(data[10]) << 16) |
                        (uint32_t(data[11]) << 24);
    uint8_t flags = data[12];
    // A new command wrapper starts over: anything still queued belongs to an abandoned try.
    m_inQueue.clear();
    m_inStalled = m_statusStalled = false;
    if (flags == 0x00) {
        m_stats.lastDataOut = transfer;
        // The length is recorded even when the wrapper is then refused.
        if (transfer == 0 || transfer > kMaxCommandLength) return kIOUSBPipeStalled;
        m_inDataOut = true;
        m_expected = transfer;
        m_dataOut.clear();
        // Prevents a data-in after a dropped command from resending the previous answer.
        m_hasAnswer = false;
        return kIOReturnSuccess;
    }
    if (flags == 0x80) {
        m_stats.lastDataIn = transfer;
        QueueAnswer(transfer);
        return kIOReturnSuccess;
    }
    // Any flags byte other than 0x00 or 0x80 stalls.
    return kIOUSBPipeStalled;
}

void VirtualTokenDevice::ProcessCommand() {
    ++m_stats.commands;
    m_hasAnswer = true;
    // Cleared first so the key-exchange answer and an undecryptable command's error go out
    // unsealed.
    m_sealAnswer = false;
    if (m_dataOut.size() == sizeof(kKeyExchangeApdu) &&
        memcmp(m_dataOut.data(), kKeyExchangeApdu, sizeof(kKeyExchangeApdu)) == 0) {
        // The key exchange always travels in plain.
        ++m_stats.keyExchanges;
        std::vector<uint8_t> answer;
        // Without encryption the exchange is refused with a status word; with it, the built-in key
        // derives the answer from the session key and 0x90 0x00 is appended.
        if (!m_encryption) {
            m_answer = StatusWordAnswer(0x6D00);
        } else if (KeyExchangeKey::BuiltIn().Answer(m_sessionKey, &answer)) {
            answer.push_back(0x90);
            answer.push_back(0x00);
            m_answer = std::move(answer);
        } else {
            m_answer = StatusWordAnswer(0x6F00);
        }
        return;
    }
    std::vector<uint8_t> apdu;
    if (!PlainCommand(&apdu)) {
        ++m_stats.badCommands;
        m_answer = StatusWordAnswer(0x6988);  // secure-messaging data wrong, in plain
        return;
    }
    // From here on answers are sealed whenever encryption is on, short-command errors included.
    m_sealAnswer = m_encryption;
    if (apdu.size() < 4) {
        ++m_stats.badCommands;
        m_answer = StatusWordAnswer(0x6700);
    } else if (apdu[1] == kButtonQueryIns && TakeFault(Fault::PollStatus)) {
        m_answer = StatusWordAnswer(kPollFaultStatus);
    } else {
        NoteCommand(apdu);
        m_answer = m_applet->Process(apdu);
        // Guarantees every answer ends in a two-byte status word.
        if (m_answer.size() < 2) m_answer = StatusWordAnswer(0x6F00);
    }
}

void VirtualTokenDevice::NoteCommand(const std::vector<uint8_t>& apdu) {
    // CLA, INS, P1, P2 packed high to low: 00 A4 04 00 gives 0x00A40400.
    const uint32_t header = (uint32_t(apdu[0]) << 24) | (uint32_t(apdu[1]) << 16) |
                            (uint32_t(apdu[2]) << 8) | apdu[3];
    ++m_commandCounts[header];
    for (auto& entry : m_faults) {
        std::vector<uint8_t>& after = entry.second.after;
        // A matching after prefix is cleared, which makes that fault eligible for TakeFault and
        // TakeFaultBefore from the next command on.
        if (!after.empty() && after.size() <= apdu.size() &&
            std::equal(after.begin(), after.end(), apdu.begin())) {
            after.clear();
        }
    }
}

// Called per data-in wrapper with the host's transfer capacity. The two stall faults drop the
// answer and queue nothing; EmptyAnswer drops it but still queues the status; LongAnswer queues
// capacity+1 filler bytes, which ReadBulkIn cuts short with an overrun.
void VirtualTokenDevice::QueueAnswer(uint32_t capacity) {
    const std::vector<uint8_t> csw(kCswTemplate, kCswTemplate + sizeof(kCswTemplate));
    if (TakeFault(Fault::Stall)) {
        m_hasAnswer = false;
        m_inStalled = true;
        m_cswAfterClear = true;
        return;
    }
    if (TakeFault(Fault::StallCswTimeout)) {
        m_hasAnswer = false;
        m_inStalled = true;
        m_cswAfterClear = false;
        return;
    }
    if (TakeFault(Fault::EmptyAnswer)) m_hasAnswer = false;
    if (TakeFault(Fault::LongAnswer)) {
        m_hasAnswer = false;
        m_inQueue.push_back(std::vector<uint8_t>(capacity + 1, 0x5A));
        m_inQueue.push_back(csw);
        return;
    }
    if (m_hasAnswer) {
        std::vector<uint8_t> wire =
            m_sealAnswer ? SessionCipher::SealAnswer(m_sessionKey, m_answer) : m_answer;
        // An answer must stay below the capacity and fit the driver's receive area.
        if (wire.size() >= capacity || wire.size() > kMaxAnswerLength) {
            std::vector<uint8_t> sw = StatusWordAnswer(0x6700);
            wire = m_sealAnswer ? SessionCipher::SealAnswer(m_sessionKey, sw) : sw;
        }
        // Both copies precede the single status block.
        if (TakeFault(Fault::AnswerTwice)) m_inQueue.push_back(wire);
        m_inQueue.push_back(std::move(wire));
        m_hasAnswer = false;
    }
    // Queued even with no pending answer, so a data-in wrapper without a command still gets a
    // status.
    m_inQueue.push_back(csw);
}

IOReturn VirtualTokenDevice::ReadBulkIn(uint32_t room, std::vector<uint8_t>* out) {
    if (TakeFault(Fault::ReadTimeout)) return kIOUSBTransactionTimeout;
    if (TakeFault(Fault::ReadAbort)) return kIOReturnAborted;
    if (m_inStalled) return kIOUSBPipeStalled;
    // Nothing to send: the host waits until its time-out (virtual time: at once).
    if (m_inQueue.empty()) return kIOUSBTransactionTimeout;
    std::vector<uint8_t> front = std::move(m_inQueue.front());
    m_inQueue.pop_front();
    // The entry is already popped, so bytes beyond room are lost for good.
    if (front.size() > room) {
        out->assign(front.begin(), front.begin() + room);
        return kIOReturnOverrun;
    }
    *out = std::move(front);
    return kIOReturnSuccess;
}

// Clearing bulk-in after Stall or StatusStall queues the status; after StallCswTimeout it leaves
// the status stalled, and only a further clear on an unstalled pipe lifts that.
IOReturn VirtualTokenDevice::ClearStall(uint8_t pipe) {
    if (pipe > kPipeBulkIn) return kIOReturnBadArgument;
    // Clearing bulk-out readies the device for a new command wrapper: a half command goes.
    if (pipe == kPipeBulkOut) DropDataOut();
    if (pipe != kPipeBulkIn) return kIOReturnSuccess;
    if (m_inStalled) {
        m_inStalled = false;
        if (m_cswAfterClear) {
            m_inQueue.push_back(
                std::vector<uint8_t>(kCswTemplate, kCswTemplate + sizeof(kCswTemplate)));
        } else {
            // The status never comes and the pipe keeps reporting the stall.
            m_statusStalled = true;
        }
    } else {
        m_statusStalled = false;
    }
    return kIOReturnSuccess;
}

// Frees the closed connection's claim so another can open the interface.
void VirtualTokenDevice::ConnectionClosed(uint64_t connId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_claimOwner == connId) ReleaseClaim();
}

// True once nobody holds the claim, false when the timeout runs out first.
bool VirtualTokenDevice::WaitUntilUnclaimed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_claimReleased.wait_for(lock, timeout, [this] { return m_claimOwner == 0; });
}

// Transport is reset every time; a power cycle also draws a new session key and sends the applet
// "power-cycle", whose reply is discarded.
void VirtualTokenDevice::Detach(bool powerCycle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attached = false;
    ResetTransport();
    if (powerCycle) NewSessionKey();
    // ---- token commands: a power cycle also ends the card's login and pending confirmations.
    if (powerCycle) {
        std::string ignored;
        m_applet->Control({"power-cycle"}, ignored);
    }
}

// Only sets the flag; the transport was already reset when the device went away.
void VirtualTokenDevice::Attach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attached = true;
}

bool VirtualTokenDevice::IsAttached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached;
}

// Encryption setting and attached state survive; applet, transport, key, faults, stats and command
// counts go back to their defaults.
void VirtualTokenDevice::ResetToFactory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applet->ResetToFactory();
    ResetTransport();
    NewSessionKey();
    m_faults.clear();
    m_stats = DeviceStats();
    m_commandCounts.clear();
}

// Count zero or below disarms; arming replaces any earlier arming of the same fault, and a
// negative skip becomes 0. With both patterns set, the before check waits for the after prefix to
// be seen first.
void VirtualTokenDevice::ArmFault(Fault fault, int count, int skip, std::vector<uint8_t> after,
                                  std::vector<uint8_t> before) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (count <= 0) {
        m_faults.erase(fault);
    } else {
        m_faults[fault] = ArmedFault{count, skip > 0 ? skip : 0, std::move(after), std::move(before)};
    }
}

void VirtualTokenDevice::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void VirtualTokenDevice::SetEncryption(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_encryption = on;
}

bool VirtualTokenDevice::Encryption() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encryption;
}

DeviceStats VirtualTokenDevice::Stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

// Header built as in NoteCommand; 0 when never seen.
uint64_t VirtualTokenDevice::CommandCount(uint32_t header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_commandCounts.find(header);
    return it == m_commandCounts.end() ? 0 : it->second;
}

// Under the device mutex, so no command runs while the applet is saved.
std::vector<uint8_t> VirtualTokenDevice::SaveState() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applet->SaveState();
}

bool VirtualTokenDevice::LoadState(const std::vector<uint8_t>& blob) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applet->LoadState(blob);
}

// reply must point to a string; the applet writes into it directly.
bool VirtualTokenDevice::AppletControl(const std::vector<std::string>& args, std::string* reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applet->Control(args, *reply);
}

}  // namespace vtoken
