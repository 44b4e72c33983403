#include "token/TokenChannel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/SessionCipher.h"
#include "platform/usb/IOUSBInterfaceInterface.h"
#include "platform/usb/UsbBus.h"
#include "platform/usb/VirtualBusProtocol.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessId.h"
#include "runtime/SecureBytes.h"
#include "token/BulkOnlyWrappers.h"

namespace {

// A device whose open fails is searched for again at most this often per attempt.
constexpr int kMaxDeviceOpenRetries = 10;
constexpr uint8_t kKeyExchangeHeader[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};
constexpr size_t kCommandPadBlock = 64;
// Room of one bulk-in read: more than any capacity, so an over-long piece is seen whole.
constexpr uint32_t kPieceRoom = 8192;
// The tests' setting of the virtual bus that shortens a call's wait for another claim.
constexpr const char* kClaimWaitEnv = "HOLLOWMERE_VUSB_CLAIM_WAIT_MS";

// The commands sent once more when their answer was lost (plain CLA INS, and P1 P2 where only
// those); -1: any.
struct RepeatableRow {
    int cla, ins, p1, p2;
};
constexpr RepeatableRow kRepeatable[] = {
    {0x00, 0xA4, -1, -1},      // select a file or the application
    {0x80, 0xB0, -1, -1},      // read binary of the selected file
    {0x80, 0xE6, -1, -1},      // read a key slot's public half
    {0x00, 0x22, -1, -1},      // set the key environment of the next command
    {0x00, 0x2A, 0x90, 0x81},  // the digest the next signature signs (not a piece of a text
                               // for the screen, which the token adds to what it shows)
    {0x80, 0xFC, 0x02, 0x00},  // the token's identity (a read of the information file ends
                               // with it)
    {0x80, 0xFC, 0x04, 0x00},  // a PIN's retry counter
};

struct IOKitErrorRow {
    uint32_t result;
    const char* text;
};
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

void LogAnswer(const CK_BYTE* bytes, CK_ULONG length) {
    if (length >= 2) {
        HM_LOG_INFO("recv data: SW %02X%02X, %lu bytes", bytes[length - 2], bytes[length - 1],
                    static_cast<unsigned long>(length));
    } else {
        HM_LOG_INFO("recv data: %lu bytes", static_cast<unsigned long>(length));
    }
}

// Closes the interface on every exit of one exchange, unless the exchange keeps it open for
// the token lock's holder.
class InterfaceCloser {
public:
    explicit InterfaceCloser(hmplat::IOUSBInterfaceInterface* usbInterface)
        : m_interface(usbInterface) {}
    ~InterfaceCloser() {
        if (m_interface) m_interface->USBInterfaceClose();
    }
    void Keep() { m_interface = nullptr; }
    InterfaceCloser(const InterfaceCloser&) = delete;
    InterfaceCloser& operator=(const InterfaceCloser&) = delete;

private:
    hmplat::IOUSBInterfaceInterface* m_interface;
};

// Releases the owner's token lock taken for one exchange.
class OwnerLockHolder {
public:
    // held: the caller took the lock; false: nothing to let go.
    explicit OwnerLockHolder(TokenChannel::Owner& owner, bool held = true)
        : m_owner(owner), m_held(held) {}
    ~OwnerLockHolder() {
        if (m_held) m_owner.Unlock();
    }
    OwnerLockHolder(const OwnerLockHolder&) = delete;
    OwnerLockHolder& operator=(const OwnerLockHolder&) = delete;

private:
    TokenChannel::Owner& m_owner;
    bool m_held;
};

// The status wrapper that ends a stalled answer.
bool IsGoodStatusWrapper(const uint8_t* bytes, uint32_t length) {
    return length == sizeof(CommandStatusWrapper) && memcmp(bytes, "USBS", 4) == 0 &&
           bytes[offsetof(CommandStatusWrapper, status)] == 0;
}

}  // namespace

TokenChannel::TokenChannel(Owner& owner, std::string location)
    : m_owner(owner),
      m_location(std::move(location)),
      m_othersWait(OtherClaimWait::Of(m_location)) {}

TokenChannel::~TokenChannel() {
    Disconnect();
    SecureWipe(m_sessionKey, sizeof(m_sessionKey));
}

const char* TokenChannel::IOKitErrorText(uint32_t result) {
    for (const IOKitErrorRow& row : kIOKitErrors) {
        if (row.result == result) return row.text;
    }
    return "unknown error";
}

