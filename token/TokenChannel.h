// The one route to the display token's wire: the USB device and its bulk pipes, the session
// key, and the encipherment of every APDU and decipherment of every answer. Exchange carries
// one APDU and its answer over the bulk-only wrappers, with the recovery of failed transfers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/pkcs11.h"
#include "token/OtherClaimWait.h"

namespace hmplat {
class IOUSBDeviceInterface;
class IOUSBInterfaceInterface;
}  // namespace hmplat

class TokenChannel {
public:
    // What the channel needs of its token: the cross-process token lock.
    class Owner {
    public:
        // Recursive for the holding thread; an exchange holds it from its first wrapper to
        // the status of its answer.
        virtual CK_RV Lock() = 0;
        virtual CK_RV Unlock() = 0;
        // Opens the token's cross-process mutex once the interface could be claimed.
        virtual bool OpenTokenMutex() = 0;
        // True while the calling thread holds the token lock.
        virtual bool HoldsLock() = 0;

    protected:
        ~Owner() = default;
    };

    // Capacities of the exchange: the send and receive areas.
    static constexpr CK_ULONG kSendAreaSize = 4160;
    static constexpr CK_ULONG kRecvAreaSize = 4166;
    static constexpr CK_ULONG kMaxOutPiece = 2048;
    // Restarts of one exchange after successful reconnections.
    static constexpr int kMaxExchangeRestarts = 3;
    // The token's longest command: a key generation.
    static constexpr uint32_t kLongestCommandMs = 120000;
    // Under the token lock a claim of the interface is another process's: a holder that died
    // (its claim may outlast its lock by this much) or a live holder outside this process's
    // shared state. The claim is tried this often meanwhile.
    static constexpr uint32_t kClaimWaitMs = 500;
    static constexpr int kClaimPollMs = 5;
    // A live holder outside this shared state may keep the interface for a command of its own:
    // a call that needs the token waits for it at most as long as the token's longest command
    // after the call's start (the tests' virtual bus may shorten that: ClaimWaitForCallMs), then
    // fails with nothing sent. Finding a token (SetWaitForCall(false)) never waits past a dead
    // holder's moment.
    static constexpr uint32_t kOtherClaimBoundMs = kLongestCommandMs;
    // A pin of the claim held now, or else of the first one the next exchange takes.
    static constexpr uint64_t kFirstClaim = ~uint64_t{0};

    // location: the device's location id as 8 hex digits.
    TokenChannel(Owner& owner, std::string location);
    ~TokenChannel();
    TokenChannel(const TokenChannel&) = delete;
    TokenChannel& operator=(const TokenChannel&) = delete;

    // Finds the device by its location and claims its interface; a busy or missing interface
    // re-enumerates the device and searches again.
    CK_RV Connect();
    // Re-enumerates the device (it disappears and comes back) and drops the connection.
    CK_RV Replug();
    void Disconnect();
    // Closes the interface held open since the first exchange under the token lock; the
    // owner calls it when its last token lock goes. A hold inherited over a fork is the
    // parent's claim: the child forgets it without closing it.
    void ReleaseInterface();
    bool IsConnected() const { return m_interface != nullptr; }
    // True while a device with the channel's location is attached.
    bool DevicePresent() const;
    hmplat::IOUSBInterfaceInterface* Interface() const { return m_interface.get(); }
    // Serial of the claim this process holds across exchanges now; 0 when it holds none.
    uint64_t HeldClaim() const {
        return HoldsInterface() ? m_claimSerial.load(std::memory_order_acquire) : 0;
    }
    // The wait for a claim held outside this shared state in force: a call's (true, the
    // default) or, while a token is being found, a dead holder's moment only.
    void SetWaitForCall(bool forCall) { m_waitForCall = forCall; }
    // The start of the call the token lock's holder makes now (OtherClaimWait::NowMs; 0: none
    // known, the wait's own start counts): a call's wait for a claim held outside this shared
    // state ends its bound after that start, however long it waited behind other processes.
    void SetCallStart(uint64_t startMs) { m_callStartMs.store(startMs, std::memory_order_release); }
    // This process waits for the token behind another process of its shared state since
    // startMs (OtherClaimWait::Enter): the wait for a claim held outside the state names it. The
    // entry to give back to StopWaitingBehind; -1: none.
    int WaitingBehind(uint64_t startMs);
    void StopWaitingBehind(int entry) { m_othersWait.Leave(entry); }
    static uint32_t ClaimWaitForCallMs();
    // A process of this shared state was refused the claim of the interface just now
    // (OtherClaimWait::RefusedNow): the state waits for a claim held outside it.
    bool OthersClaimWaitOn() const;
    // Under the token lock: the claim this process keeps across exchanges, taken now where it
    // holds none, a claim held elsewhere waited for as an exchange waits for it (until the
    // call's bound). CKR_OK when held, or when not connected (the exchange then says why);
    // CKR_DEVICE_ERROR when the wait gave up, nothing sent.
    CK_RV ClaimNow();
    // The last claim of the interface met one held outside this shared state past its wait.
    bool ClaimHeldElsewhere() const { return m_heldElsewhere.load(std::memory_order_acquire); }
    // The last exchange failed for its claim alone (held elsewhere past the wait, or not the
    // pinned one): nothing of it went out and the token was not asked.
    bool FailedForClaim() const { return m_failedForClaim.load(std::memory_order_acquire); }
    // How often a claim under the token lock found the interface claimed by another process.
    uint64_t OtherClaimsSeen() const { return m_otherClaims.load(std::memory_order_acquire); }
    // The file this process's last exchange left selected on the token (a select it answered
    // 9000, followed by reads and writes only); 0 when not known. Only a hint: another process
    // may have selected another file since, so a read that relies on it must tell a wrong file
    // from the right one. Nothing is ever written on its word.
    uint16_t SelectedFile() const { return m_selectedFile.load(std::memory_order_acquire); }
    // While a claim is pinned (its serial; 0: none; kFirstClaim: the one held now, or else the
    // first one an exchange takes from now on), an exchange that would need a new claim of the
    // interface fails before anything goes out: what was checked under the pinned claim (a key
    // slot's key, the store's directories) may have changed while the interface was let go.
    // Returns the previous pin; kFirstClaim leaves a pin in force as it is.
    uint64_t PinClaim(uint64_t claim);
    // An exchange failed since the last PinClaim because the pinned claim was gone.
    bool PinnedClaimLost() const { return m_pinLost.load(std::memory_order_acquire); }
    // Since the last PinClaim, while a claim was pinned, a command went out that is never sent
    // again once out (IsRepeatable): it may have changed the token or used a key.
    bool PinnedUseCommitted() const { return m_pinCommitted.load(std::memory_order_acquire); }
    // A command that only reads or selects, or sets what the next command works with and keeps
    // nothing on the token: one whose answer was lost is sent once more, on the same claim.
    static bool IsRepeatable(const CK_BYTE* command, CK_ULONG length);
    // One APDU over the bulk-only wrappers. *responseLength holds the capacity on entry and
    // the plain answer length (status word included) on return. lockToken: the exchange runs
    // under the token lock; false only for the button poll, whose command waits under the
    // lock on another thread of the same process. An exchange under the lock leaves the
    // interface open for the next one until ReleaseInterface; a failed one closes it.
    CK_RV Exchange(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                   CK_ULONG* responseLength, CK_ULONG timeout, bool lockToken);

