// The abstract token interface. Slots, the store, objects and sessions reach a token only
// through these virtual operations; the display token (CTokenc7kVAZO) implements them.
// The order of the virtual operations is the token's interface order; keep it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "token/HeldKeyHalves.h"
#include "token/PromptPinSteps.h"

class CSlot;
class CProcessMutex;
class ApduCommand;
struct TokenExtInfo;
// 96-byte packed parameter block of low-level initialisation (defined with the store).
struct LowLevelInitParams;
// 12-byte packed PIN information record (defined with the token information commands).
struct PinInfoRecord;

namespace hmplat {
class IOUSBInterfaceInterface;
}

class CTokenBase {
public:
    // The flag is accepted for the slot's sake and not kept. The owner gives its slot id here:
    // the token never asks its slot for anything.
    CTokenBase(CSlot* owner, const std::string& name, CK_BYTE flag, CK_SLOT_ID slotId = 1);
    CTokenBase(const CTokenBase&) = delete;
    CTokenBase& operator=(const CTokenBase&) = delete;

    virtual ~CTokenBase();

    // Number of on-token key indexes for a key-pair mechanism, as the token's store records
    // it (the slot sets this once its store is attached); 0 = not known.
    using KeyIndexSource = std::function<CK_BYTE(CK_MECHANISM_TYPE)>;
    void SetKeyIndexSource(KeyIndexSource source) { m_keyIndexSource = std::move(source); }