void TokenChannel::LogCommand(const char* label, const CK_BYTE* bytes, CK_ULONG length) {
    if (length >= 4) {
        HM_LOG_INFO("%s %02X %02X %02X %02X, %lu bytes", label, bytes[0], bytes[1], bytes[2],
                    bytes[3], static_cast<unsigned long>(length));
    } else {
        HM_LOG_INFO("%s %lu bytes", label, static_cast<unsigned long>(length));
    }
}

// ---- connection

std::shared_ptr<hmplat::IOUSBDeviceInterface> TokenChannel::FindDevice() const {
    const ModuleConfig& config = GetModuleConfig();
    std::vector<hmplat::UsbService> services;
    if (hmplat::IOServiceGetMatchingServices(config.usbVendorId, config.usbProductId,
                                            &services) != hmplat::kIOReturnSuccess) {
        return nullptr;
    }
    for (const hmplat::UsbService& service : services) {
        std::shared_ptr<hmplat::IOUSBDeviceInterface> device;
        if (hmplat::IOCreateDeviceInterface(service, &device) != hmplat::kIOReturnSuccess) continue;
        uint32_t location = 0;
        if (device->GetLocationID(&location) != hmplat::kIOReturnSuccess) continue;
        char text[16];
        snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(location));
        if (m_location == text) return device;
    }
    return nullptr;
}

bool TokenChannel::DevicePresent() const { return FindDevice() != nullptr; }

bool TokenChannel::ClaimInterface(bool* connected, bool* replug) {
    std::vector<uint8_t> interfaces;
    std::shared_ptr<hmplat::IOUSBInterfaceInterface> usbInterface;
    m_device->CreateInterfaceIterator(&interfaces);
    if (interfaces.empty()) {
        HM_LOG_INFO("usbInterface == null");
        *replug = true;
        return false;
    }
    if (m_device->CreateInterfaceInterface(interfaces[0], &usbInterface) !=
            hmplat::kIOReturnSuccess ||
        !usbInterface) {
        HM_LOG_INFO("IOCreatePlugInInterfaceForService error ");
        *replug = true;
        return false;
    }
    const bool underLock = m_owner.HoldsLock();
    const hmplat::IOReturn rc = OpenInterface(usbInterface.get(), underLock);
    if (rc == hmplat::kIOReturnSuccess) {
        if (m_owner.OpenTokenMutex()) {
            m_interface = usbInterface;
            // Its claims tell the other processes of the state when a wait for another
            // program's claim is over.
            m_othersWait.Attach();
            // Only while the claim is held: a process outside this shared state may claim the
            // interface as soon as it goes.
            FindBulkPipes();
            *connected = true;
        }
        usbInterface->USBInterfaceClose();
        return true;
    }
    // A claim refused is a live process's (a claim ends with its process): re-enumerating would
    // cut the device from under it, and every process's watch would see the token leave the bus
    // and come back. Under the lock it outlasted its wait; outside the lock (the token lock could
    // not be had: its set removed, as in a burst of removals of the user's objects) it is not
    // waited for: not connected now, the next call that needs the token connects it.
    if (rc == hmplat::kIOReturnExclusiveAccess && !underLock)
        HM_LOG_ERROR("USBInterfaceOpen error :%x, the interface is claimed by another process: "
                     "not connected now",
                     rc);
    usbInterface->USBInterfaceClose();
    return true;
}

CK_RV TokenChannel::Connect() {
    HM_FUNC_TRACE("ReConnectToken");
    // The interface is replaced: a hold of the old one ends here.
    ReleaseInterface();
    m_selectedFile.store(0, std::memory_order_release);
    bool connected = false;
    int openRetries = 0;
    for (;;) {
        m_device = FindDevice();
        if (!m_device) break;
        m_device->USBDeviceClose();
        if (m_device->USBDeviceOpen() != hmplat::kIOReturnSuccess) {
            m_device->USBDeviceClose();
            m_device.reset();
            if (++openRetries > kMaxDeviceOpenRetries) break;
            continue;
        }
        bool replug = false;
        if (ClaimInterface(&connected, &replug)) break;
        if (replug && Replug() == CKR_OK) continue;
        break;
    }
    if (m_device) {
        m_device->USBDeviceClose();
        m_device.reset();
    }
    return connected ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV TokenChannel::Replug() {
    HM_FUNC_TRACE("RepluginToken");
    if (!m_device) return CKR_DEVICE_ERROR;
    hmplat::IOReturn rc = m_device->USBDeviceReEnumerate(0);
    if (rc != hmplat::kIOReturnSuccess) {
        HM_LOG_ERROR("RepluginToken failed:%x", rc);
        return CKR_DEVICE_ERROR;
    }
    Disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetModuleConfig().replugWaitMs));
    return CKR_OK;
}

