// A token for test fakes: every operation the token interface leaves abstract answers
// CKR_FUNCTION_NOT_SUPPORTED (a status word 0xFFFF, a key index or count 0), so a fake
// overrides only what its test uses.
#pragma once

#include <string>

#include "runtime/pkcs11.h"
#include "token/CTokenBase.h"

// Every override is inline and keeps no state, so a fake can derive from TokenStub, replace the
// few calls its test drives, and still be constructed without a device; any other call fails at
// once with a plain return code.
class TokenStub : public CTokenBase {
public:
    // The first and third base arguments are fixed at nullptr and 0; only name and slot id vary,
    // so a test can build several stubs side by side, e.g. TokenStub("a", 1) and TokenStub("b",
    // 2).
    explicit TokenStub(const std::string& name = "stub", CK_SLOT_ID slotId = 1)
        : CTokenBase(nullptr, name, 0, slotId) {}

    // The buffer is never written, so a caller that ignores the return code reads back whatever it
    // put there itself.
    CK_RV GetSerialNumber(CK_BYTE*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV UnsupportedCommand() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GenerateRandom(CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV LowLevelPKIInit(LowLevelInitParams*, void*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SelectPKIApp(const CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // The uint16_t* status word is never written; a fake that tests retry or error-word handling
    // must override VerifyPIN and fill it.
    CK_RV VerifyPIN(bool, CK_USER_TYPE, const CK_BYTE*, CK_ULONG, uint16_t*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV ReloadUserPin(void*, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // As with VerifyPIN, neither PIN buffer is read and the trailing status word is left as the
    // caller set it.
    CK_RV ChangePIN(CK_USER_TYPE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG,
                    uint16_t*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The PinInfoRecord is left untouched, so any field a test checks after this call keeps its
    // initial value.
    CK_RV GetPinInfo(PinInfoRecord*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Returns 0 for every mechanism type, with no error channel: the caller gets only the zero
    // value, not a failure code.
    CK_BYTE GetMaxKeyIndex(CK_MECHANISM_TYPE) override { return 0; }
    // Like GetMaxKeyIndex, this has no CK_RV and answers 0 rather than an error.
    CK_BYTE ProbeKeyIndexCount() override { return 0; }
    // The RSA entries write no output bytes and leave every CK_ULONG* length pointer at the value
    // the caller passed in.
    CK_RV RSAGenerateKeyPair(CK_BYTE, CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                             CK_ULONG*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSAWritePubKey(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV ReservedKeyOp(CK_BYTE, void*, void*, void*, void*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSAWritePrvKey(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_ULONG, const CK_BYTE*,
                         const CK_BYTE*, const CK_BYTE*, const CK_BYTE*, const CK_BYTE*,
                         const CK_BYTE*, const CK_BYTE*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The final bool, like every other argument, is ignored; the answer is the same for any
    // mechanism and key index.
    CK_RV RSASign(const CK_MECHANISM*, CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                  CK_ULONG*, bool) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSAPrvRawCipher(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSAReadPubKey(CK_BYTE, CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*, CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The SM2 key, read, encrypt and decrypt entries fail the same way, so SM2 flows need
    // overrides for each step they reach.
    CK_RV SM2GenerateKeyPair(CK_BYTE, CK_BYTE, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2ReadPubKey(CK_BYTE, CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The stand-in's key slots hold whatever key an object names; the check itself is tested
    // against the virtual token.
    CK_RV ConfirmKey(KeyHalfKind, CK_BYTE, const CK_BYTE*, CK_ULONG) override { return CKR_OK; }
    CK_RV SM2Verify(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2Encrypt(CK_BYTE, const CK_BYTE*, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                     CK_ULONG*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2Decrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2WritePubKey(CK_BYTE, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2WritePrvKey(CK_BYTE, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Init, Update and Final all fail, so a digest sequence run on the stub stops at its first
    // call.
    CK_RV SM3Init() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SM3Update(const CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SM3Final(CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // The count pointer is not written, so a caller that sizes its list from *count keeps its own
    // value.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV GetModelName(char*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ParseAtrInfo(CK_BYTE*, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Connect and Disconnect both fail, so a fake whose test goes through a connect/disconnect
    // cycle must override both.
    CK_RV ConnectToken() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV TestGuoMiMechanism() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV DisconnectToken() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetAtr(CK_BYTE*, CK_ULONG*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // The SSF33 and SCB2 ECB and CBC entries, and their Core variants further down, all fail
    // identically whatever the direction flags and buffers.
    CK_RV SSF33EcbCrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE*, CK_ULONG,
                        CK_BYTE, CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SSF33CbcEncrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_BYTE*, CK_BYTE*,
                          CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SSF33CbcDecrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_BYTE*, CK_BYTE*,
                          CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SCB2EcbCrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE*, CK_ULONG,
                       CK_BYTE, CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SCB2CbcEncrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_BYTE*, CK_BYTE*,
                         CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SCB2CbcDecrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_BYTE*, CK_BYTE*,
                         CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // IgnoredOp and IgnoredOpEx below answer the same code as every other stubbed operation.
    CK_RV IgnoredOp(void*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // The file commands (read, write, size, select, file op, MF parameters) each fail before
    // touching any buffer.
    CK_RV cmdReadBinary(uint16_t, CK_BYTE*, CK_ULONG, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmdWriteBinary(uint16_t, CK_ULONG, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmdGetFileSize(uint16_t, CK_ULONG*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV cmdSelectFile(uint16_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV cmdFileOp(uint16_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV cmdSetMFParam(const CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV IgnoredOpEx() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV cmdWriteParam4D6B(const CK_BYTE*, const CK_BYTE*, CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Answers 0xFFFF for every index argument, the same value Transmit returns, since neither has
    // a CK_RV to carry an error.
    uint16_t GetStoreFileID(CK_ULONG) override { return 0xFFFF; }
    CK_RV SSF33CbcEncryptCore(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE*, CK_ULONG,
                              CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SSF33EcbCore(CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE*,
                       CK_ULONG, CK_BYTE, CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SCB2CbcEncryptCore(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE*, CK_ULONG,
                             CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SCB2EcbCore(CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE*,
                      CK_ULONG, CK_BYTE, CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Symmetric-key writes and cmdSymCipher fail without reading the key or data bytes.
    CK_RV WriteSymKey(CK_ULONG, CK_BYTE, const CK_BYTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmdSymCipher(CK_BYTE, CK_ULONG, const CK_BYTE*, CK_BYTE*, CK_ULONG, CK_BYTE) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The count byte is not written, so a test reading it sees its own initial value.
    CK_RV cmdGetPinErrCount(CK_BYTE, CK_BYTE*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Returns a bare uint16_t; no response bytes are written and the CK_ULONG* response length
    // stays as the caller set it.
    uint16_t Transmit(const ApduCommand&, CK_BYTE*, CK_ULONG*, const CK_BYTE*, CK_ULONG, CK_ULONG,
                      CK_ULONG) override {
        return 0xFFFF;
    }
};