    void SetSessionKey(const uint8_t key[8]);
    bool HasSessionKey() const { return m_keyValid; }
    // For the tests that check the key never reaches the log.
    void CopySessionKey(uint8_t out[8]) const;
    // Pads and enciphers a plain APDU under the session key (or copies it unchanged when no key
    // is agreed or it is the key-exchange command). out must hold length + 64 bytes.
    int EncryptApdu(const CK_BYTE* apdu, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) const;
    // Deciphers and unpads an answer piece; 0 when it is not validly padded.
    int UnpadDecApdu(const CK_BYTE* in, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) const;

    // Fixed English text of an IOKit result, for logs.
    static const char* IOKitErrorText(uint32_t result);
    // Logs a command's header and length only: commands can carry PIN blocks and keys.
    static void LogCommand(const char* label, const CK_BYTE* bytes, CK_ULONG length);

private:
    // One try of an exchange: what it knows and what should follow it.
    struct Try {
        // This process holds the token lock. No other process then talks to the token, so a
        // stalled pipe or a claim of the interface can only be left by a holder that died in
        // the middle of an exchange.
        bool underLock = false;
        // The command may still be sent again after a dead holder's leftovers.
        bool mayResend = false;
        // The command may be sent again on the same claim once its answer was lost.
        bool mayRepeat = false;
        // Every piece of the command went out: the token may have carried it out.
        bool commandOut = false;
        // Restart: reconnect, then the exchange from its first wrapper (the command cannot
        // have reached the token). Resend: the command once more at once. Repeat: the command
        // once more on the same claim, its answer lost and the pipes cleared. Reconnect: for the
        // next command only; this one has failed and is not sent again.
        enum class Next { Done, Restart, Resend, Repeat, Reconnect } next = Next::Done;
    };