void TokenChannel::Disconnect() {
    m_selectedFile.store(0, std::memory_order_release);
    if (m_interface) {
        // A child of fork leaves the parent's hold alone: the claim is the parent's.
        if (m_heldBy == 0 || HoldsInterface()) m_interface->USBInterfaceClose();
        m_heldBy = 0;
        m_interface.reset();
    }
    if (m_device) {
        m_device->USBDeviceClose();
        m_device.reset();
    }
}

bool TokenChannel::HoldsInterface() const {
    return m_heldBy != 0 && m_heldBy == CurrentProcessId();
}

void TokenChannel::ReleaseInterface() {
    if (m_heldBy == 0) return;
    const bool own = HoldsInterface();
    m_heldBy = 0;
    if (own && m_interface) m_interface->USBInterfaceClose();
}

void TokenChannel::FindBulkPipes() {
    if (!m_interface) return;
    uint8_t count = 0;
    if (m_interface->GetNumEndpoints(&count) != hmplat::kIOReturnSuccess) return;
    // Pipe 0 is the control pipe; the endpoints are 1..count.
    for (unsigned pipe = 0; pipe <= count; ++pipe) {
        uint8_t direction = 0, number = 0, type = 0, interval = 0;
        uint16_t maxPacket = 0;
        if (m_interface->GetPipeProperties(static_cast<uint8_t>(pipe), &direction, &number,
                                           &type, &maxPacket,
                                           &interval) != hmplat::kIOReturnSuccess) {
            continue;
        }
        if (type != hmplat::kUSBBulk) continue;
        if (direction == hmplat::kUSBIn) m_bulkInPipe = static_cast<uint8_t>(pipe);
        if (direction == hmplat::kUSBOut) m_bulkOutPipe = static_cast<uint8_t>(pipe);
    }
}

// ---- secure messaging

void TokenChannel::SetSessionKey(const uint8_t key[8]) {
    memcpy(m_sessionKey, key, sizeof(m_sessionKey));
    m_keyValid = true;
}

void TokenChannel::CopySessionKey(uint8_t out[8]) const {
    memcpy(out, m_sessionKey, sizeof(m_sessionKey));
}

int TokenChannel::EncryptApdu(const CK_BYTE* apdu, CK_ULONG length, CK_BYTE* out,
                              CK_ULONG* outLength) const {
    const bool exempt = length >= sizeof(kKeyExchangeHeader) &&
                        memcmp(apdu, kKeyExchangeHeader, sizeof(kKeyExchangeHeader)) == 0;
    if (!m_keyValid || exempt) {
        memmove(out, apdu, length);
        *outLength = length;
        return 1;
    }
    const size_t padLength = kCommandPadBlock - length % kCommandPadBlock;
    memmove(out, apdu, length);
    out[length] = 0x80;
    memset(out + length + 1, 0, padLength - 1);
    *outLength = length + padLength;
    SessionEncipher(out, out, m_sessionKey, *outLength);
    return 1;
}

int TokenChannel::UnpadDecApdu(const CK_BYTE* in, CK_ULONG length, CK_BYTE* out,
                               CK_ULONG* outLength) const {
    if (!m_keyValid || length % 8 != 0) {
        memmove(out, in, length);
        *outLength = length;
        return 1;
    }
    SecureBytes plain(length);
    SessionDecipher(in, plain.data(), m_sessionKey, length);
    size_t end = length;
    while (end > 0 && plain[end - 1] == 0) --end;
    if (end > 0 && plain[end - 1] == 0x80) {
        *outLength = end - 1;
        memcpy(out, plain.data(), end - 1);
        HM_LOG_INFO("UnpadDecApdu: %lu bytes", static_cast<unsigned long>(end - 1));
        return 1;
    }
    HM_LOG_INFO("UnpadDecApdu: answer not validly padded (%lu bytes)",
                static_cast<unsigned long>(length));
    return 0;
}

// ---- the exchange

uint64_t TokenChannel::PinClaim(uint64_t claim) {
    if (claim == kFirstClaim) {
        // A pin in force stays, and so does what it found.
        const uint64_t now = m_pinnedClaim.load(std::memory_order_acquire);
        if (now != 0) return now;
        // Only the token lock's holder pins, and only it claims: the claim held now stays held.
        if (HoldsInterface()) claim = m_claimSerial.load(std::memory_order_acquire);
    }
    m_pinLost.store(false, std::memory_order_release);
    m_pinCommitted.store(false, std::memory_order_release);
    return m_pinnedClaim.exchange(claim, std::memory_order_acq_rel);
}

