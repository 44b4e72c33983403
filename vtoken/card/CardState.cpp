/*
 * Builds, formats, serializes and restores the card's persistent state. Factory sets a random
 * serial and the token-information record first, then calls Format, which reads the area sizes
 * back out of that record so they survive later formats. Save writes length-prefixed fields in one
 * fixed order and Load reads them in that same order, so a field added to one must be added to the
 * other at the same place.
 */
#include "vtoken/card/CardState.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "vtoken/card/CardSecrets.h"

namespace vtoken {

namespace {

constexpr uint32_t kDefaultPublicArea = 16384;
constexpr uint32_t kDefaultPrivateArea = 16384;
// sizeof includes the terminating NUL, so the magic field is 10 bytes long.
const char kStateMagic[] = "HMVTCARD1";

void PutLe32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies text into a fixed-width field, fills the rest with spaces and drops characters past
// width.
void PutText(Bytes& b, size_t off, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i) b[off + i] = i < text.size() ? text[i] : ' ';
}

// Token information record and empty directories, as a format leaves them.
Bytes MakeA001(const std::string& serialHex, uint32_t publicSize, uint32_t privateSize) {
    Bytes b(CardState::kA001Size, 0);
    std::memcpy(b.data(), "VZFS", 4);
    b[4] = 0x01;
    b[5] = 0x00;
    PutText(b, 10, 32, "");
    PutText(b, 42, 16, "Otrel4103");
    PutText(b, 58, 16, serialHex);
    PutLe32(b, 74, 0);
    PutLe32(b, 78, CardState::kMaxPin);
    PutLe32(b, 82, CardState::kMinPin);
    // Offsets 86 and 90 are the ones AreaSize reads back in Format.
    PutLe32(b, 86, publicSize);
    PutLe32(b, 90, privateSize);
    b[94] = 60;
    b[95] = 30;
    b[96] = CardState::kKeySlots;
    b[97] = CardState::kKeySlots;
    PutLe32(b, 98, 0);
    b[102] = 0x01;
    b[103] = 0x00;
    b[104] = 0x01;
    b[105] = 0x00;
    return b;
}

void PutRsa(ByteWriter& w, const RsaKeyMaterial& k) {
    for (const Bytes* f : {&k.n, &k.e, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) w.Put(*f);
}
bool GetRsa(ByteReader& r, RsaKeyMaterial& k) {
    for (Bytes* f : {&k.n, &k.e, &k.p, &k.q, &k.dp, &k.dq, &k.qinv})
        if (!r.Get(*f, 512)) return false;
    return true;
}

void Cleanse(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace

uint32_t CardState::AreaSize(const Bytes& a001, size_t offset) {
    if (a001.size() < offset + 4) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(a001[offset + i]) << (8 * i);
    return v;
}

// Two uppercase hex digits per byte, with buf holding two digits plus NUL. The 8-byte serial gives
// 16 characters, exactly filling the 16-wide field at offset 58.
std::string CardState::SerialHex() const {
    std::string s;
    char buf[3];
    for (uint8_t b : serial) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

CardState CardState::Factory() {
    const CardSecrets& secrets = GetCardSecrets();
    CardState s;
    s.serial.assign(8, 0);
    RAND_bytes(s.serial.data(), 8);
    s.a001 = MakeA001(s.SerialHex(), kDefaultPublicArea, kDefaultPrivateArea);
    s.userMax = s.soMax = secrets.pinMaxTries;
    const char* pin = secrets.defaultUserPin;
    s.Format(Bytes(pin, pin + std::strlen(pin)));
    return s;
}

void CardState::Format(const Bytes& newUserPin) {
    // Sizes of 0, or of 65536 and above, fall back to 16384; the upper bound matches the 65535
    // limit Load puts on the area fields.
    uint32_t pub = AreaSize(a001, 86), prv = AreaSize(a001, 90);
    if (pub == 0 || pub >= 65536) pub = kDefaultPublicArea;
    if (prv == 0 || prv >= 65536) prv = kDefaultPrivateArea;
    a001 = MakeA001(SerialHex(), pub, prv);
    a002.assign(pub, 0);
    a003.assign(prv, 0);
    for (KeySlot& k : keys) {
        // Private key parts are cleansed before the slot is reset, because replacing the vectors
        // does not overwrite their old storage.
        Cleanse(k.rsa.p), Cleanse(k.rsa.q), Cleanse(k.rsa.dp), Cleanse(k.rsa.dq);
        Cleanse(k.rsa.qinv), Cleanse(k.sm2d);
        k = KeySlot{};
    }
    Cleanse(ssf33Key);
    Cleanse(scb2Key);
    Cleanse(userPin);
    userPin = newUserPin;
    userLeft = userMax;
    soLeft = soMax;
}

void CardState::Wipe() {
    // Formats with an empty PIN, so the user PIN ends up empty.
    Format({});
    Cleanse(userPin);
}

Bytes CardState::Save() const {
    ByteWriter w;
    w.Put(Bytes(kStateMagic, kStateMagic + sizeof kStateMagic));
    w.Put(a001);
    w.Put(a002);
    w.Put(a003);
    w.Put(userPin);
    // The four counters travel as one 4-byte field in this order, which Load unpacks by position.
    w.Put({userMax, userLeft, soMax, soLeft});
    for (const KeySlot& k : keys) {
        w.Put({static_cast<uint8_t>(k.type)});
        PutRsa(w, k.rsa);
        w.Put(k.sm2d);
        w.Put(k.sm2Point);
    }
    w.Put(ssf33Key);
    w.Put(scb2Key);
    w.Put(serial);
    // The parameter count is a bare u32 rather than a field. Each entry is a 2-byte big-endian tag
    // followed by its value.
    w.PutU32(static_cast<uint32_t>(params.size()));
    for (const auto& [tag, value] : params) {
        w.Put({static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)});
        w.Put(value);
    }
    return w.Data();
}

bool CardState::Load(const Bytes& blob) {
    ByteReader r(blob);
    // Parsing goes into a scratch state that replaces *this only at the end, so any failure leaves
    // the current state as it was.
    CardState s;
    Bytes magic, counters, type, tag;
    if (!r.Get(magic, 64) || magic != Bytes(kStateMagic, kStateMagic + sizeof kStateMagic))
        return false;
    // Get only bounds lengths from above, so fields that need an exact size are checked again.
    if (!r.Get(s.a001, kA001Size) || s.a001.size() != kA001Size || !r.Get(s.a002, 65535) ||
        !r.Get(s.a003, 65535) || !r.Get(s.userPin, kMaxPin) || !r.Get(counters, 4) ||
        counters.size() != 4)
        return false;
    s.userMax = counters[0], s.userLeft = counters[1], s.soMax = counters[2],
    s.soLeft = counters[3];
    // Counts above 15 are refused, which keeps userLeft within the low four bits that CheckUserPin
    // ORs into 0x63C0.
    if (s.userMax > 15 || s.userLeft > s.userMax || s.soMax > 15 || s.soLeft > s.soMax)
        return false;
    for (KeySlot& k : s.keys) {
        // Slot type bytes above 2 are refused before the cast.
        if (!r.Get(type, 1) || type.size() != 1 || type[0] > 2) return false;
        k.type = static_cast<KeyType>(type[0]);
        if (!GetRsa(r, k.rsa) || !r.Get(k.sm2d, 32) || !r.Get(k.sm2Point, 65)) return false;
    }
    uint32_t count = 0;
    if (!r.Get(s.ssf33Key, 16) || !r.Get(s.scb2Key, 32) || !r.Get(s.serial, 8) ||
        s.serial.size() != 8 || !r.GetU32(count) || count > 65536)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes value;
        if (!r.Get(tag, 2) || tag.size() != 2 || !r.Get(value, 255)) return false;
        s.params[static_cast<uint16_t>(tag[0] << 8 | tag[1])] = value;
    }
    // Any trailing bytes make the whole blob invalid.
    if (!r.AtEnd()) return false;
    *this = std::move(s);
    return true;
}

}  // namespace vtoken