    // Reads the bulk pipes of the interface while a claim of it is held.
    void FindBulkPipes();
    // The attached device of the channel's location, or null.
    std::shared_ptr<hmplat::IOUSBDeviceInterface> FindDevice() const;
    // One claim of the found device's interface: true when connected or when no retry helps;
    // *replug: the device shows no interface, which a re-enumeration and another search may bring.
    bool ClaimInterface(bool* connected, bool* replug);
    // Waits for another process's claim to go, within the wait in force: a live holder outside
    // this shared state is never cut off; the result of the last open. A call's wait ends its
    // bound after the call's start (SetCallStart); the processes of the state that meet one
    // claim wait for it as one (OtherClaimWait), named once in the log.
    uint32_t WaitForOthersClaim(hmplat::IOUSBInterfaceInterface* usbInterface);
    // Opens the interface; under the token lock a claim is another process's: it is waited
    // for and counted, and what a holder that died may have left is reset before the next
    // exchange (m_resetDue). One that outlasts the wait is held elsewhere (ClaimHeldElsewhere).
    uint32_t OpenInterface(hmplat::IOUSBInterfaceInterface* usb, bool underLock);
    // Clears both pipes; false when a clear fails.
    bool ResetTransport(hmplat::IOUSBInterfaceInterface* usb);
    // Claims the interface for one exchange; under the token lock it waits for a dead
    // holder's claim and resets what that holder left.
    bool ClaimForExchange(hmplat::IOUSBInterfaceInterface* usb, bool underLock);
    // A failed write or read: logs it and either fails the exchange or, before the command
    // went out, asks for what follows (t.next): a reconnection after which the exchange
    // starts again, or, for a dead holder's leftovers, the command once more.
    CK_RV RecoverTransfer(hmplat::IOUSBInterfaceInterface* usbInterface, uint32_t result,
                          bool isWrite, Try& t);
    // Under the token lock, before the command went out: resets the transport a dead holder
    // left behind and sends the command once more.
    CK_RV RecoverLeftover(hmplat::IOUSBInterfaceInterface* usb, const char* what, Try& t);
    // An exchange that broke after its command went out: the token may have carried the
    // command out (a signature, a PIN try, a write), so it is never sent again. The pipes are
    // cleared and the channel reconnects for the next command (t.next). A command that may be
    // repeated goes once more on the same claim instead; true when it does (the claim is kept).
    bool AbandonExchange(hmplat::IOUSBInterfaceInterface* usb, Try& t);
    // The exchange with the restarts after reconnections; the caller holds what locks apply.
    CK_RV ExchangeWithRestarts(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                               CK_ULONG* responseLength, CK_ULONG timeout, bool underLock);
    // Under the lock a successful exchange leaves the interface held open.
    CK_RV ExchangeOnce(const CK_BYTE* sendArea, CK_ULONG sendLength, CK_BYTE* response,
                       CK_ULONG* responseLength, CK_ULONG timeout, Try& t);
    // After an exchange that reached the wire: what it left selected (SelectedFile).
    void NoteSelection(const CK_BYTE* command, CK_ULONG commandLength, CK_RV rv,
                       const CK_BYTE* answer, CK_ULONG answerLength);
    // The wrappers and pieces of one exchange on the open interface.
    CK_RV Transfer(hmplat::IOUSBInterfaceInterface* usb, const CK_BYTE* sendArea,
                   CK_ULONG sendLength, CK_BYTE* response, CK_ULONG* responseLength, uint32_t ms,
                   Try& t);
    bool HoldsInterface() const;
    // The answer pieces after the data-in wrapper, up to the status wrapper.
    CK_RV ReadAnswer(hmplat::IOUSBInterfaceInterface* usb, CK_BYTE* response,
                     CK_ULONG* responseLength, uint32_t ms, Try& t);
    // The token stalled bulk-in: clear it and take the status wrapper.
    CK_RV FinishStalledAnswer(hmplat::IOUSBInterfaceInterface* usb, CK_ULONG plain,
                              CK_ULONG* responseLength, uint32_t ms, Try& t);

    Owner& m_owner;
    std::string m_location;
    bool m_keyValid = false;
    uint8_t m_sessionKey[8] = {};
    uint8_t m_bulkInPipe = 0;
    uint8_t m_bulkOutPipe = 0;
    // Held only while a connection attempt runs.
    std::shared_ptr<hmplat::IOUSBDeviceInterface> m_device;
    // The connected token's interface; null when not connected.
    std::shared_ptr<hmplat::IOUSBInterfaceInterface> m_interface;
    // The process that holds m_interface open across exchanges, 0 when none. Only the token
    // lock's holder touches it (or the button poll while that holder waits for it), and no
    // other process claims the interface before it has the lock, so the claim meets no live
    // process's (only, for a moment, that of a holder that died); it is closed before the
    // lock goes.
    pid_t m_heldBy = 0;
    // A connection met a dead holder's claim: the next claim under the lock resets the
    // transport before its command goes out.
    bool m_resetDue = false;
    // Counts the claims this process took to keep across exchanges (HeldClaim).
    // Taken by the button poll's thread too.
    std::atomic<uint64_t> m_claimSerial{0};
    // Read without the token lock too (whether a view of the objects is current).
    std::atomic<uint64_t> m_otherClaims{0};
    // Written by the button poll's thread too.
    std::atomic<uint16_t> m_selectedFile{0};
    std::atomic<uint64_t> m_pinnedClaim{0};
    std::atomic<bool> m_pinLost{false};
    std::atomic<bool> m_pinCommitted{false};
    // Set by the token lock's holder for its call (SetCallStart).
    std::atomic<uint64_t> m_callStartMs{0};
    // The shared state's knowledge of a claim held outside it (the process's one record of the
    // location).
    OtherClaimWait& m_othersWait;
    std::atomic<bool> m_heldElsewhere{false};
    std::atomic<bool> m_failedForClaim{false};
    // Set while a token is being found; written by the token lock's holder.
    std::atomic<bool> m_waitForCall{true};
};