bool TokenChannel::IsRepeatable(const CK_BYTE* command, CK_ULONG length) {
    if (command == nullptr || length < 4) return false;
    for (const RepeatableRow& row : kRepeatable) {
        if (command[0] == row.cla && command[1] == row.ins && (row.p1 < 0 || command[2] == row.p1) &&
            (row.p2 < 0 || command[3] == row.p2))
            return true;
    }
    return false;
}

int TokenChannel::WaitingBehind(uint64_t startMs) {
    if (!m_othersWait.Attach()) return -1;
    return m_othersWait.Enter(CurrentProcessId(), startMs);
}

bool TokenChannel::OthersClaimWaitOn() const {
    // Asked by every call that syncs: the record as attached, no system call (a record removed
    // under this process tells of no wait, and the call meets the claim at its first command).
    return m_othersWait.RefusedNow(OtherClaimWait::NowMs());
}

CK_RV TokenChannel::ClaimNow() {
    if (!m_owner.HoldsLock()) return CKR_GENERAL_ERROR;
    if (HoldsInterface()) return CKR_OK;
    // Kept alive here: a reconnection replaces the interface.
    std::shared_ptr<hmplat::IOUSBInterfaceInterface> usb = m_interface;
    if (!usb) return CKR_OK;
    m_failedForClaim.store(false, std::memory_order_release);
    if (!ClaimForExchange(usb.get(), true)) {
        if (m_heldElsewhere.load(std::memory_order_acquire))
            m_failedForClaim.store(true, std::memory_order_release);
        return CKR_DEVICE_ERROR;
    }
    m_claimSerial.fetch_add(1, std::memory_order_acq_rel);
    m_heldBy = CurrentProcessId();
    return CKR_OK;
}

uint32_t TokenChannel::ClaimWaitForCallMs() {
    // Only on the tests' virtual bus, and never longer than the token's longest command.
    static const uint32_t bound = [] {
        const char* bus = secure_getenv(hmplat::vbus::kDirEnv);
        const char* text = bus != nullptr && *bus != '\0' ? secure_getenv(kClaimWaitEnv) : nullptr;
        const unsigned long ms = text != nullptr ? strtoul(text, nullptr, 10) : 0;
        return ms > 0 && ms < kOtherClaimBoundMs ? static_cast<uint32_t>(ms) : kOtherClaimBoundMs;
    }();
    return bound;
}

CK_RV TokenChannel::Exchange(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                             CK_ULONG* responseLength, CK_ULONG timeout, bool lockToken) {
    if (!command || !response || !responseLength) return CKR_ARGUMENTS_BAD;
    m_failedForClaim.store(false, std::memory_order_release);
    // The command as it goes out (padded to a multiple of 64 under a session key) must fit the
    // send area.
    const CK_ULONG wireLength =
        m_keyValid ? commandLength + 64 - commandLength % 64 : commandLength;
    if (wireLength > kSendAreaSize) return CKR_DATA_LEN_RANGE;
    if (!m_interface) return CKR_GENERAL_ERROR;
    // The token has one interface: a command of another process in the middle of this one
    // fails both. The lock is held from the first wrapper to the status of the answer,
    // reconnections included; a caller that holds it already (the slot lock takes it) only
    // counts up.
    CK_RV rv = lockToken ? m_owner.Lock() : CKR_OK;
    if (rv != CKR_OK) return rv;
    OwnerLockHolder held(m_owner, lockToken);
    rv = ExchangeWithRestarts(command, commandLength, response, responseLength, timeout, lockToken);
    NoteSelection(command, commandLength, rv, response, *responseLength);
    return rv;
}

// A select of a file by its id (00 A4 00 00 02 id) answered 9000 makes it the current file;
// reads and writes of binary (80 B0, 80 D6) keep it; any other command, and any exchange that
// failed, leaves it unknown.
void TokenChannel::NoteSelection(const CK_BYTE* command, CK_ULONG commandLength, CK_RV rv,
                                 const CK_BYTE* answer, CK_ULONG answerLength) {
    const bool binary = commandLength >= 4 && command[0] == 0x80 &&
                        (command[1] == 0xB0 || command[1] == 0xD6);
    if (rv == CKR_OK && binary) return;
    uint16_t now = 0;
    const bool accepted = rv == CKR_OK && answerLength >= 2 && answer[answerLength - 2] == 0x90 &&
                          answer[answerLength - 1] == 0x00;
    if (accepted && commandLength >= 7 && command[0] == 0x00 && command[1] == 0xA4 &&
        command[2] == 0x00 && command[3] == 0x00 && command[4] == 0x02)
        now = static_cast<uint16_t>(command[5] << 8 | command[6]);
    m_selectedFile.store(now, std::memory_order_release);
}

