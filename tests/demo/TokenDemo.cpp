// Token demo: a fresh virtual token in another process; connect, verify the PIN, generate an
// RSA-2048 key pair on the token, sign a transaction that the token shows and the user
// confirms with OK (scripted), and check the signature with OpenSSL.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vtoken/card/CardSecrets.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/tokencmd/VirtualTokenProcess.h"
#include "token/CPromptUI.h"
#include "token/CTokenc7kVAZO.h"

namespace {

using hmtest::Bytes;

// Prints the failed step with the PKCS#11 return value in hex and returns 1, so `main` can return
// its result directly as the exit status.
int Fail(const char* step, CK_RV rv) {
    std::printf("FAILED: %s (0x%lX)\n", step, rv);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The module echoes its log to standard error; keep the steps readable unless asked.
    const bool trace = argc > 1 && std::strcmp(argv[1], "--trace") == 0;
    // Unless the first argument is exactly `--trace`, standard error is sent to /dev/null; if that
    // redirect fails, the demo exits with 1 before any step runs.
    if (!trace && !std::freopen("/dev/null", "w", stderr)) return 1;
    // Line buffering makes each numbered step appear as soon as it is printed, even when stdout is
    // a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Hollowmere token demo (run with --trace for the module's log)\n");
    VirtualTokenProcess vtoken;
    std::string error;
    if (!vtoken.Start(&error)) {
        std::printf("FAILED: start the virtual token: %s\n", error.c_str());
        return 1;
    }
    std::printf("1. fresh virtual token started on bus %s\n", vtoken.BusDir().c_str());

    auto token = std::make_unique<CTokenc7kVAZO>(nullptr, "14200000", 0);
    // Every later call on `token` needs this connection first; the demo stops at the first step
    // that does not return CKR_OK.
    CK_RV rv = token->ConnectToken();
    if (rv != CKR_OK) return Fail("connect", rv);
    CK_BYTE serial[8];
    if ((rv = token->GetSerialNumber(serial)) != CKR_OK) return Fail("read the serial", rv);
    std::printf("2. connected (key exchange done), serial ");
    for (CK_BYTE b : serial) std::printf("%02X", b);
    std::printf("\n");

    // The PIN comes from the virtual card's own secrets, so it matches the freshly started token.
    const std::string pin = vtoken::GetCardSecrets().defaultUserPin;
    uint16_t sw = 0;
    // `sw` receives a status word that is not checked here; only `rv` decides success.
    rv = token->VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()), pin.size(),
                          &sw);
    if (rv != CKR_OK) return Fail("verify the PIN", rv);
    std::printf("3. user PIN verified (sent enciphered under the token's auth key)\n");

    if ((rv = token->RSAGenerateKeyPair(0, 0, 2048, nullptr, 0, nullptr, nullptr)) != CKR_OK)
        return Fail("generate the key pair", rv);
    // The buffers are sized for a 2048-bit modulus (256 bytes) and an exponent of up to 4 bytes;
    // the lengths go in as capacities, come back as the real sizes, and are used to trim the
    // buffers.
    Bytes n(256), e(4);
    CK_ULONG nLen = n.size(), eLen = e.size();
    if ((rv = token->RSAReadPubKey(0, n.data(), &nLen, e.data(), &eLen, 0)) != CKR_OK)
        return Fail("read the public key", rv);
    n.resize(nLen);
    e.resize(eLen);
    // The key size is derived from the modulus length: 256 bytes * 8 = 2048 bits.
    std::printf("4. RSA-%lu key pair generated on the token in key slot 0\n", nLen * 8);

    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><TradeType>Transfer</TradeType>"
        "<Fields><Payee>Alice Example</Payee><Amount>CNY 250.00</Amount></Fields></SignData>";
    const Bytes data(xml.begin(), xml.end());
    token->GetPromptUI().SetPollInterval(100);
    // The scripted token presses OK by itself, so the signing call, which waits for confirmation,
    // returns without a person at the token.
    vtoken.Control("buttons auto-ok");
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    CK_ULONG sigLen = sig.size();
    rv = token->RSASign(&mech, 0, 256, data.data(), data.size(), sig.data(), &sigLen, true);
    if (rv != CKR_OK) return Fail("sign the transaction", rv);
    std::string shown = token->GetDisplayText();
    // Newlines in the token's display text become '|' so the whole text fits on one output line.
    for (char& c : shown)
        if (c == '\n') c = '|';
    std::printf(
        "5. transaction shown on the token [%s], OK pressed (scripted), signed (%lu bytes)\n",
        shown.c_str(), sigLen);

    sig.resize(sigLen);
    EVP_PKEY* key = hmtest::RsaPublic(n, e);
    // A null key from `RsaPublic` counts as a failed check, and `EVP_PKEY_free` is still called on
    // it.
    const bool ok = key && hmtest::RsaVerify(key, EVP_sha256(), data, sig);
    EVP_PKEY_free(key);
    if (!ok) return Fail("check the signature with OpenSSL", CKR_SIGNATURE_INVALID);
    std::printf("6. OpenSSL verifies the signature with the public key read from the token\n");

    // The token object is destroyed before the virtual token process it talks to is stopped.
    token.reset();
    vtoken.Stop();
    std::printf("demo finished: OK\n");
    return 0;
}
