// The display token's card applet: files, PINs, on-card RSA and SM2 keys, SM3, the
// transaction display with its buttons, format, symmetric ciphers and parameters.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "vtoken/CardApplet.h"
#include "vtoken/card/CardApdu.h"
#include "vtoken/card/CardState.h"

namespace vtoken {

class CDisplayTokenApplet : public CardApplet {
public:
    CDisplayTokenApplet();
    ~CDisplayTokenApplet() override;

    Bytes Process(const Bytes& apdu) override;
    Bytes SaveState() const override;
    bool LoadState(const Bytes& blob) override;
    void ResetToFactory() override;
    bool Control(const std::vector<std::string>& args, std::string& reply) override;

    enum class ButtonMode { AutoOk, AutoCancel, Manual };
    enum class Press { None, Ok, Cancel, Fail, PinWrong };

private:
    using Handler = Bytes (CDisplayTokenApplet::*)(const CardApdu&);
    struct Route {
        uint8_t ins;
        int p1;  // -1: any
        int p2;  // -1: any
        Handler handler;
    };
    static const Route kRoutes[];

    // Test and operator commands ("buttons manual", "press ok 3", ...): args[0] is the name.
    using ControlHandler = bool (CDisplayTokenApplet::*)(const std::vector<std::string>& args,
                                                         std::string& reply);
    struct ControlRoute {
        const char* name;
        ControlHandler handler;
    };
    static const ControlRoute kControls[];
    bool ctlButtons(const std::vector<std::string>& args, std::string& reply);
    bool ctlPress(const std::vector<std::string>& args, std::string& reply);
    bool ctlConfirm(const std::vector<std::string>& args, std::string& reply);
    bool ctlConfirmChange(const std::vector<std::string>& args, std::string& reply);
    bool ctlSymmetric(const std::vector<std::string>& args, std::string& reply);
    bool ctlDecipherSplit(const std::vector<std::string>& args, std::string& reply);
    bool ctlDisplay(const std::vector<std::string>& args, std::string& reply);
    bool ctlPending(const std::vector<std::string>& args, std::string& reply);
    bool ctlMfParam(const std::vector<std::string>& args, std::string& reply);
    bool ctlSerial(const std::vector<std::string>& args, std::string& reply);
    bool ctlPowerCycle(const std::vector<std::string>& args, std::string& reply);
    bool ctlFile(const std::vector<std::string>& args, std::string& reply);
    bool ctlKeyUses(const std::vector<std::string>& args, std::string& reply);
    bool ctlPoke(const std::vector<std::string>& args, std::string& reply);

    // What the last MSE set up.
    enum class SeOp {
        None,
        RsaPrivateTarget,  // generation or CRT import into kid
        Sm2Generate,
        RsaPublicImport,  // modulus staged, exponent next
        Sign,
        RsaDecipher,
        Sm2Verify,
        Sm2Encrypt,
        Sm2Decrypt,
    };
    struct SecurityEnv {
        SeOp op = SeOp::None;
        uint8_t alg = 0;
        uint8_t kid = 0;
    };
    enum class Pending { None, Sign, Decipher, Format, Change };