CK_RV TokenChannel::ExchangeWithRestarts(const CK_BYTE* command, CK_ULONG commandLength,
                                         CK_BYTE* response, CK_ULONG* responseLength,
                                         CK_ULONG timeout, bool underLock) {
    const CK_ULONG capacity = *responseLength;
    SecureBytes sendArea(kSendAreaSize);
    CK_ULONG sendLength = 0;
    bool resent = false;
    const bool repeatable = IsRepeatable(command, commandLength);
    bool repeated = false;
    for (int restarts = 0;; ++restarts) {
        if (!m_interface) return CKR_GENERAL_ERROR;
        LogCommand("send data:", command, commandLength);
        EncryptApdu(command, commandLength, sendArea.data(), &sendLength);
        HM_LOG_INFO("send data encrypt: %lu bytes", static_cast<unsigned long>(sendLength));
        Try t;
        t.underLock = underLock;
        t.mayResend = !resent;
        // Only the token lock's holder keeps a claim across tries.
        t.mayRepeat = repeatable && !repeated && underLock;
        *responseLength = capacity;
        CK_RV rv = ExchangeOnce(sendArea.data(), sendLength, response, responseLength, timeout, t);
        // What went out under a pin may have changed the token or used a key: the checked use
        // cannot start again from its check.
        if (t.commandOut && !repeatable && m_pinnedClaim.load(std::memory_order_acquire) != 0)
            m_pinCommitted.store(true, std::memory_order_release);
        if (t.next == Try::Next::Done) return rv;
        if (t.next == Try::Next::Reconnect) {
            // The caller learns of the failure and may ask again; the token is not asked
            // twice behind its back.
            if (Connect() != CKR_OK) HM_LOG_ERROR("reconnection after a broken exchange failed");
            return rv;
        }
        // A token that fails every transfer but reconnects each time is not retried forever.
        if (restarts >= kMaxExchangeRestarts) {
            HM_LOG_ERROR("exchange given up after %d restarts", restarts);
            return CKR_DEVICE_ERROR;
        }
        if (t.next == Try::Next::Repeat) {
            repeated = true;
        } else if (t.next == Try::Next::Resend) {
            resent = true;
        } else if (Connect() != CKR_OK) {
            return CKR_DEVICE_ERROR;
        }
    }
}

uint32_t TokenChannel::WaitForOthersClaim(hmplat::IOUSBInterfaceInterface* usbInterface) {
    // Only a token lock's holder claims the interface. The kernel frees a dead process's
    // semaphores (SEM_UNDO) before it closes its files, so a holder that died leaves its claim
    // for a moment; a process of another shared state (another IPC namespace, another key
    // value) holds its own token lock and claims the interface for the length of its hold,
    // which may be a key generation or wait for the token's buttons, or another program holds
    // it for good. A call waits until its bound after its start (the token's longest command),
    // the time it waited behind other processes of its state included: they wait for the same
    // claim, one after the other, and none waits a bound of its own behind another's. Finding a
    // token waits for a dead holder only, and the next call that needs the token connects it.
    const bool forCall = m_waitForCall.load(std::memory_order_acquire);
    const bool shared = m_othersWait.Attach();
    const uint64_t start = OtherClaimWait::NowMs();
    // Another process of the state met this claim past a dead holder's moment just now.
    const bool known = forCall && shared && m_othersWait.HeldOutsideNow(start);
    m_othersWait.NoteRefused(start);
    const uint64_t callStart = m_callStartMs.load(std::memory_order_acquire);
    const uint64_t from = callStart != 0 && callStart <= start ? callStart : start;
    const uint64_t bound = std::max(ClaimWaitForCallMs(), kClaimWaitMs);
    const uint64_t dead = start + (known ? 0 : kClaimWaitMs);
    const uint64_t end = forCall ? std::max(from + bound, dead) : start + kClaimWaitMs;
    bool told = false;
    hmplat::IOReturn rc = hmplat::kIOReturnExclusiveAccess;
    for (uint64_t now = start; rc == hmplat::kIOReturnExclusiveAccess && now < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kClaimPollMs));
        rc = usbInterface->USBInterfaceOpen();
        now = OtherClaimWait::NowMs();
        if (rc != hmplat::kIOReturnExclusiveAccess) break;
        m_othersWait.NoteRefused(now);
        if (!forCall || now < dead) continue;
        // The first process of the state past this moment names the wait; the others wait
        // for the same claim and add nothing.
        if (m_othersWait.NoteHeldOutside(now) && !told) {
            std::string waiting = std::to_string(CurrentProcessId());
            for (const pid_t pid : m_othersWait.Waiting(now, bound + kClaimWaitMs)) {
                if (pid != CurrentProcessId()) waiting += ", " + std::to_string(pid);
            }
            HM_LOG_WARN("interface claimed by a process outside this shared state: waiting up to "
                        "%lu ms from each call's start; processes of this state waiting: %s",
                        static_cast<unsigned long>(bound), waiting.c_str());
            // The records of a call go out when it ends; this one goes out as the wait begins.
            MessageLogger::WriteHeldRecords();
        }
        told = true;
    }
    const uint64_t stop = OtherClaimWait::NowMs();
    const long waited = static_cast<long>(stop - start);
    if (rc == hmplat::kIOReturnSuccess) {
        m_othersWait.NoteFree();
        HM_LOG_WARN("interface claimed by another process: free after %ld ms", waited);
    } else if (rc == hmplat::kIOReturnExclusiveAccess) {
        HM_LOG_ERROR("interface claimed by a process outside this shared state for %ld ms (the "
                     "call began %ld ms ago): %s",
                     waited, static_cast<long>(stop - from),
                     forCall ? "given up, nothing sent"
                             : "not connected now; the next call that needs the token connects it");
    } else {
        HM_LOG_ERROR("interface claimed by another process, then gone after %ld ms: %x, str:%s",
                     waited, rc, IOKitErrorText(rc));
    }
    return rc;
}