    virtual CK_RV PostInitToken();
    // serial: 8 bytes out.
    virtual CK_RV GetSerialNumber(CK_BYTE* serial) = 0;
    virtual CK_RV DestroyTokenMutex();
    virtual CK_RV Lock();
    virtual CK_RV Unlock();
    // The hold the slot lock keeps on the token for its holder, begun by the calling thread:
    // it is taken with that thread's first Lock of the token (one count more, kept after that
    // Lock's own Unlock) and kept until EndHold. Every exchange locks the token, so the holder's
    // commands still go out as one run to every other process, and a call that never reaches
    // the token takes no token lock at all.
    void BeginHold();
    // Ends the caller's hold, giving the token lock back if the hold took it.
    void EndHold();
    virtual CK_RV UnsupportedCommand() = 0;
    virtual CK_RV GenerateRandom(CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV LowLevelPKIInit(LowLevelInitParams* params, void* reserved) = 0;
    virtual CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLength) = 0;
    // sw: the token's status word (retry information) out, may be null.
    virtual CK_RV VerifyPIN(bool bInternalHash, CK_USER_TYPE userType, const CK_BYTE* pin,
                            CK_ULONG pinLength, uint16_t* sw) = 0;
    virtual CK_RV ReloadUserPin(void* pinArea, const CK_BYTE* pin, CK_ULONG pinLength) = 0;
    virtual CK_RV ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLength,
                            const CK_BYTE* newPin, CK_ULONG newLength, uint16_t* sw) = 0;
    // param: 16 bytes out.
    virtual CK_RV GetTokenParam(CK_BYTE* param);
    virtual CK_RV GetPinInfo(PinInfoRecord* info) = 0;
    // mechanism: 0 for RSA, CKM_SM2_KEY_PAIR_GEN for SM2.
    virtual CK_BYTE GetMaxKeyIndex(CK_MECHANISM_TYPE mechanism) = 0;
    virtual CK_BYTE ProbeKeyIndexCount() = 0;
    // exponent and exponentLength are not used by the display token; out/outLength follow
    // the output-buffer rule (null length: nothing; null buffer: length only).
    virtual CK_RV RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE privateKeyIndex,
                                     CK_ULONG modulusBits, const CK_BYTE* exponent,
                                     CK_ULONG exponentLength, CK_BYTE* out,
                                     CK_ULONG* outLength) = 0;
    virtual CK_RV RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLength,
                                 const CK_BYTE* exponent, CK_ULONG exponentLength) = 0;
    virtual CK_RV ReservedKeyOp(CK_BYTE keyIndex, void* a1, void* a2, void* a3, void* a4) = 0;
    virtual CK_RV RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* publicExponent,
                                 CK_ULONG publicExponentLength, CK_ULONG modulusBits,
                                 const CK_BYTE* modulus, const CK_BYTE* privateExponent,
                                 const CK_BYTE* prime1, const CK_BYTE* prime2,
                                 const CK_BYTE* exponent1, const CK_BYTE* exponent2,
                                 const CK_BYTE* coefficient) = 0;
    // bHashOnHost: the data is the whole message (hashed here, or shown as a transaction).
    virtual CK_RV RSASign(const CK_MECHANISM* mechanism, CK_BYTE keyIndex, CK_ULONG signatureLength,
                          const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                          CK_ULONG* signatureLengthInOut, bool bHashOnHost) = 0;
    virtual CK_RV RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLength,
                                  CK_BYTE* out, CK_ULONG* outLength) = 0;
    virtual CK_RV RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE* modulus, CK_ULONG* modulusLength,
                                CK_BYTE* exponent, CK_ULONG* exponentLength, CK_BYTE reserved) = 0;
    virtual CK_RV SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE privateKeyIndex, CK_ULONG reserved,
                                     CK_BYTE* out, CK_ULONG* outLength) = 0;
    virtual CK_RV SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE* point, CK_ULONG* pointLength,
                                CK_BYTE* second, CK_ULONG* secondLength) = 0;
    virtual CK_RV SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLength,
                            const CK_BYTE* signature, CK_ULONG signatureLength) = 0;
    virtual CK_RV SM2Encrypt(CK_BYTE keyIndex, const CK_BYTE* publicPoint, const CK_BYTE* in,
                             CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) = 0;
    virtual CK_RV SM2Decrypt(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out,
                             CK_ULONG* outLength) = 0;
    virtual CK_RV SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLength) = 0;
    virtual CK_RV SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLength) = 0;
    virtual CK_RV SM3Init() = 0;
    virtual CK_RV SM3Update(const CK_BYTE* data, CK_ULONG length) = 0;
    virtual CK_RV SM3Final(CK_BYTE* digest, CK_ULONG room) = 0;
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) = 0;
    // out: at least 13 bytes; no terminator is written.
    virtual CK_RV GetModelName(char* out) = 0;
    virtual CK_RV ParseAtrInfo(CK_BYTE* out, const CK_BYTE* atr, CK_ULONG atrLength) = 0;
    virtual CK_RV ConnectToken() = 0;
    virtual CK_RV TestGuoMiMechanism() = 0;
    virtual CK_RV DisconnectToken() = 0;
    // atr: 32 bytes; atrLength in/out.
    virtual CK_RV GetAtr(CK_BYTE* atr, CK_ULONG* atrLength) = 0;
    virtual CK_FLAGS GetTokenFlags();
    virtual CK_RV SSF33EcbCrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE encrypt,
                                CK_BYTE spare) = 0;
    // iv: 16 bytes in and out; in is restored after use.
    virtual CK_RV SSF33CbcEncrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                  CK_BYTE* iv, CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV SSF33CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                  CK_BYTE* iv, CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV SCB2EcbCrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                               const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE encrypt,
                               CK_BYTE spare) = 0;
    virtual CK_RV SCB2CbcEncrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                                 CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV SCB2CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                                 CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV IgnoredOp(void* arg) = 0;
    virtual CK_RV cmdReadBinary(uint16_t fileId, CK_BYTE* buffer, CK_ULONG offset,
                                CK_ULONG size) = 0;
    virtual CK_RV cmdWriteBinary(uint16_t fileId, CK_ULONG offset, const CK_BYTE* buffer,
                                 CK_ULONG size) = 0;
    virtual CK_RV cmdGetFileSize(uint16_t fileId, CK_ULONG* size) = 0;
    virtual CK_RV cmdSelectFile(uint16_t fileId) = 0;
    virtual CK_RV cmdFileOp(uint16_t fileId) = 0;
    virtual CK_RV cmdSetMFParam(const CK_BYTE* data, CK_ULONG length) = 0;
    virtual CK_RV IgnoredOpEx() = 0;
    // tag: 2 bytes.
    virtual CK_RV cmdWriteParam4D6B(const CK_BYTE* tag, const CK_BYTE* data, CK_BYTE length) = 0;
    // Store area number (0 information, 1 public, 2 private) to token file id; 0xFFFF otherwise.
    virtual uint16_t GetStoreFileID(CK_ULONG area) = 0;
    virtual CK_RV CheckAccess(CK_ULONG flags);
    // Raw APDU pass-through; mode 0-2 (secure messaging), key of 8 or 16 bytes for modes 1-2.
    virtual CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                               CK_ULONG* responseLength, CK_ULONG mode, const CK_BYTE* key,
                               CK_BYTE keyLength);
    virtual CK_RV GetTokenExtInfo(TokenExtInfo* info);
    virtual CK_RV WriteTokenParam(const CK_BYTE* data, CK_ULONG length);
    // userType: 1 user PIN, else SO PIN; tries: remaining tries out.
    virtual CK_RV cmdTokenControl(CK_ULONG userType, CK_ULONG* tries);
    // state: 3 bytes out, may be null.
    virtual CK_RV GetButtonState(CK_BYTE* state);
    virtual CK_RV SSF33CbcEncryptCore(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                      const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                                      CK_BYTE encrypt) = 0;
    virtual CK_RV SSF33EcbCore(CK_BYTE keyId, CK_ULONG algorithm, const CK_BYTE* key,
                               CK_ULONG keyLength, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                               CK_BYTE encrypt, CK_BYTE spare) = 0;
    virtual CK_RV SCB2CbcEncryptCore(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                                     const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                                     CK_BYTE encrypt) = 0;
    virtual CK_RV SCB2EcbCore(CK_BYTE keyId, CK_ULONG algorithm, const CK_BYTE* key,
                              CK_ULONG keyLength, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                              CK_BYTE encrypt, CK_BYTE spare) = 0;
    virtual CK_RV WriteSymKey(CK_ULONG unused, CK_BYTE keyId, const CK_BYTE* key,
                              CK_ULONG keyLength) = 0;
    // keyAndData: the key followed by the data, totalLength bytes; out may be null.
    virtual CK_RV cmdSymCipher(CK_BYTE keyId, CK_ULONG algorithm, const CK_BYTE* keyAndData,
                               CK_BYTE* out, CK_ULONG totalLength, CK_BYTE encrypt) = 0;
    // pinKind 0 or 1; out: 1 byte.
    virtual CK_RV cmdGetPinErrCount(CK_BYTE pinKind, CK_BYTE* out) = 0;
    // Returns the status word, or 0xFFFF / 0xFFFE / 0xFFFD (see StatusWords.h).
    virtual uint16_t Transmit(const ApduCommand& command, CK_BYTE* response,
                              CK_ULONG* responseLength, const CK_BYTE* key, CK_ULONG keyLength,
                              CK_ULONG mode, CK_ULONG timeout) = 0;
    virtual void OnLock(hmplat::IOUSBInterfaceInterface* usbInterface);
    virtual void OnUnlock(hmplat::IOUSBInterfaceInterface* usbInterface);
    // Asked while MayBeReplaced: true when the token is no longer the one this object connected
    // to (unplugged and plugged back, or another one in its place), which the token itself
    // tells. Clears the doubt either way.
    virtual bool WasReplaced();

    // An answer made the token doubt that it still talks to the token it connected to; reading
    // it makes no system call.
    bool MayBeReplaced() const { return m_mayBeReplaced.load(std::memory_order_acquire); }

    // The public half the token reports for a key index (RSA modulus, SM2 point);
    // CKR_KEY_HANDLE_INVALID where the token answers that the index holds no such key.
    virtual CK_RV ReadKeyHalf(KeyHalfKind kind, CK_BYTE keyIndex, std::vector<CK_BYTE>* half);
    // Serial of the claim of the interface this process holds now; 0 when it holds none.
    virtual uint64_t HeldClaim() const { return 0; }
    // How long a claim of the interface held outside this shared state is waited for: a call
    // that needs the token waits as long as the token's longest command may keep it (the
    // default); while a token is being found (C_Initialize, a token arriving) only a holder
    // that died is waited for, so that finding a token never waits for another program.
    virtual void SetWaitForCall(bool /*forCall*/) {}
    // The last claim of the interface found it held outside this shared state past the wait.
    virtual bool ClaimHeldElsewhere() const { return false; }
    // The start of the call the slot lock's holder makes (OtherClaimWait::NowMs; 0: none): a
    // claim of the interface held outside this shared state is waited for until a call's bound
    // after it, the time the call waited behind other processes included.
    virtual void SetCallStart(uint64_t /*startMs*/) {}
    // This process waits for the token behind another process of its shared state since
    // startMs (for the slot's lock): a wait for a claim held outside the state names it. The
    // entry to give back to StopWaitingBehind; -1: none.
    virtual int WaitingBehind(uint64_t /*startMs*/) { return -1; }
    // A process of this shared state was refused the claim of the interface just now: the
    // state waits for a claim held outside it. Reads what the state shares, no lock needed.
    virtual bool OthersClaimWaitOn() const { return false; }
    // For a call of the slot lock's holder that joins the state's wait for a claim held outside
    // it: the token lock (the hold's) and the claim of the interface taken now, the claim waited
    // for until the call's bound. CKR_DEVICE_ERROR when it was not had then, nothing sent.
    virtual CK_RV ClaimForCall() { return CKR_OK; }
    virtual void StopWaitingBehind(int /*entry*/) {}
    // How often this process, holding the token lock, found the interface claimed: by a
    // process outside its shared state, or by a holder that had just died.
    virtual uint64_t OtherClaimsSeen() const { return 0; }
    // The file this process last left selected on the token, 0 when not known: a hint for a
    // read only (another process may have selected another file since); never for a write.
    virtual uint16_t SelectedFileHint() const { return 0; }
    // Pins the claim of that serial (0: none; kFirstClaim: the one held now, or else the first
    // one taken from now on, leaving a pin in force as it is) for the commands of one key use or
    // one store operation: an exchange that would need another claim fails before anything goes
    // out. See TokenChannel::PinClaim. Returns the previous pin.
    static constexpr uint64_t kFirstClaim = ~uint64_t{0};
    virtual uint64_t PinClaim(uint64_t /*claim*/) { return 0; }
    // An exchange failed since the last PinClaim because the pinned claim was gone: nothing of
    // that exchange went out.
    virtual bool PinnedClaimLost() const { return false; }
    // Since the last PinClaim a command went out under the pin that is never sent again once
    // out (it may have changed the token or used a key): the checked use cannot run again.
    virtual bool PinnedUseCommitted() const { return false; }

    // Before a command that names a key index: CKR_OK when the index holds the key of that
    // public half, CKR_KEY_HANDLE_INVALID when it holds another or none. Another process may
    // have changed the key under any word of shared memory, so the token is asked, once per
    // claim of its interface; the caller holds the token lock from here to the command, which
    // keeps the claim, so nothing comes between the two.
    virtual CK_RV ConfirmKey(KeyHalfKind kind, CK_BYTE keyIndex, const CK_BYTE* half,
                             CK_ULONG length);

    bool IsHWMechanism(CK_MECHANISM_TYPE type) const;

    const std::string& GetName() const { return m_name; }
    CSlot* GetSlot() const { return m_pSlot; }
    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    bool IsConnected() const { return ConnectedInterface() != nullptr; }

    // The prompt app's PIN steps, installed by the layers above when a slot makes this token.
    void SetPromptPinVerifier(PromptPinSteps::Verifier verifier) {
        m_promptPinSteps.verifier = std::move(verifier);
    }
    void SetPromptPinChanger(PromptPinSteps::Changer changer) {
        m_promptPinSteps.changer = changer;
    }
    const PromptPinSteps& GetPromptPinSteps() const { return m_promptPinSteps; }

protected:
    KeyIndexSource m_keyIndexSource;
    CSlot* m_pSlot;
    CK_SLOT_ID m_slotId;
    CK_TOKEN_INFO m_tokenInfo;
    CK_BYTE m_tokenParam[16];
    std::string m_name;
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> m_mechanisms;
    CK_BYTE m_keyIndexCount = 0;
    std::unique_ptr<CProcessMutex> m_tokenMutex;
    PromptPinSteps m_promptPinSteps;
    // Read under the token lock only.
    HeldKeyHalves m_heldHalves;
    // A command that may put another key in a slot (generation, key write, format, a caller's
    // own command) leaves no half read before it standing for the rest of the claim.
    void ForgetKeyHalves() { m_heldHalves = HeldKeyHalves(); }

    // The thread whose hold awaits its first Lock (0: none), and whether a hold took its count
    // (only its thread reads and writes that).
    std::atomic<pthread_t> m_holdFor{0};
    pid_t m_holdPid = 0;
    bool m_holdTaken = false;
    std::atomic<bool> m_mayBeReplaced{false};
    bool HoldDueHere() const;

    // The connected token's interface; null when not connected.
    virtual hmplat::IOUSBInterfaceInterface* ConnectedInterface() const { return nullptr; }
};