    // Files and selection.
    Bytes cmdSelectApp(const CardApdu& a);
    Bytes cmdSelectFile(const CardApdu& a);
    Bytes cmdReadBinary(const CardApdu& a);
    Bytes cmdWriteBinary(const CardApdu& a);
    // Identity and information.
    Bytes cmdGetChallenge(const CardApdu& a);
    Bytes cmdIdentity(const CardApdu& a);    // 80 FC 02/03/04
    Bytes cmdSerialInfo(const CardApdu& a);  // 80 EA
    Bytes cmdClaimProbe(const CardApdu& a);
    // PINs and format.
    Bytes cmdReadKeyInfo(const CardApdu& a);  // 80 E6: auth key, probe, public keys
    Bytes cmdVerify(const CardApdu& a);
    Bytes cmdChange(const CardApdu& a);
    Bytes cmdFormat(const CardApdu& a);
    Bytes cmdButtonState(const CardApdu& a);
    // Keys.
    Bytes cmdManageSe(const CardApdu& a);
    Bytes cmdGenerateOrImport(const CardApdu& a);
    Bytes cmdPso(const CardApdu& a);
    Bytes cmdSm3Update(const CardApdu& a);
    Bytes cmdFetchSignature(const CardApdu& a);
    Bytes cmdFetchResult(const CardApdu& a);
    Bytes cmdGetResponse(const CardApdu& a);
    Bytes cmdWriteKey(const CardApdu& a);
    // Symmetric ciphers and parameters.
    Bytes cmdSymTest(const CardApdu& a);
    Bytes cmdSymCipher(const CardApdu& a);
    Bytes cmdSetMFParam(const CardApdu& a);
    Bytes cmdWriteParam(const CardApdu& a);

    // PSO parts.
    Bytes PsoHash(const CardApdu& a);
    Bytes PsoSign(const CardApdu& a);
    Bytes PsoDecipher(const CardApdu& a);
    Bytes PsoVerify(const CardApdu& a);
    Bytes PsoEncipher(const CardApdu& a);
    Bytes Sm3Final();

    // Decrypts an RSA PIN block under the auth key and removes the challenge mask.
    bool OpenPinBlock(const Bytes& block, Bytes& data);
    // Checks a PIN against the user PIN and moves the retry counter; 9000 or the failing SW.
    uint16_t CheckUserPin(const Bytes& pin);
    uint16_t DoFormat(const Bytes& newPin);
    static bool SplitChangeBlock(const Bytes& data, Bytes& oldPin, Bytes& newPin);
    uint16_t DoChange(const Bytes& changeBlock);
    bool UserVerified() const { return m_userVerified; }
    KeySlot* SlotForKid(uint8_t kid);
    Bytes* CurrentFile();
    void ClearVolatile();
    void ClearHashInput();
    Press TakePress();
    bool ConfirmEverything() const { return m_confirmAll; }

    CardState m_state;
    RsaKeyMaterial m_authKey;

    // Volatile (lost at a power cycle).
    bool m_pkiSelected = false;
    uint16_t m_currentFile = 0;
    Bytes m_challenge = Bytes(8, 0);
    bool m_userVerified = false;
    SecurityEnv m_se;
    Bytes m_stagedModulus;  // 256 bytes, least significant first
    Bytes m_hashDigest;     // digest of PSO HASH or the closed chain
    Bytes m_chain;          // chained PSO HASH data
    bool m_chainOpen = false;
    bool m_transaction = false;
    bool m_sm3Active = false;
    Bytes m_sm3Data;
    Pending m_pending = Pending::None;
    Bytes m_pendingOutput;  // signature or decipher output waiting for the press
    Bytes m_pendingPin;     // new PIN of a pending format, or the block of a pending change
    Bytes m_readyOutput;    // released by the press, fetched with 80 38 / 80 5E / 00 C0
    uint16_t m_mfParamCalls = 0;

    // Test hooks.
    ButtonMode m_buttons = ButtonMode::AutoOk;
    Press m_pressed = Press::None;
    int m_pressDelay = 0;  // polls that still report waiting before the press shows
    bool m_confirmAll = false;
    bool m_confirmChange = false;  // CHANGE waits for OK on the token
    bool m_symPresent = true;
    size_t m_decipherSplit = 0;  // > 0: a direct RSA decipher answers this many bytes and 61xx
    std::string m_display;       // the last transaction shown on the screen
    // Key operations the card carried out, by kind ("sign", "decipher", "sm2-encipher",
    // "sm2-decipher") and key id: which key a host's command reached ("key-uses sign 02").
    std::map<std::pair<std::string, uint8_t>, long> m_keyUses;
    void CountKeyUse(const char* kind) { ++m_keyUses[{kind, m_se.kid}]; }
};

}  // namespace vtoken