bool TokenChannel::ResetTransport(hmplat::IOUSBInterfaceInterface* usb) {
    // As the bulk-only recovery clears a stall: the clears ready the device for a new command
    // wrapper, and a half-sent command goes.
    if (usb->ClearPipeStallBothEnds(m_bulkOutPipe) != hmplat::kIOReturnSuccess ||
        usb->ClearPipeStallBothEnds(m_bulkInPipe) != hmplat::kIOReturnSuccess) {
        HM_LOG_ERROR("transport reset failed: a pipe could not be cleared");
        return false;
    }
    HM_LOG_WARN("transport reset: both pipes cleared");
    return true;
}

uint32_t TokenChannel::OpenInterface(hmplat::IOUSBInterfaceInterface* usb, bool underLock) {
    hmplat::IOReturn rc = usb->USBInterfaceOpen();
    // A wait of the state met its end (most claims find none to end).
    if (rc == hmplat::kIOReturnSuccess && underLock) m_othersWait.NoteFree();
    if (rc == hmplat::kIOReturnExclusiveAccess && underLock) {
        // The objects this process mirrors may have changed on the token meanwhile.
        m_otherClaims.fetch_add(1, std::memory_order_acq_rel);
        rc = WaitForOthersClaim(usb);
        // A holder that died did so in the middle of its hold.
        if (rc == hmplat::kIOReturnSuccess) m_resetDue = true;
    }
    m_heldElsewhere.store(rc == hmplat::kIOReturnExclusiveAccess && underLock,
                          std::memory_order_release);
    return rc;
}

bool TokenChannel::ClaimForExchange(hmplat::IOUSBInterfaceInterface* usb, bool underLock) {
    if (OpenInterface(usb, underLock) != hmplat::kIOReturnSuccess) return false;
    if (underLock && m_resetDue) {
        m_resetDue = false;
        if (!ResetTransport(usb)) {
            usb->USBInterfaceClose();
            return false;
        }
    }
    return true;
}

CK_RV TokenChannel::RecoverTransfer(hmplat::IOUSBInterfaceInterface* usbInterface, uint32_t result,
                                    bool isWrite, Try& t) {
    HM_LOG_ERROR("%s failed: %x, str:%s", isWrite ? "WritePipeTO" : "ReadPipeTO", result,
                 IOKitErrorText(result));
    // Whatever broke once the command was out, it is not sent again (AbandonExchange).
    if (t.commandOut) return CKR_DEVICE_ERROR;
    if (result == hmplat::kIOUSBTransactionTimeout) {
        t.next = Try::Next::Restart;
        return CKR_DEVICE_ERROR;
    }
    if (result == hmplat::kIOReturnAborted) {
        uint8_t pipe = isWrite ? m_bulkOutPipe : m_bulkInPipe;
        if (usbInterface->ClearPipeStallBothEnds(pipe) != hmplat::kIOReturnSuccess) {
            return CKR_DEVICE_ERROR;
        }
        t.next = Try::Next::Restart;
    }
    if (result == hmplat::kIOUSBPipeStalled && t.underLock) {
        return RecoverLeftover(usbInterface, "stalled pipe", t);
    }
    return CKR_DEVICE_ERROR;
}

