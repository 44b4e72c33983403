// Key slots: security environment, generation, import, reading, signing, deciphering,
// SM2 verification and encipherment, SM3 and key writes.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "vtoken/card/CDisplayTokenApplet.h"
#include "vtoken/card/CardSm2.h"

namespace vtoken {

namespace {

// The SM2 algorithm byte. The SM3 session set-up requires it, signing takes its SM2 branch on it,
// and SM2 verification accepts only it.
constexpr uint8_t kAlgSm2 = 0x52;
// A 1 MiB cap on chained signing data and on SM3 session data.
constexpr size_t kMaxChain = 1u << 20;

// Public key as the token returns it: tag, L1, exponent (LSB first), 2 ignored bytes,
// L2 big-endian, modulus (LSB first).
Bytes PublicKeyLayout(const Bytes& n, const Bytes& e) {
    // With e = 01 00 01 and a 256-byte n the output is 81 03 01 00 01 00 00 01 00, followed by n
    // reversed.
    Bytes out = {0x81, static_cast<uint8_t>(e.size())};
    Bytes re = Reversed(e), rn = Reversed(n);
    out.insert(out.end(), re.begin(), re.end());
    out.insert(out.end(),
               {0x00, 0x00, static_cast<uint8_t>(n.size() >> 8), static_cast<uint8_t>(n.size())});
    out.insert(out.end(), rn.begin(), rn.end());
    return out;
}

// Drops zero bytes from the front, so 00 00 01 gives 01 and all zeros give an empty result.
Bytes StripLeadingZeros(const Bytes& b) {
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    return Bytes(b.begin() + static_cast<long>(i), b.end());
}

// The signed message is a transaction when it holds "<", later "</SignData" and a ">".
bool FindTransaction(const Bytes& msg, std::string& text) {
    std::string s(msg.begin(), msg.end());
    size_t start = s.find('<');
    if (start == std::string::npos) return false;
    size_t close = s.find("</SignData", start);
    if (close == std::string::npos) return false;
    size_t end = s.find('>', close);
    if (end == std::string::npos) return false;
    text = s.substr(start, end + 1 - start);
    // The text runs from the first '<' to the '>' that ends the close tag and must hold
    // "<SignData": "a<SignData>x</SignData>b" gives "<SignData>x</SignData>".
    return text.find("<SignData") != std::string::npos;
}

void Cleanse(Bytes& b) {
    // The bytes are overwritten with OPENSSL_cleanse before clearing; an empty buffer skips the
    // call.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace

Bytes CDisplayTokenApplet::cmdReadKeyInfo(const CardApdu& a) {
    // P1P2 2F 01 returns the public part of m_authKey without consulting any slot.
    if (a.p1 == 0x2F && a.p2 == 0x01)
        return WithSw(PublicKeyLayout(m_authKey.n, m_authKey.e), 0x9000);
    KeySlot* slot = SlotForKid(a.p2);
    // P1 2A only tests whether the key id names a slot.
    if (a.p1 == 0x2A) return Sw(slot ? 0x9000 : 0x6A88);
    if (!slot) return Sw(0x6A88);
    if (a.p1 == 0x2B) {
        if (slot->type != KeyType::Rsa || !slot->rsa.HasPublic()) return Sw(0x6A88);
        return WithSw(PublicKeyLayout(slot->rsa.n, slot->rsa.e), 0x9000);
    }
    if (a.p1 == 0x1B) {
        if (slot->type != KeyType::Sm2 || slot->sm2Point.size() != 65) return Sw(0x6A88);
        // A fixed header comes before the 65-byte point; 0x41 is 65.
        Bytes out = {0x51, 0x82, 0x00, 0x41};
        out.insert(out.end(), slot->sm2Point.begin(), slot->sm2Point.end());
        return WithSw(out, 0x9000);
    }
    return Sw(0x6A86);
}

Bytes CDisplayTokenApplet::cmdManageSe(const CardApdu& a) {
    const Bytes& d = a.data;
    const uint16_t p1p2 = static_cast<uint16_t>(a.p1 << 8 | a.p2);
    // P1P2 01 AA starts an SM3 session and drops earlier session data; it leaves m_se as it is.
    if (p1p2 == 0x01AA) {
        if (d != Bytes{0x80, 0x01, kAlgSm2}) return Sw(0x6A80);
        m_sm3Active = true;
        m_sm3Data.clear();
        return Sw(0x9000);
    }
    SecurityEnv se;
    // The 01 B8 forms carry the key id at d[2], after a tag byte and a length byte of 02.
    if (p1p2 == 0x01B8 && d.size() >= 4 && d[1] == 0x02) {
        se.kid = d[2];
        if (d.size() == 4 && d[0] == 0x84 && d[3] == 0x23)
            se.op = SeOp::RsaPrivateTarget;
        else if (d.size() == 4 && d[0] == 0x83 && d[3] == 0x1B)
            se.op = SeOp::Sm2Generate;
        else if (d.size() == 70 && d[0] == 0x83 && d[3] == 0x2B && d[4] == 0x89 && d[5] == 0x40) {
            // RSA public import runs in steps counted in alg. Step 1 comes from this command
            // staging the first 64 modulus bytes (70 data bytes = 6 header + 64), step 2 from
            // cmdGenerateOrImport P1 0B adding the other 192, and step 3 from the four-byte 83 02
            // kid 2B command below, after which P1 0D takes the exponent.
            se.op = SeOp::RsaPublicImport;
            se.alg = 1;  // first 64 modulus bytes staged
            // The staging buffer is always 256 bytes, and bytes not yet sent stay zero.
            m_stagedModulus.assign(256, 0);
            std::copy(d.begin() + 6, d.end(), m_stagedModulus.begin());
        } else if (d.size() == 4 && d[0] == 0x83 && d[3] == 0x2B) {
            // This step is valid only right after step 2 for the same key id; otherwise it answers
            // 6985 and the environment is left unchanged.
            if (m_se.op != SeOp::RsaPublicImport || m_se.alg != 2 || m_se.kid != d[2])
                return Sw(0x6985);
            se.op = SeOp::RsaPublicImport;
            se.alg = 3;  // exponent next
        }
    } else if (d.size() == 7 && d[0] == 0x80 && d[1] == 0x01 && d[4] == 0x02) {
        se.alg = d[2];
        se.kid = d[5];
        const uint8_t tag = d[3], ref = d[6];
        if (p1p2 == 0x41B6 && tag == 0x84 && (ref == 0x23 || ref == 0x13))
            se.op = SeOp::Sign;
        else if (p1p2 == 0x81B8 && tag == 0x84 && se.alg == 0x80 && ref == 0x23)
            se.op = SeOp::RsaDecipher;
        else if (p1p2 == 0x81B8 && tag == 0x84 && se.alg == 0xC0 && ref == 0x13)
            se.op = SeOp::Sm2Decrypt;
        else if (p1p2 == 0x81B6 && tag == 0x83 && se.alg == kAlgSm2 && ref == 0x1B)
            se.op = SeOp::Sm2Verify;
        else if (p1p2 == 0x41B8 && tag == 0x83 && se.alg == 0xC0 && ref == 0x1B)
            se.op = SeOp::Sm2Encrypt;
    }
    // Data that matches no form answers 6A80 and leaves the previous environment in place.
    if (se.op == SeOp::None) return Sw(0x6A80);
    if (!SlotForKid(se.kid)) return Sw(0x6A88);
    // Signing accepts only this set of algorithm bytes.
    if (se.op == SeOp::Sign && se.alg != kAlgSm2 && se.alg != 0x72 && se.alg != 0x32 &&
        se.alg != 0x12 && se.alg != 0xF2 && se.alg != 0xC2 && se.alg != 0xE2)
        return Sw(0x6A80);
    // The environment is replaced only after every check has passed, and hash input gathered under
    // the old one is cleared.
    m_se = se;
    ClearHashInput();
    return Sw(0x9000);
}

Bytes CDisplayTokenApplet::cmdGenerateOrImport(const CardApdu& a) {
    // The key id comes from the current environment, so an MSE command must come first.
    KeySlot* slot = SlotForKid(m_se.kid);
    if (!slot) return Sw(0x6985);
    const Bytes& d = a.data;
    if (a.p1 == 0x00) {
        if (!UserVerified()) return Sw(0x6982);
        if (m_se.op == SeOp::RsaPrivateTarget) {
            if (d.size() != 2) return Sw(0x6700);
            // The key size is two big-endian bytes, so 08 00 asks for 2048.
            int bits = d[0] << 8 | d[1];
            if (bits != 1024 && bits != 2048) return Sw(0x6A80);
            // The key is built in a fresh slot and moved in only on success, so a failed
            // generation keeps the old key.
            KeySlot fresh;
            fresh.type = KeyType::Rsa;
            if (!CardRsa::Generate(bits, fresh.rsa)) return Sw(0x6F00);
            *slot = std::move(fresh);
            return Sw(0x9000);
        }
        if (m_se.op == SeOp::Sm2Generate) {
            if (d != Bytes{0x01, 0x00}) return Sw(0x6A80);
            KeySlot fresh;
            fresh.type = KeyType::Sm2;
            if (!CardSm2::Generate(fresh.sm2d, fresh.sm2Point)) return Sw(0x6F00);
            *slot = std::move(fresh);
            return Sw(0x9000);
        }
        return Sw(0x6985);
    }
    if (a.p1 == 0x0B) {  // modulus bytes 64..255
        if (m_se.op != SeOp::RsaPublicImport || m_se.alg != 1) return Sw(0x6985);
        if (d.size() != 192) return Sw(0x6700);
        // Together with the first 64 bytes, this fills all 256 staged bytes.
        std::copy(d.begin(), d.end(), m_stagedModulus.begin() + 64);
        m_se.alg = 2;
        return Sw(0x9000);
    }
    if (a.p1 == 0x0D) {  // public exponent, completes the key
        if (m_se.op != SeOp::RsaPublicImport || m_se.alg != 3) return Sw(0x6985);
        if (d.empty() || d.size() > 4) return Sw(0x6700);
        // Both arrive least-significant byte first. Reversing and then stripping turns a 1024-bit
        // modulus staged in 256 bytes into 128 bytes, and an exponent sent as 01 00 01 stays 01 00
        // 01.
        Bytes n = StripLeadingZeros(Reversed(m_stagedModulus));
        Bytes e = StripLeadingZeros(Reversed(d));
        if ((n.size() != 128 && n.size() != 256) || e.empty()) return Sw(0x6A80);
        // A slot holding another key type or another modulus is emptied first, so old private
        // parts never pair with the new modulus; the same modulus keeps them.
        if (slot->type != KeyType::Rsa || slot->rsa.n != n) *slot = KeySlot{};
        slot->type = KeyType::Rsa;
        slot->rsa.n = n;
        slot->rsa.e = e;
        // The import is finished, so a repeated 0D answers 6985.
        m_se = SecurityEnv{};
        return Sw(0x9000);
    }
    if (a.p1 >= 0x01 && a.p1 <= 0x05) {  // CRT item of a 2048-bit private key
        if (m_se.op != SeOp::RsaPrivateTarget) return Sw(0x6985);
        if (!UserVerified()) return Sw(0x6982);
        if (d.size() != 128) return Sw(0x6700);
        // P1 01 to 05 pick p, q, dp, dq and qinv in that order, so P1 03 writes dp. Each 128-byte
        // item arrives least-significant byte first and replaces the old value once that value is
        // wiped.
        Bytes* items[] = {&slot->rsa.p, &slot->rsa.q, &slot->rsa.dp, &slot->rsa.dq,
                          &slot->rsa.qinv};
        Bytes& item = *items[a.p1 - 1];
        Cleanse(item);
        item = Reversed(d);
        // Only P1 05 completes the key, so p, q, dp and dq must already be in place; if HasPrivate
        // or completion fails, the items stay stored and the answer is 6A80.
        if (a.p1 == 0x05) {
            Bytes e = slot->rsa.e;
            Bytes oldN = slot->rsa.n;
            if (!slot->rsa.HasPrivate() || !CardRsa::CompleteModulus(slot->rsa)) return Sw(0x6A80);
            // The exponent saved beforehand is put back only when n came out unchanged and an
            // exponent was held.
            if (oldN == slot->rsa.n && !e.empty()) slot->rsa.e = e;
            slot->type = KeyType::Rsa;
        }
        return Sw(0x9000);
    }
    return Sw(0x6A86);
}

Bytes CDisplayTokenApplet::cmdPso(const CardApdu& a) {
    const uint16_t p1p2 = static_cast<uint16_t>(a.p1 << 8 | a.p2);
    switch (p1p2) {
        case 0x9081:
            return PsoHash(a);
        case 0x9080:
            // 90 80 with no data while an SM3 session is open ends that session; with data it goes
            // to the signing hash path.
            if (a.data.empty() && m_sm3Active) return Sm3Final();
            return PsoHash(a);
        case 0x9E00:
            return PsoSign(a);
        case 0x8086:
            return PsoDecipher(a);
        case 0x00A8:
            return PsoVerify(a);
        case 0x8680:
            return PsoEncipher(a);
        default:
            return Sw(0x6A86);
    }
}

// 90 81: the digest itself. 90 80: chained data (CLA 10), closed by CLA 00: for SM2 the last
// data piece, for RSA the host's digest of the data, which must match.
Bytes CDisplayTokenApplet::PsoHash(const CardApdu& a) {
    if (m_se.op != SeOp::Sign && m_se.op != SeOp::Sm2Verify) return Sw(0x6985);
    // A given digest must have one of these lengths and replaces any chained data.
    if (a.p2 == 0x81) {
        static const size_t sizes[] = {16, 20, 32, 36, 48, 64};
        if (std::find(std::begin(sizes), std::end(sizes), a.data.size()) == std::end(sizes))
            return Sw(0x6700);
        ClearHashInput();
        m_hashDigest = a.data;
        return Sw(0x9000);
    }
    if (m_se.op != SeOp::Sign) return Sw(0x6985);
    const bool sm2 = m_se.alg == kAlgSm2;
    // CLA bit 0x10 marks that more pieces follow; the last piece has it clear.
    const bool last = (a.cla & 0x10) == 0;
    // SM2 appends every piece including the last, while RSA appends all but the last; non-last
    // pieces stop here.
    if (!last || sm2) {
        // Going over kMaxChain answers 6A84 and keeps what was already chained.
        if (m_chain.size() + a.data.size() > kMaxChain) return Sw(0x6A84);
        m_chain.insert(m_chain.end(), a.data.begin(), a.data.end());
        m_chainOpen = true;
        m_hashDigest.clear();
        if (!last) return Sw(0x9000);
    }
    Bytes message;
    if (sm2) {
        // SM2 data must be at least 32 bytes. The digest covers the whole chain, while the message
        // scanned for a transaction skips the first 32 bytes.
        if (m_chain.size() < 32) return Sw(0x6A80);
        m_hashDigest = CardSm2::Sm3(m_chain);
        message.assign(m_chain.begin() + 32, m_chain.end());
    } else {
        Bytes expected;
        // For RSA the last piece is the host's digest of the chain. For example, after two chained
        // pieces of 200 bytes, a CLA 00 piece equal to HashFor over those 400 bytes is stored as
        // the digest, and the 400 bytes are scanned. m_chainOpen must be set, so a lone closing
        // piece fails.
        if (!m_chainOpen || !CardRsa::HashFor(m_se.alg, m_chain, expected) || expected != a.data)
            return Sw(0x6A80);
        m_hashDigest = a.data;
        message = m_chain;
    }
    m_chainOpen = false;
    std::string text;
    // m_transaction is set anew each time, but m_display changes only when a transaction is found,
    // so otherwise the screen keeps its earlier text.
    m_transaction = FindTransaction(message, text);
    if (m_transaction) m_display = text;
    m_chain.clear();
    return Sw(0x9000);
}

Bytes CDisplayTokenApplet::PsoSign(const CardApdu&) {
    if (m_se.op != SeOp::Sign) return Sw(0x6985);
    // A digest from PsoHash is required.
    if (m_hashDigest.empty()) return Sw(0x6985);
    if (!UserVerified()) return Sw(0x6982);
    KeySlot* slot = SlotForKid(m_se.kid);
    Bytes sig;
    bool ok = false;
    if (m_se.alg == kAlgSm2) {
        if (slot->type != KeyType::Sm2) return Sw(0x6A88);
        ok = CardSm2::Sign(slot->sm2d, m_hashDigest, sig);
    } else {
        if (slot->type != KeyType::Rsa || !slot->rsa.HasPrivate()) return Sw(0x6A88);
        ok = CardRsa::SignDigest(slot->rsa, m_se.alg, m_hashDigest, sig);
    }
    // Confirmation is decided before the hash input is cleared. The hash input is cleared even
    // when signing fails, so a retry needs a fresh hash.
    bool confirm = m_transaction || ConfirmEverything();
    ClearHashInput();
    if (!ok) return Sw(0x6A80);
    // The use is counted even when the signature is held back.
    CountKeyUse("sign");
    // A held signature goes to m_pendingOutput, and the command answers 9001 instead of returning
    // it.
    if (confirm) {
        m_pending = Pending::Sign;
        m_pendingOutput = sig;
        return Sw(0x9001);
    }
    return WithSw(sig, 0x9000);
}

Bytes CDisplayTokenApplet::PsoDecipher(const CardApdu& a) {
    KeySlot* slot = SlotForKid(m_se.kid);
    Bytes out;
    if (m_se.op == SeOp::RsaDecipher) {
        // 6982 means "fetch the result" on this path, so a missing login answers 6985.
        if (!UserVerified()) return Sw(0x6985);
        if (slot->type != KeyType::Rsa || !slot->rsa.HasPrivate()) return Sw(0x6A88);
        if (!CardRsa::PrivateOp(slot->rsa, a.data, out)) return Sw(0x6A80);
        CountKeyUse("decipher");
        // With confirmation the plaintext is copied to m_pendingOutput and the local copy is
        // wiped.
        if (ConfirmEverything()) {
            m_pending = Pending::Decipher;
            m_pendingOutput = out;
            Cleanse(out);
            return Sw(0x9001);
        }
        // With a split of 100 and 256 result bytes, the first 100 return with 61 9C and the other
        // 156 wait in m_readyOutput for GET RESPONSE; the count in the status stops at 255.
        if (m_decipherSplit > 0 && out.size() > m_decipherSplit) {
            const size_t rest = out.size() - m_decipherSplit;
            Bytes first(out.begin(), out.begin() + static_cast<long>(m_decipherSplit));
            m_readyOutput.assign(out.begin() + static_cast<long>(m_decipherSplit), out.end());
            Cleanse(out);
            return WithSw(first, static_cast<uint16_t>(0x6100 | std::min<size_t>(rest, 255)));
        }
        return WithSw(out, 0x9000);
    }
    if (m_se.op == SeOp::Sm2Decrypt) {
        // SM2 deciphering has no confirmation or split and returns the plaintext at once.
        if (!UserVerified()) return Sw(0x6982);
        if (slot->type != KeyType::Sm2 || slot->sm2d.empty()) return Sw(0x6A88);
        if (!CardSm2::Decrypt(slot->sm2d, a.data, out)) return Sw(0x6A80);
        CountKeyUse("sm2-decipher");
        return WithSw(out, 0x9000);
    }
    return Sw(0x6985);
}

Bytes CDisplayTokenApplet::PsoVerify(const CardApdu& a) {
    // A 32-byte digest must have been given through 90 81 under Sm2Verify.
    if (m_se.op != SeOp::Sm2Verify || m_hashDigest.size() != 32) return Sw(0x6985);
    KeySlot* slot = SlotForKid(m_se.kid);
    if (slot->type != KeyType::Sm2) return Sw(0x6A88);
    const Bytes& d = a.data;
    // The data is 9E, a length byte equal to the rest, then the signature, for example 9E 40
    // followed by 64 bytes.
    if (d.size() < 2 || d[0] != 0x9E || d[1] != d.size() - 2) return Sw(0x6A80);
    Bytes sig(d.begin() + 2, d.end());
    bool ok = CardSm2::Verify(slot->sm2Point, m_hashDigest, sig);
    // Hash input is cleared whether or not the signature matched; a mismatch answers 6988.
    ClearHashInput();
    return Sw(ok ? 0x9000 : 0x6988);
}

Bytes CDisplayTokenApplet::PsoEncipher(const CardApdu& a) {
    if (m_se.op != SeOp::Sm2Encrypt) return Sw(0x6985);
    KeySlot* slot = SlotForKid(m_se.kid);
    if (slot->type != KeyType::Sm2) return Sw(0x6A88);
    // The plaintext must be 1 to 512 bytes.
    if (a.data.empty() || a.data.size() > 512) return Sw(0x6A80);
    Bytes cipher;
    if (!CardSm2::Encrypt(slot->sm2Point, a.data, cipher)) return Sw(0x6A80);
    CountKeyUse("sm2-encipher");
    return WithSw(cipher, 0x9000);
}

Bytes CDisplayTokenApplet::cmdSm3Update(const CardApdu& a) {
    if (!m_sm3Active) return Sw(0x6985);
    // Each piece may be at most 512 bytes and the session total must stay within kMaxChain; going
    // over either answers 6700 and keeps the earlier data.
    if (a.data.size() > 512 || m_sm3Data.size() + a.data.size() > kMaxChain) return Sw(0x6700);
    m_sm3Data.insert(m_sm3Data.end(), a.data.begin(), a.data.end());
    return Sw(0x9000);
}

Bytes CDisplayTokenApplet::Sm3Final() {
    // This ends the session, so more data needs a new 01 AA MSE.
    Bytes digest = CardSm2::Sm3(m_sm3Data);
    m_sm3Active = false;
    m_sm3Data.clear();
    return WithSw(digest, 0x9000);
}

Bytes CDisplayTokenApplet::cmdFetchSignature(const CardApdu&) {
    // m_readyOutput is handed over whole and emptied, so a second call answers 6985.
    if (m_readyOutput.empty()) return Sw(0x6985);
    Bytes out = std::move(m_readyOutput);
    m_readyOutput.clear();
    return WithSw(out, 0x9000);
}

Bytes CDisplayTokenApplet::cmdFetchResult(const CardApdu& a) { return cmdFetchSignature(a); }

Bytes CDisplayTokenApplet::cmdGetResponse(const CardApdu& a) {
    if (m_readyOutput.empty()) return Sw(0x6985);
    // Le 0 stands for 256. With 156 bytes ready, Le 100 gives 100 bytes and 61 38, and the next
    // call gives the last 56 with 9000.
    size_t n = std::min(a.le == 0 ? size_t{256} : a.le, m_readyOutput.size());
    Bytes out(m_readyOutput.begin(), m_readyOutput.begin() + static_cast<long>(n));
    m_readyOutput.erase(m_readyOutput.begin(), m_readyOutput.begin() + static_cast<long>(n));
    if (m_readyOutput.empty()) return WithSw(out, 0x9000);
    return WithSw(out, static_cast<uint16_t>(0x6100 | std::min<size_t>(m_readyOutput.size(), 255)));
}

Bytes CDisplayTokenApplet::cmdWriteKey(const CardApdu& a) {
    if (!UserVerified()) return Sw(0x6982);
    const Bytes& d = a.data;
    const uint8_t usage = a.p1, kid = a.p2;
    // Usage 30 writes a 16-byte key for key id 0A and usage 32 a 32-byte key for key id 0B, each
    // after two zero bytes; the old key is wiped first.
    if (usage == 0x30 || usage == 0x32) {
        const size_t len = usage == 0x30 ? 16 : 32;
        if (kid != (usage == 0x30 ? 0x0A : 0x0B)) return Sw(0x6A88);
        if (d.size() != len + 2 || d[0] != 0 || d[1] != 0) return Sw(0x6A80);
        Bytes& key = usage == 0x30 ? m_state.ssf33Key : m_state.scb2Key;
        Cleanse(key);
        key.assign(d.begin() + 2, d.end());
        return Sw(0x9000);
    }
    KeySlot* slot = SlotForKid(kid);
    if (!slot) return Sw(0x6A88);
    if (usage == 0x1B) {
        static const uint8_t head[] = {0x47, 0x0F, 0x00, 0x51, 0x82, 0x00, 0x41};
        // The data is 72 bytes: a 7-byte header, then a 65-byte point that must start with 04.
        if (d.size() != 72 || std::memcmp(d.data(), head, 7) != 0 || d[7] != 0x04)
            return Sw(0x6A80);
        Bytes point(d.begin() + 7, d.end());
        if (slot->type != KeyType::Sm2) *slot = KeySlot{};
        // A held private key that does not give this point is wiped, so the slot never pairs a
        // private key with a different public point.
        if (!slot->sm2d.empty()) {
            Bytes derived;
            if (!CardSm2::PublicFromPrivate(slot->sm2d, derived) || derived != point)
                Cleanse(slot->sm2d);
        }
        slot->type = KeyType::Sm2;
        slot->sm2Point = point;
        return Sw(0x9000);
    }
    if (usage == 0x13) {
        static const uint8_t head[] = {0x26, 0x0F, 0x00, 0x64, 0x82, 0x00, 0x20};
        // The data is 39 bytes: a 7-byte header, then the 32-byte private key.
        if (d.size() != 39 || std::memcmp(d.data(), head, 7) != 0) return Sw(0x6A80);
        Bytes priv(d.begin() + 7, d.end()), point;
        // A key from which no public point can be derived answers 6A80 and leaves the slot
        // untouched.
        if (!CardSm2::PublicFromPrivate(priv, point)) {
            Cleanse(priv);
            return Sw(0x6A80);
        }
        if (slot->type != KeyType::Sm2) *slot = KeySlot{};
        slot->type = KeyType::Sm2;
        Cleanse(slot->sm2d);
        slot->sm2d = priv;
        slot->sm2Point = point;
        Cleanse(priv);
        return Sw(0x9000);
    }
    return Sw(0x6A86);
}

}  // namespace vtoken
