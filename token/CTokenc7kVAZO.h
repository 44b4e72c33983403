// The driver of the display-and-button token: USB connection, bulk-only transport, secure
// messaging, and the token's command set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "token/ApduCommand.h"
#include "token/CTokenBase.h"
#include "token/PinBlockCipher.h"
#include "token/TokenChannel.h"
#include "token/TokenPrompt.h"
#include "token/TransactionText.h"

class CPromptUI;  // token commands: dialog bridge

class CTokenc7kVAZO : public CTokenBase, private TokenChannel::Owner {
public:
    // The answer capacity that the raw exchange announces to the token.
    static constexpr CK_ULONG kSendAreaSize = TokenChannel::kSendAreaSize;
    static constexpr CK_ULONG kRecvAreaSize = TokenChannel::kRecvAreaSize;
    static constexpr CK_ULONG kAnswerCapacity = 4166;
    static constexpr CK_ULONG kCommandTimeout = 100000;

    CTokenc7kVAZO(CSlot* owner, const std::string& name, CK_BYTE flag, CK_SLOT_ID slotId = 1);
    ~CTokenc7kVAZO() override;

    // ---- connection, transport and secure messaging
    CK_RV ConnectToken() override;
    CK_RV DisconnectToken() override;
    CK_RV ReConnectToken();
    CK_RV RepluginToken();
    CK_ULONG GetLangID();

    // Every command goes to the wire through Transmit.
    uint16_t Transmit(const ApduCommand& command, CK_BYTE* response, CK_ULONG* responseLength,
                      const CK_BYTE* key, CK_ULONG keyLength, CK_ULONG mode,
                      CK_ULONG timeout) final;
    // The one send path: lockToken false is the button poll's, which runs while the command
    // that waits for the button may hold the token.
    virtual uint16_t Transmit(const ApduCommand& command, CK_BYTE* response,
                              CK_ULONG* responseLength, const CK_BYTE* key, CK_ULONG keyLength,
                              CK_ULONG mode, CK_ULONG timeout, bool lockToken);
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
    // A fresh key exchange compared with the connection's key: the token hands out one key per
    // power cycle, so another key (or none) means the token was unplugged since it connected.
    bool WasReplaced() override;
    // The wire, for what asks about the connection itself (is there a session key).
    TokenChannel& Channel() { return m_channel; }

    CK_RV Lock() override { return CTokenBase::Lock(); }
    CK_RV Unlock() override { return CTokenBase::Unlock(); }
    // The interface stays claimed while this process holds the token lock: it is let go
    // with the last hold, before the lock itself.
    void OnUnlock(hmplat::IOUSBInterfaceInterface* usbInterface) override;
    CK_RV DestroyTokenMutex() override;
    CK_RV ReadKeyHalf(KeyHalfKind kind, CK_BYTE keyIndex, std::vector<CK_BYTE>* half) override;
    uint64_t HeldClaim() const override { return m_channel.HeldClaim(); }
    uint64_t OtherClaimsSeen() const override { return m_channel.OtherClaimsSeen(); }
    uint16_t SelectedFileHint() const override { return m_channel.SelectedFile(); }
    uint64_t PinClaim(uint64_t claim) override { return m_channel.PinClaim(claim); }
    bool PinnedClaimLost() const override { return m_channel.PinnedClaimLost(); }
    bool PinnedUseCommitted() const override { return m_channel.PinnedUseCommitted(); }
    void SetCallStart(uint64_t startMs) override { m_channel.SetCallStart(startMs); }
    int WaitingBehind(uint64_t startMs) override { return m_channel.WaitingBehind(startMs); }
    void StopWaitingBehind(int entry) override { m_channel.StopWaitingBehind(entry); }
    void SetWaitForCall(bool forCall) override { m_channel.SetWaitForCall(forCall); }
    bool ClaimHeldElsewhere() const override { return m_channel.ClaimHeldElsewhere(); }
    bool OthersClaimWaitOn() const override { return m_channel.OthersClaimWaitOn(); }
    CK_RV ClaimForCall() override;

protected:
    CK_ULONG m_langId = 0;  // GetLangID() reads it from the configuration record
    hmplat::IOUSBInterfaceInterface* ConnectedInterface() const override {
        return m_channel.Interface();
    }

private:
    // The key exchange (C01): the session key, or *plain for a token without encryption.
    CK_RV AgreeKey(uint8_t key[8], bool* plain);
    bool OpenTokenMutex() override;
    bool HoldsLock() override;

    TokenChannel m_channel;
    PinBlockCipher m_pinCipher;

public:
    // ---- token commands (PIN, keys, files, information, transactions, prompts)
    // Declarations of the command operations go here; their bodies live in
    // token/CTokenc7kVAZO_*.cpp.