CK_RV TokenChannel::RecoverLeftover(hmplat::IOUSBInterfaceInterface* usb, const char* what,
                                    Try& t) {
    if (!ResetTransport(usb)) return CKR_DEVICE_ERROR;
    if (!t.mayResend) {
        HM_LOG_ERROR("%s again before the command went out: not sent a third time", what);
        return CKR_DEVICE_ERROR;
    }
    HM_LOG_WARN("%s before the command went out, left by a holder that died: command sent again",
                what);
    t.next = Try::Next::Resend;
    return CKR_DEVICE_ERROR;
}

bool TokenChannel::AbandonExchange(hmplat::IOUSBInterfaceInterface* usb, Try& t) {
    // The clears ready the device for a new command wrapper and drop what is left of this
    // exchange.
    const bool cleared = ResetTransport(usb);
    if (t.mayRepeat && cleared) {
        // A read or a selection leaves the token as it was, whether or not it was carried out.
        // Under the same claim nothing of another process came between, so the selection and
        // key environment the command relies on are still this process's.
        HM_LOG_WARN("exchange broken after a command that only reads or selects went out: sent "
                    "again on the same claim");
        t.next = Try::Next::Repeat;
        return true;
    }
    // A signature, a PIN try or a write must not happen twice unknown to the caller.
    HM_LOG_WARN("exchange broken after the command went out: the command may have reached the "
                "token and is not sent again");
    // The reconnection gives the next command a fresh interface.
    t.next = Try::Next::Reconnect;
    return false;
}

CK_RV TokenChannel::ExchangeOnce(const CK_BYTE* sendArea, CK_ULONG sendLength, CK_BYTE* response,
                                 CK_ULONG* responseLength, CK_ULONG timeout, Try& t) {
    // Kept alive here: a reconnection replaces the interface.
    std::shared_ptr<hmplat::IOUSBInterfaceInterface> usb = m_interface;
    const bool held = HoldsInterface();
    uint64_t pinned = m_pinnedClaim.load(std::memory_order_acquire);
    if (pinned != 0 && pinned != kFirstClaim &&
        (!held || pinned != m_claimSerial.load(std::memory_order_acquire))) {
        HM_LOG_ERROR("the claim a check ran under is gone: nothing more of what it checked goes out "
                     "on another");
        m_pinLost.store(true, std::memory_order_release);
        m_failedForClaim.store(true, std::memory_order_release);
        return CKR_DEVICE_ERROR;
    }
    if (!held && !ClaimForExchange(usb.get(), t.underLock)) {
        if (m_heldElsewhere.load(std::memory_order_acquire))
            m_failedForClaim.store(true, std::memory_order_release);
        return CKR_DEVICE_ERROR;
    }
    if (!held) m_claimSerial.fetch_add(1, std::memory_order_acq_rel);
    // Until it succeeds the exchange owns the open: a failure closes it as it always did, so
    // a recovery starts from a closed interface.
    m_heldBy = 0;
    InterfaceCloser closer(usb.get());
    const CK_RV rv = Transfer(usb.get(), sendArea, sendLength, response, responseLength,
                              static_cast<uint32_t>(timeout), t);
    // Only a lost answer is repeated: one that came but was refused (too long, badly padded)
    // would come so again.
    if (rv != CKR_OK && t.commandOut && rv != CKR_DEVICE_ERROR) t.mayRepeat = false;
    if (rv != CKR_OK && t.commandOut && AbandonExchange(usb.get(), t)) {
        // The claim stays for the command's second try.
        closer.Keep();
        m_heldBy = CurrentProcessId();
        return rv;
    }
    if (rv == CKR_OK && (held || t.underLock)) {
        closer.Keep();
        m_heldBy = CurrentProcessId();
        // A pin of the first claim holds to the one this exchange kept.
        if (pinned == kFirstClaim)
            m_pinnedClaim.compare_exchange_strong(pinned,
                                                  m_claimSerial.load(std::memory_order_acquire),
                                                  std::memory_order_acq_rel);
    }
    return rv;
}

CK_RV TokenChannel::Transfer(hmplat::IOUSBInterfaceInterface* usb, const CK_BYTE* sendArea,
                             CK_ULONG sendLength, CK_BYTE* response, CK_ULONG* responseLength,
                             uint32_t ms, Try& t) {
    CommandBlockWrapper cbw = MakeCommandBlockWrapper(kCbwDataOut, sendLength);
    hmplat::IOReturn rc = usb->WritePipeTO(m_bulkOutPipe, &cbw, sizeof(cbw), ms, ms);
    if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb, rc, true, t);
    for (CK_ULONG off = 0; off < sendLength; off += kMaxOutPiece) {
        uint32_t piece = static_cast<uint32_t>(std::min(kMaxOutPiece, sendLength - off));
        rc = usb->WritePipeTO(m_bulkOutPipe, sendArea + off, piece, ms, ms);
        if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb, rc, true, t);
    }
    // The token takes a command once its last piece is in.
    t.commandOut = true;
    uint8_t status[kPieceRoom];
    uint32_t got = kPieceRoom;
    rc = usb->ReadPipeTO(m_bulkInPipe, status, &got, ms, ms);
    if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb, rc, false, t);
    if (got != sizeof(CommandStatusWrapper) ||
        status[offsetof(CommandStatusWrapper, status)] != 0) {
        return CKR_DEVICE_ERROR;
    }
    cbw = MakeCommandBlockWrapper(kCbwDataIn, static_cast<uint32_t>(*responseLength));
    rc = usb->WritePipeTO(m_bulkOutPipe, &cbw, sizeof(cbw), ms, ms);
    if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb, rc, true, t);
    return ReadAnswer(usb, response, responseLength, ms, t);
}

CK_RV TokenChannel::ReadAnswer(hmplat::IOUSBInterfaceInterface* usb, CK_BYTE* response,
                               CK_ULONG* responseLength, uint32_t ms, Try& t) {
    const CK_ULONG capacity = *responseLength;
    // The answer pieces come enciphered: wiped when done.
    SecureBytes piece(kPieceRoom);
    CK_ULONG received = 0;  // bytes as they came over the wire
    CK_ULONG plain = 0;     // deciphered bytes delivered to the caller
    for (;;) {
        if (received >= capacity) return CKR_GENERAL_ERROR;
        uint32_t got = kPieceRoom;
        hmplat::IOReturn rc = usb->ReadPipeTO(m_bulkInPipe, piece.data(), &got, ms, ms);
        if (rc == hmplat::kIOUSBPipeStalled) break;
        if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb, rc, false, t);
        if (got == sizeof(kStatusWrapperTemplate) &&
            memcmp(piece.data(), kStatusWrapperTemplate, got) == 0) {
            *responseLength = plain;
            return CKR_OK;
        }
        // Checked against the room left before anything is copied.
        if (got > capacity - received) return CKR_DATA_LEN_RANGE;
        CK_ULONG opened = 0;
        if (!UnpadDecApdu(piece.data(), got, response + plain, &opened)) return CKR_GENERAL_ERROR;
        LogAnswer(response + plain, opened);
        received += got;
        plain += opened;
        if (received == capacity) {
            got = kPieceRoom;
            rc = usb->ReadPipeTO(m_bulkInPipe, piece.data(), &got, ms, ms);
            if (rc != hmplat::kIOReturnSuccess) return RecoverTransfer(usb, rc, false, t);
            *responseLength = plain;
            return CKR_OK;
        }
    }
    return FinishStalledAnswer(usb, plain, responseLength, ms, t);
}

CK_RV TokenChannel::FinishStalledAnswer(hmplat::IOUSBInterfaceInterface* usb, CK_ULONG plain,
                                        CK_ULONG* responseLength, uint32_t ms, Try& t) {
    if (usb->ClearPipeStallBothEnds(m_bulkInPipe) != hmplat::kIOReturnSuccess) {
        return CKR_DEVICE_ERROR;
    }
    uint8_t piece[kPieceRoom];
    uint32_t got = kPieceRoom;
    hmplat::IOReturn rc = usb->ReadPipeTO(m_bulkInPipe, piece, &got, ms, ms);
    if (rc == hmplat::kIOReturnSuccess) {
        if (!IsGoodStatusWrapper(piece, got)) return CKR_DEVICE_ERROR;
        *responseLength = plain;
        return CKR_OK;
    }
    if (rc == hmplat::kIOUSBTransactionTimeout &&
        usb->GetPipeStatus(m_bulkInPipe) == hmplat::kIOUSBPipeStalled) {
        usb->ClearPipeStallBothEnds(m_bulkInPipe);
    }
    return RecoverTransfer(usb, rc, false, t);
}