    // Probes and application selection.
    CK_RV UnsupportedCommand() override;
    CK_RV GenerateRandom(CK_BYTE* out, CK_ULONG length) override;
    CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLength) override;
    CK_RV TestGuoMiMechanism() override;
    CK_RV GetAtr(CK_BYTE* atr, CK_ULONG* atrLength) override;
    CK_RV IgnoredOp(void* arg) override;
    CK_RV cmdTokenControl(CK_ULONG userType, CK_ULONG* tries) override;
    virtual uint16_t After_claim_interface();

    // Files.
    CK_RV cmdReadBinary(uint16_t fileId, CK_BYTE* buffer, CK_ULONG offset, CK_ULONG size) override;
    CK_RV cmdWriteBinary(uint16_t fileId, CK_ULONG offset, const CK_BYTE* buffer,
                         CK_ULONG size) override;
    CK_RV cmdGetFileSize(uint16_t fileId, CK_ULONG* size) override;
    CK_RV cmdSelectFile(uint16_t fileId) override;
    CK_RV cmdFileOp(uint16_t fileId) override;

    // Information and mechanisms.
    CK_RV GetSerialNumber(CK_BYTE* serial) override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    CK_RV GetModelName(char* out) override;
    CK_RV cmdGetPinErrCount(CK_BYTE pinKind, CK_BYTE* out) override;
    CK_RV GetPinInfo(PinInfoRecord* info) override;

    // PINs.
    CK_RV VerifyPIN(bool bInternalHash, CK_USER_TYPE userType, const CK_BYTE* pin,
                    CK_ULONG pinLength, uint16_t* sw) override;
    CK_RV ReloadUserPin(void* pinArea, const CK_BYTE* pin, CK_ULONG pinLength) override;
    CK_RV ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLength,
                    const CK_BYTE* newPin, CK_ULONG newLength, uint16_t* sw) override;
    // The auth key and the PIN block cipher are m_pinCipher's; these three forward to it.
    CK_RV cmdReadAuthKey();
    // Decodes the cached auth key into modulus and exponent (most significant byte first).
    bool MakeAuthKey(std::vector<unsigned char>& modulus, std::vector<unsigned char>& exponent);
    // Masks data with a fresh challenge and enciphers the PIN block under the auth key.
    CK_RV DalmerPwd(const SecureBytes& data, std::vector<unsigned char>& cipher,
                    CK_ULONG* cipherLength);
    CK_RV cmdVerifyUserPIN(bool bInternalHash, const CK_BYTE* pin, CK_ULONG pinLength,
                           uint16_t* sw);
    CK_RV cmdVerifySOPin(bool bInternalHash, const CK_BYTE* pin, CK_ULONG pinLength);
    CK_RV cmdChangeUserPIN(const CK_BYTE* oldPin, CK_ULONG oldLength, const CK_BYTE* newPin,
                           CK_ULONG newLength, uint16_t* sw);
    CK_RV cmdChangeSOPIN(const CK_BYTE* oldPin, CK_ULONG oldLength, const CK_BYTE* newPin,
                         CK_ULONG newLength);

    // Format and low-level initialisation.
    virtual CK_RV FormatToken(LowLevelInitParams* params, CK_ULONG flag);
    CK_RV LowLevelPKIInit(LowLevelInitParams* params, void* reserved) override;

    // On-token RSA keys and signing.
    CK_BYTE GetMaxKeyIndex(CK_MECHANISM_TYPE mechanism) override;
    CK_BYTE ProbeKeyIndexCount() override;
    CK_RV RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE privateKeyIndex, CK_ULONG modulusBits,
                             const CK_BYTE* exponent, CK_ULONG exponentLength, CK_BYTE* out,
                             CK_ULONG* outLength) override;
    CK_RV RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLength,
                         const CK_BYTE* exponent, CK_ULONG exponentLength) override;
    CK_RV RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* publicExponent,
                         CK_ULONG publicExponentLength, CK_ULONG modulusBits,
                         const CK_BYTE* modulus, const CK_BYTE* privateExponent,
                         const CK_BYTE* prime1, const CK_BYTE* prime2, const CK_BYTE* exponent1,
                         const CK_BYTE* exponent2, const CK_BYTE* coefficient) override;
    CK_RV RSASign(const CK_MECHANISM* mechanism, CK_BYTE keyIndex, CK_ULONG signatureLength,
                  const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                  CK_ULONG* signatureLengthInOut, bool bHashOnHost) override;
    CK_RV RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out,
                          CK_ULONG* outLength) override;
    CK_RV RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE* modulus, CK_ULONG* modulusLength,
                        CK_BYTE* exponent, CK_ULONG* exponentLength, CK_BYTE reserved) override;
    CK_RV cmdWriteKeyUpdate(CK_BYTE keyId, CK_BYTE usage, const CK_BYTE* data, CK_ULONG length);

    // RSA key import.
    CK_RV im_RSAWritePubKey_Aux(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLength,
                                const CK_BYTE* exponent, CK_ULONG exponentLength);
    CK_RV im_RSAWritePrvKey_Aux(CK_BYTE keyIndex, CK_ULONG modulusBits, const void* unused1,
                                const void* unused2, const CK_BYTE* p, const CK_BYTE* q,
                                const CK_BYTE* dp, const CK_BYTE* dq, const CK_BYTE* qinv);
    CK_RV im_RSAWritePrvKey_Item(CK_BYTE keyIndex, CK_BYTE item, const CK_BYTE* component,
                                 CK_ULONG length);
    CK_RV im_RSAPrvRawCipher_Aux(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLength,
                                 CK_BYTE* out, CK_ULONG* outLength);

    // On-token SM2 keys and SM3.
    CK_RV SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE privateKeyIndex, CK_ULONG reserved,
                             CK_BYTE* out, CK_ULONG* outLength) override;
    CK_RV SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE* point, CK_ULONG* pointLength, CK_BYTE* second,
                        CK_ULONG* secondLength) override;
    CK_RV SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLength,
                    const CK_BYTE* signature, CK_ULONG signatureLength) override;
    CK_RV SM2Encrypt(CK_BYTE keyIndex, const CK_BYTE* publicPoint, const CK_BYTE* in,
                     CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) override;
    CK_RV SM2Decrypt(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out,
                     CK_ULONG* outLength) override;
    CK_RV SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLength) override;
    CK_RV SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLength) override;
    CK_RV SM3Init() override;
    CK_RV SM3Update(const CK_BYTE* data, CK_ULONG length) override;
    CK_RV SM3Final(CK_BYTE* digest, CK_ULONG room) override;

    // Symmetric ciphers on the token.
    CK_RV SSF33EcbCrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, const CK_BYTE* in,
                        CK_BYTE* out, CK_ULONG length, CK_BYTE encrypt, CK_BYTE spare) override;
    CK_RV SSF33CbcEncrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                          CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV SSF33CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                          CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV SCB2EcbCrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, const CK_BYTE* in,
                       CK_BYTE* out, CK_ULONG length, CK_BYTE encrypt, CK_BYTE spare) override;
    CK_RV SCB2CbcEncrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                         CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV SCB2CbcDecrypt(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength, CK_BYTE* iv,
                         CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV SSF33CbcEncryptCore(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                              const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                              CK_BYTE encrypt) override;
    CK_RV SSF33EcbCore(CK_BYTE keyId, CK_ULONG algorithm, const CK_BYTE* key, CK_ULONG keyLength,
                       const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE encrypt,
                       CK_BYTE spare) override;
    CK_RV SCB2CbcEncryptCore(CK_BYTE keyId, const CK_BYTE* key, CK_ULONG keyLength,
                             const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                             CK_BYTE encrypt) override;
    CK_RV SCB2EcbCore(CK_BYTE keyId, CK_ULONG algorithm, const CK_BYTE* key, CK_ULONG keyLength,
                      const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE encrypt,
                      CK_BYTE spare) override;
    CK_RV WriteSymKey(CK_ULONG unused, CK_BYTE keyId, const CK_BYTE* key,
                      CK_ULONG keyLength) override;
    CK_RV cmdSymCipher(CK_BYTE keyId, CK_ULONG algorithm, const CK_BYTE* keyAndData, CK_BYTE* out,
                       CK_ULONG totalLength, CK_BYTE encrypt) override;
    virtual CK_RV cmd_SSF33_Encrypt(CK_BYTE keyId, const CK_BYTE* in, CK_BYTE* out,
                                    CK_ULONG length);
    virtual CK_RV cmdTestSSF33();
    virtual CK_RV cmdTestSCB2();

    // Raw pass-through and parameters.
    CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                       CK_ULONG* responseLength, CK_ULONG mode, const CK_BYTE* key,
                       CK_BYTE keyLength) override;
    CK_RV cmdSetMFParam(const CK_BYTE* data, CK_ULONG length) override;
    CK_RV cmdWriteParam4D6B(const CK_BYTE* tag, const CK_BYTE* data, CK_BYTE length) override;
    CK_RV ReservedKeyOp(CK_BYTE keyIndex, void* a1, void* a2, void* a3, void* a4) override;
    CK_RV IgnoredOpEx() override;
    CK_RV ParseAtrInfo(CK_BYTE* out, const CK_BYTE* atr, CK_ULONG atrLength) override;

    // Transaction text shown on the token's screen.
    int ParseTransactionXml(int mode, const CK_BYTE* data, CK_ULONG length) {
        return m_transactionText.Parse(mode, data, length);
    }
    int BuildTransactionText(const CK_BYTE* data, CK_ULONG length) {
        return m_transactionText.Build(data, length);
    }
    const std::string& GetDisplayText() const { return m_transactionText.Text(); }

    // The token's press-confirm prompt state (made on first use). Its dialogs are keyed to
    // the owning slot's id, given at construction.
    CPromptUI& GetPromptUI() { return m_prompt.UI(); }

private:
    TransactionText m_transactionText;
    TokenPrompt m_prompt;

public:
    // ---- end of token commands
};
