/*
 * Implements the soak's roles on top of a PKCS#11 module loaded once per process. Each Role runs
 * Round through Run. Check counts every call in m_tally, and a failure that may mean a lost
 * session sets m_lost. The next Run then calls Recover, which waits for a token, reopens a kept
 * session and calls Refind before any further round. Roles that change token objects log each
 * change with a LedgerWriter, a tried line before the call and a done line after it succeeds.
 * Reader (during the run) and Checker (once at the end) read those ledgers and compare what the
 * token lists with what Ledger::Allows permits.
 */
#include "tests/p11clients/SoakRoles.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "runtime/pkcs11_vendor.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/StoreValue.h"
#include "tests/common/UserSession.h"
#include "token/PinInfoRecord.h"

namespace soak {

// Shared by every role in the process; roles call through them unchecked, so LoadModule must have
// succeeded first.
CK_FUNCTION_LIST* f = nullptr;
_AUX_FUNC_LIST* aux = nullptr;

bool LoadModule(const char* path) {
    f = hmtest::LoadModule(path);
    aux = hmtest::ModuleAuxFunctions(path);
    // Both lists are required because Lister calls E_GetPinInfo through aux.
    return f != nullptr && aux != nullptr;
}

namespace {

using hmtest::Bytes;

// Limits what each role prints to stderr; the counters keep counting past it.
constexpr int kMaxLoggedFailures = 8;
// Value sizes of the writers: one token write, a few, and many.
constexpr size_t kValueSizes[] = {40, 900, 2600};

std::string Pid() { return std::to_string(getpid()); }

Bytes RandomValue(size_t size) {
    Bytes value(size);
    RAND_bytes(value.data(), static_cast<int>(value.size()));
    return value;
}

std::string Describe(const Bytes& value) { return storetest::Describe(value); }

// A call whose failure may mean the session or the token went away.
bool MayHaveLostTheSession(CK_RV rv) {
    // CKR_USER_NOT_LOGGED_IN also counts, because Recover's OpenSession logs a logging-in role in
    // again.
    switch (rv) {
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_DEVICE_REMOVED:
        case CKR_DEVICE_ERROR:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_USER_NOT_LOGGED_IN:
            return true;
        default:
            return false;
    }
}

CK_ATTRIBUTE LabelAttribute(const std::string& label) {
    // The attribute points into the string's buffer, so label must outlive every call that uses
    // the attribute.
    return {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
}

}  // namespace

// ---- the base --------------------------------------------------------------------------------

Role::Role(std::string name, std::string pin, std::string ledgerDir, bool logsIn, bool keepsSession)
    : m_name(std::move(name)),
      m_pin(std::move(pin)),
      m_ledgerDir(std::move(ledgerDir)),
      m_logsIn(logsIn),
      m_keepsSession(keepsSession) {}

// Roles that keep no session open their own sessions inside Round.
CK_RV Role::SetUp() { return m_keepsSession ? OpenSession() : CKR_OK; }

void Role::Run() {
    // A role whose recovery did not bring the token back skips its round and tries again on the
    // next Run.
    if (m_lost) Recover();
    if (!m_lost) Round();
}

bool Role::Check(CK_RV rv, const char* what) {
    ++m_tally.calls;
    if (rv == CKR_OK) return true;
    if (++m_tally.failed <= kMaxLoggedFailures)
        std::fprintf(stderr, "%s: %s failed: 0x%lx\n", m_name.c_str(), what,
                     static_cast<unsigned long>(rv));
    // The flag is only acted on at the next Run, so the rest of the current round still uses the
    // failing session.
    if (MayHaveLostTheSession(rv)) m_lost = true;
    return false;
}

void Role::Finding(const std::string& what) {
    if (++m_tally.stale <= kMaxLoggedFailures)
        std::fprintf(stderr, "%s: %s\n", m_name.c_str(), what.c_str());
}

CK_RV Role::OpenSession() {
    CK_SLOT_ID slot = 0;
    // Only the first slot with a token is used.
    CK_RV rv = hmtest::FirstTokenSlot(f, &slot);
    if (rv == CKR_OK)
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &m_session);
    if (rv == CKR_OK && m_logsIn) {
        rv = hmtest::LoginUser(f, m_session, m_pin);
        // Login state in PKCS#11 belongs to the token, so a session opened while the process is
        // already logged in gets CKR_USER_ALREADY_LOGGED_IN, which is treated as success.
        if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    }
    return rv;
}

void Role::Recover() {
    // The old handle is closed without checking the result, because that session may already be
    // gone.
    if (m_keepsSession) f->C_CloseSession(m_session);
    CK_SLOT_ID slot = 0;
    // If no token appears, m_lost stays set and no round runs.
    if (!hmtest::WaitForTokenSlot(f, &slot)) return;
    // Cleared before the checks below, so a failure while reopening can set it again.
    m_lost = false;
    // Refind runs only once the session is open again, since handles from the old session cannot
    // be relied on.
    if (m_keepsSession && Check(OpenSession(), "opening the session again"))
        Check(Refind(), "finding its objects again");
}

CK_RV Role::FindAll(CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>* out) {
    CK_RV rv = f->C_FindObjectsInit(m_session, tmpl, count);
    if (rv != CKR_OK) return rv;
    out->clear();
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    // Handles are fetched 64 at a time until a call returns none; an error also ends the loop.
    while ((rv = f->C_FindObjects(m_session, found, 64, &n)) == CKR_OK && n > 0)
        out->insert(out->end(), found, found + n);
    // Final runs even after an error so the session has no search still active. The search's own
    // error is returned in preference to Final's.
    const CK_RV end = f->C_FindObjectsFinal(m_session);
    return rv != CKR_OK ? rv : end;
}

CK_RV Role::FindOne(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out) {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindAll(tmpl, count, &found);
    // Zero matches and several matches both become CKR_GENERAL_ERROR, leaving *out untouched.
    if (rv == CKR_OK && found.size() != 1) rv = CKR_GENERAL_ERROR;
    if (rv == CKR_OK) *out = found[0];
    return rv;
}

CK_RV Role::Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* out) {
    // The first call, with no buffer, asks only for the length. The second fills the buffer, and
    // the final resize uses the length that call reports.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(m_session, h, &a, 1);
    if (rv != CKR_OK) return rv;
    out->resize(a.ulValueLen);
    a.pValue = out->data();
    rv = f->C_GetAttributeValue(m_session, h, &a, 1);
    if (rv == CKR_OK) out->resize(a.ulValueLen);
    return rv;
}

bool Role::CreateData(LedgerWriter& ledger, const std::string& label, const Bytes& value,
                      bool isPrivate, CK_OBJECT_HANDLE* out) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, isPrivate ? &yes : &no, 1},
                           LabelAttribute(label),
                           {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
    // The tried line comes first, so if this process dies or the call fails, the ledger still
    // allows the object to exist with this value.
    ledger.Tried("create", label, Describe(value));
    if (!Check(f->C_CreateObject(m_session, tmpl, 5, out), "C_CreateObject")) return false;
    // The done line is written only after success, which makes this value the label's settled
    // state.
    ledger.Done("create", label, Describe(value));
    return true;
}

bool Role::SetValue(LedgerWriter& ledger, const std::string& label, CK_OBJECT_HANDLE h,
                    const Bytes& value) {
    CK_ATTRIBUTE a = {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()};
    ledger.Tried("set", label, Describe(value));
    if (!Check(f->C_SetAttributeValue(m_session, h, &a, 1), "C_SetAttributeValue")) return false;
    ledger.Done("set", label, Describe(value));
    return true;
}

bool Role::DestroyData(LedgerWriter& ledger, const std::string& label, CK_OBJECT_HANDLE h) {
    ledger.Tried("destroy", label);
    if (!Check(f->C_DestroyObject(m_session, h), "C_DestroyObject")) return false;
    ledger.Done("destroy", label);
    return true;
}

// Each attribute read syncs with the other processes, so class, label and value are read in one
// call: an object destroyed since the search answers CKR_OBJECT_HANDLE_INVALID and counts as
// gone, its handle may meanwhile name another object (of another class: skipped), and one
// rewritten between the lengths and the values is read again.
CK_RV Role::ListData(std::vector<std::pair<std::string, std::string>>* out) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindAll(t, 1, &found);
    out->clear();
    for (size_t i = 0; i < found.size() && rv == CKR_OK; ++i) {
        CK_OBJECT_CLASS kind = 0;
        Bytes label, value;
        CK_ATTRIBUTE a[3];
        // There are at most four rounds of lengths-then-values. An object still growing after the
        // fourth leaves CKR_BUFFER_TOO_SMALL in rv, which ends the listing with that error.
        for (int tries = 0; tries < 4; ++tries) {
            a[0] = {CKA_CLASS, &kind, sizeof kind};
            a[1] = {CKA_LABEL, nullptr, 0};
            a[2] = {CKA_VALUE, nullptr, 0};
            rv = f->C_GetAttributeValue(m_session, found[i], a, 3);
            if (rv != CKR_OK || kind != CKO_DATA) break;
            label.resize(a[1].ulValueLen);
            value.resize(a[2].ulValueLen);
            a[1].pValue = label.data();
            a[2].pValue = value.data();
            rv = f->C_GetAttributeValue(m_session, found[i], a, 3);
            if (rv != CKR_BUFFER_TOO_SMALL) break;
        }
        if (rv == CKR_OK && kind == CKO_DATA) {
            // A value that shrank meanwhile fits: the lengths tell what was read.
            label.resize(a[1].ulValueLen);
            value.resize(a[2].ulValueLen);
            out->emplace_back(std::string(label.begin(), label.end()), Describe(value));
        }
        // Only these two errors are cleared so the listing goes on. Any other error ends the loop
        // and is returned, with out holding the objects read so far.
        if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_ATTRIBUTE_TYPE_INVALID) rv = CKR_OK;
    }
    return rv;
}

namespace {

// ---- the roles -------------------------------------------------------------------------------

// One session, logged in once, signing and verifying back to back.
class Signer : public Role {
public:
    // The process id in the label keeps signers in different processes from sharing a key pair.
    Signer(const std::string& pin, const std::string& dir)
        : Role("signer", pin, dir, true),
          m_label("soak-signer-" + Pid()),
          m_ledger(dir, "signer-" + Pid()) {}
    ~Signer() override { EVP_PKEY_free(m_key); }

    CK_RV SetUp() override {
        CK_RV rv = OpenSession();
        if (rv != CKR_OK) return rv;
        // If generation fails, SetUp returns the error and no done line is written, so the ledger
        // allows the pair to be present or gone.
        m_ledger.Tried("genkey", m_label);
        rv = hmtest::RsaKeyPairRequest(m_label, 2048).Generate(f, m_session, &m_public, &m_private);
        if (rv != CKR_OK) return rv;
        m_ledger.Done("genkey", m_label);
        return ReadPublicKey();
    }

protected:
    void Round() override {
        Bytes message = RandomValue(64);
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (!Check(f->C_SignInit(m_session, &mechanism, m_private), "C_SignInit")) return;
        // 256 bytes is the signature length for the 2048-bit key generated in SetUp.
        Bytes signature(256);
        CK_ULONG length = signature.size();
        if (!Check(f->C_Sign(m_session, message.data(), message.size(), signature.data(), &length),
                   "C_Sign"))
            return;
        signature.resize(length);
        ++m_tally.signatures;
        // OpenSSL checks the signature with the public key read back in SetUp, independently of
        // the module.
        if (!hmtest::RsaVerify(m_key, EVP_sha256(), message, signature)) {
            ++m_tally.badSignatures;
            std::fprintf(stderr, "signer: OpenSSL does not verify a signature\n");
        }
        if (!Check(f->C_VerifyInit(m_session, &mechanism, m_public), "C_VerifyInit")) return;
        Check(f->C_Verify(m_session, message.data(), message.size(), signature.data(),
                          signature.size()),
              "C_Verify");
    }

    // Public half first, then private, each by class and this role's label; FindOne requires
    // exactly one match of each.
    CK_RV Refind() override {
        CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY, prv = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &pub, sizeof pub}, LabelAttribute(m_label)};
        CK_RV rv = FindOne(t, 2, &m_public);
        // The template is reused with only the class pointer changed.
        t[0].pValue = &prv;
        return rv == CKR_OK ? FindOne(t, 2, &m_private) : rv;
    }

private:
    CK_RV ReadPublicKey() {
        Bytes n, e;
        CK_RV rv = Attribute(m_public, CKA_MODULUS, &n);
        if (rv == CKR_OK) rv = Attribute(m_public, CKA_PUBLIC_EXPONENT, &e);
        if (rv != CKR_OK) return rv;
        m_key = hmtest::RsaPublic(n, e);
        // A modulus and exponent that RsaPublic cannot turn into a key fail SetUp.
        return m_key != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
    }

    std::string m_label;
    LedgerWriter m_ledger;
    CK_OBJECT_HANDLE m_public = 0, m_private = 0;
    EVP_PKEY* m_key = nullptr;
};

// A session opened, logged in, logged out and closed, over and over.
class LoginLoop : public Role {
public:
    LoginLoop(const std::string& name, const std::string& pin, const std::string& dir)
        : Role(name, pin, dir, false, false) {}
    CK_RV SetUp() override { return hmtest::FirstTokenSlot(f, &m_slot); }

protected:
    void Round() override {
        // The slot is looked up again each round rather than reusing the one SetUp found.
        if (!Check(hmtest::FirstTokenSlot(f, &m_slot), "C_GetSlotList with a token")) return;
        CK_SESSION_HANDLE session = 0;
        // The session is opened without CKF_RW_SESSION, since this role only logs in and out.
        if (!Check(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                   "C_OpenSession"))
            return;
        if (Check(hmtest::LoginUser(f, session, m_pin), "C_Login"))
            Check(f->C_Logout(session), "C_Logout");
        Check(f->C_CloseSession(session), "C_CloseSession");
    }

private:
    CK_SLOT_ID m_slot = 0;
};

// A public data object created on the token, found and destroyed again.
class ObjectLoop : public Role {
public:
    ObjectLoop(const std::string& pin, const std::string& dir)
        : Role("objects", pin, dir, false), m_ledger(dir, "objects-" + Pid()) {}

protected:
    void Round() override {
        // The label joins the process id and a counter that only grows, so no label is used twice
        // in one process.
        const std::string label = "soak-" + Pid() + "-" + std::to_string(++m_round);
        CK_OBJECT_HANDLE object = 0;
        if (!CreateData(m_ledger, label, RandomValue(48), false, &object)) return;
        CK_ATTRIBUTE byLabel = LabelAttribute(label);
        std::vector<CK_OBJECT_HANDLE> found;
        // The search by label must return exactly the handle C_CreateObject gave back.
        if (Check(FindAll(&byLabel, 1, &found), "C_FindObjects"))
            Check(found.size() == 1 && found[0] == object ? CKR_OK : CKR_GENERAL_ERROR,
                  "finding the object just made");
        // The object is destroyed whether or not the search check passed.
        DestroyData(m_ledger, label, object);
    }

private:
    LedgerWriter m_ledger;
    unsigned long m_round = 0;
};

// The slot list, slot and token information, the mechanisms and the PIN information.
class Lister : public Role {
public:
    Lister(const std::string& name, const std::string& pin, const std::string& dir)
        : Role(name, pin, dir, false, false) {}

protected:
    void Round() override {
        CK_SLOT_ID slot = 0;
        if (!Check(hmtest::FirstTokenSlot(f, &slot), "C_GetSlotList with a token")) return;
        CK_SLOT_INFO slotInfo{};
        Check(f->C_GetSlotInfo(slot, &slotInfo), "C_GetSlotInfo");
        CK_TOKEN_INFO tokenInfo{};
        Check(f->C_GetTokenInfo(slot, &tokenInfo), "C_GetTokenInfo");
        CK_MECHANISM_TYPE mechanisms[128];
        CK_ULONG count = 128;
        // On input count is the capacity, 128; on output it is the number of mechanisms written.
        if (Check(f->C_GetMechanismList(slot, mechanisms, &count), "C_GetMechanismList")) {
            // Only the first four mechanisms are queried each round.
            for (CK_ULONG i = 0; i < count && i < 4; ++i) {
                CK_MECHANISM_INFO info{};
                Check(f->C_GetMechanismInfo(slot, mechanisms[i], &info), "C_GetMechanismInfo");
            }
        }
        PinInfoRecord pin{};
        Check(aux->E_GetPinInfo(slot, &pin), "E_GetPinInfo");
    }
};

// Data objects of its own, private and public, each created, rewritten with values of every
// size a few times, read back, and destroyed; a destroyed object's label is never used again.
class Writer : public Role {
public:
    Writer(const std::string& pin, const std::string& dir)
        : Role("writer", pin, dir, true), m_ledger(dir, "writer-" + Pid()) {}

protected:
    void Round() override {
        // With four slots, rounds 0–3 give turn 0 to slots 0–3, and round 15 gives slot 3 turn 3.
        // A slot's turns then run: 0 create, 1 and 2 rewrite at 900 and 2600 bytes, 3 destroy, 4
        // create, 5 rewrite at 2600, and so on. A slot with no label is always created first.
        const unsigned index = m_round % kSlots, turn = m_round++ / kSlots;
        Slot& slot = m_slots[index];
        // Labels whose create failed are checked again before this round's work.
        if (!m_left.empty()) Refind();
        if (slot.label.empty()) {
            Create(slot, index);
        } else if (turn % 4 == 3) {
            Destroy(slot);
        } else {
            Rewrite(slot, kValueSizes[turn % 3]);
        }
    }

    static constexpr unsigned kSlots = 4;
    struct Slot {
        std::string label;
        Bytes value;
        unsigned generation = 0;
    };

    // Requires exactly one data object with the slot's label; none or several is an error.
    CK_RV Find(const Slot& slot, CK_OBJECT_HANDLE* h) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, LabelAttribute(slot.label)};
        return FindOne(t, 2, h);
    }

    // An object a failed call may have left goes once the session is back.
    CK_RV Refind() override {
        std::vector<std::string> left;
        // The list is emptied by the swap, so a label whose search fails here is dropped rather
        // than kept for a later try.
        left.swap(m_left);
        for (const std::string& label : left) {
            // A temporary slot lets Destroy be reused; it clears only this temporary's label,
            // leaving m_slots untouched.
            Slot gone{label, {}, 0};
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, LabelAttribute(label)};
            std::vector<CK_OBJECT_HANDLE> found;
            if (!Check(FindAll(t, 2, &found), "C_FindObjects")) continue;
            // If nothing is found, the failed create left no object and no ledger line is needed.
            if (!found.empty()) Destroy(gone);
        }
        return CKR_OK;
    }

private:
    // Odd slots hold private objects.
    void Create(Slot& slot, unsigned index) {
        const bool isPrivate = index % 2 == 1;
        const std::string label =
            "wr-" + Pid() + "-" + std::to_string(index) + "-" + std::to_string(++slot.generation);
        // The first generation uses kValueSizes[1], 900 bytes.
        Bytes value = RandomValue(kValueSizes[slot.generation % 3]);
        CK_OBJECT_HANDLE h = 0;
        if (!CreateData(m_ledger, label, value, isPrivate, &h)) {
            // A failed call may still have created the object, so its label is queued for Refind.
            // The slot stays empty and gets a new generation on its next turn.
            m_left.push_back(label);
            return;
        }
        slot.label = label;
        slot.value = value;
    }

    void Rewrite(Slot& slot, size_t size) {
        CK_OBJECT_HANDLE h = 0;
        if (!Check(Find(slot, &h), "finding its object")) return;
        Bytes value = RandomValue(size);
        // slot.value changes only after the ledger has recorded the set as done.
        if (!SetValue(m_ledger, slot.label, h, value)) return;
        slot.value = value;
        Bytes back;
        // Reads back through the same handle and compares byte by byte.
        if (Check(Attribute(h, CKA_VALUE, &back), "C_GetAttributeValue"))
            Check(back == value ? CKR_OK : CKR_GENERAL_ERROR, "reading back the value just set");
    }

    void Destroy(Slot& slot) {
        CK_OBJECT_HANDLE h = 0;
        if (!Check(Find(slot, &h), "finding its object")) {
            // An object that cannot be found empties the slot without any ledger line, so the next
            // turn creates a new label.
            slot.label.clear();
            return;
        }
        // A failed destroy keeps the label, so the slot goes on being rewritten until its next
        // destroy turn.
        if (!DestroyData(m_ledger, slot.label, h)) return;
        slot.label.clear();
    }

    LedgerWriter m_ledger;
    Slot m_slots[kSlots];
    std::vector<std::string> m_left;
    unsigned m_round = 0;
};

// An on-token key pair generated, used to sign (verified by the module and by OpenSSL) and
// destroyed, each round under a new label.
class KeyGenerator : public Role {
public:
    KeyGenerator(const std::string& pin, const std::string& dir)
        : Role("keygen", pin, dir, true), m_ledger(dir, "keygen-" + Pid()) {}

protected:
    void Round() override {
        // Pairs left by an earlier failed generation are destroyed before a new one is made.
        if (!m_left.empty()) Refind();
        const std::string label = "kg-" + Pid() + "-" + std::to_string(++m_round);
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        // Tried before the call, so if generation dies or fails the ledger allows both present and
        // gone.
        m_ledger.Tried("genkey", label);
        const CK_RV rv = hmtest::RsaKeyPairRequest(label, 1024).Generate(f, m_session, &pub, &prv);
        if (!Check(rv, "C_GenerateKeyPair")) {
            // A failed generation may still have left one or both halves on the token; Refind
            // destroys them by label.
            m_left.push_back(label);
            return;
        }
        m_ledger.Done("genkey", label);
        Use(pub, prv);
        // The pair is destroyed whether or not Use succeeded.
        DestroyPair(label);
    }

    // A pair a failed call may have left goes once the session is back.
    CK_RV Refind() override {
        std::vector<std::string> left;
        left.swap(m_left);
        // DestroyPair writes its own tried and done lines for each leftover label.
        for (const std::string& label : left) DestroyPair(label);
        return CKR_OK;
    }

private:
    void Use(CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE prv) {
        // 128 bytes is the signature length for the 1024-bit key made in Round.
        Bytes message = RandomValue(48), signature(128);
        CK_ULONG length = signature.size();
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (!Check(f->C_SignInit(m_session, &mechanism, prv), "C_SignInit") ||
            !Check(f->C_Sign(m_session, message.data(), message.size(), signature.data(), &length),
                   "C_Sign"))
            return;
        signature.resize(length);
        ++m_tally.signatures;
        if (Check(f->C_VerifyInit(m_session, &mechanism, pub), "C_VerifyInit"))
            Check(f->C_Verify(m_session, message.data(), message.size(), signature.data(),
                              signature.size()),
                  "C_Verify");
        Bytes n, e;
        if (!Check(Attribute(pub, CKA_MODULUS, &n), "C_GetAttributeValue") ||
            !Check(Attribute(pub, CKA_PUBLIC_EXPONENT, &e), "C_GetAttributeValue"))
            return;
        // The public key is rebuilt from the attributes read back and checked with OpenSSL
        // independently of the module; EVP_PKEY_free accepts nullptr.
        EVP_PKEY* key = hmtest::RsaPublic(n, e);
        if (key == nullptr || !hmtest::RsaVerify(key, EVP_sha256(), message, signature)) {
            ++m_tally.badSignatures;
            std::fprintf(stderr, "keygen: OpenSSL does not verify a signature\n");
        }
        EVP_PKEY_free(key);
    }

    // Every key of the label, private half first.
    void DestroyPair(const std::string& label) {
        // The tried line is written before any search, even if no half exists.
        m_ledger.Tried("destroykey", label);
        bool all = true;
        for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, LabelAttribute(label)};
            std::vector<CK_OBJECT_HANDLE> found;
            // A failed search returns with only the tried line, so the ledger keeps allowing the
            // pair to be present.
            if (!Check(FindAll(t, 2, &found), "C_FindObjects")) return;
            for (CK_OBJECT_HANDLE h : found)
                all = Check(f->C_DestroyObject(m_session, h), "C_DestroyObject") && all;
        }
        // The done line needs every found half destroyed; finding no halves at all also counts as
        // done.
        if (all) m_ledger.Done("destroykey", label);
    }

    LedgerWriter m_ledger;
    std::vector<std::string> m_left;
    unsigned long m_round = 0;
};

// Long-lived and logged in: each round lists every data object and checks what it lists against
// the ledgers, read just before and just after the listing.
class Reader : public Role {
public:
    Reader(const std::string& pin, const std::string& dir)
        : Role("reader", pin, dir, true), m_ledger(dir) {}

protected:
    void Round() override {
        // Forgetting labels whose destruction is done means that listing one of them becomes a
        // finding.
        m_ledger.Update();
        m_ledger.ForgetGone();
        std::map<std::string, size_t> known;
        // Records how many entries each label had before the listing; entries read later describe
        // changes that may have overlapped it.
        for (const auto& entry : m_ledger.Data()) known[entry.first] = entry.second.size();
        std::vector<std::pair<std::string, std::string>> listed;
        if (!Check(ListData(&listed), "listing the data objects")) return;
        // The second read lets changes that began during the listing count as allowed.
        m_ledger.Update();
        std::map<std::string, std::vector<std::string>> seen;
        for (const auto& item : listed) seen[item.first].push_back(item.second);
        for (const auto& item : seen) {
            const Ledger::History* history = Ledger::Find(m_ledger.Data(), item.first);
            // A label is never used twice, so two listed objects with one label is a finding.
            if (item.second.size() > 1) Finding("stale read: " + item.first + " listed twice");
            // The label has no history: either the ledger had forgotten it as destroyed before the
            // listing, or it never wrote it.
            if (history == nullptr) Finding("stale read: " + item.first + " listed, but gone");
        }
        for (const auto& entry : m_ledger.Data()) {
            LedgerState state;
            auto it = seen.find(entry.first);
            // Only the first listed value is compared; a duplicate was already reported above.
            if (it != seen.end()) state = LedgerState{true, it->second.front()};
            auto before = known.find(entry.first);
            // A label first read after the listing has knownBefore 0, so gone and every one of its
            // entries are allowed.
            const size_t knownBefore = before == known.end() ? 0 : before->second;
            // Example: for entries {tried create A, done create A, tried set B} with 3 known
            // before, the allowed states are {A, B}. Listing it as missing is then a finding.
            if (!Ledger::Allows(&entry.second, knownBefore, state)) {
                std::string history;
                for (const LedgerEntry& e : entry.second)
                    history += std::string(e.done ? " done:" : " tried:") +
                               (e.state.exists ? e.state.value : "gone");
                Finding("stale read: " + entry.first +
                        (state.exists ? " listed as " + state.value : " not listed") +
                        "; ledger (" + std::to_string(knownBefore) + " known before):" + history);
            }
        }
    }

private:
    Ledger m_ledger;
};

// Logs in and out, lists, and writes public data objects (one of many token writes among them)
// in a file of the victims' own ledger; it cleans up what an earlier victim died with.
class Victim : public Role {
public:
    Victim(const std::string& pin, const std::string& dir)
        : Role("victim", pin, dir, false),
          m_login("victim", pin, dir),
          m_lister("victim", pin, dir),
          m_ledger(dir, "victims") {}

    CK_RV SetUp() override {
        // m_login's SetUp only finds a slot; the session for the cleanup below comes from
        // OpenSession.
        CK_RV rv = m_login.SetUp();
        if (rv == CKR_OK) rv = OpenSession();
        std::vector<std::pair<std::string, std::string>> listed;
        if (rv == CKR_OK) rv = ListData(&listed);
        for (const auto& item : listed) {
            // After the first error, the remaining labels are skipped and that error is returned.
            // Only labels with the victims' "vi-" prefix are cleaned up.
            if (rv != CKR_OK || item.first.rfind("vi-", 0) != 0) continue;
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, LabelAttribute(item.first)};
            CK_OBJECT_HANDLE h = 0;
            // Tried before the search, so the ledger allows the object to be present or gone even
            // if this destroy fails or the process dies.
            m_ledger.Tried("destroy", item.first);
            rv = FindOne(t, 2, &h);
            if (rv == CKR_OK) rv = f->C_DestroyObject(m_session, h);
            if (rv == CKR_OK) m_ledger.Done("destroy", item.first);
        }
        return rv;
    }

protected:
    void Round() override {
        // Each nested role keeps its own tally and lost flag, and recovers on its own Run.
        m_login.Run();
        m_lister.Run();
        const std::string label = "vi-" + Pid() + "-" + std::to_string(++m_round);
        CK_OBJECT_HANDLE h = 0;
        if (!CreateData(m_ledger, label, RandomValue(48), false, &h)) return;
        // The largest size, 2600 bytes, is the value kValueSizes describes as taking many token
        // writes.
        if (!SetValue(m_ledger, label, h, RandomValue(kValueSizes[2]))) return;
        // A failure at create or set leaves the object on the token; the next victim's SetUp
        // destroys it.
        DestroyData(m_ledger, label, h);
    }

private:
    LoginLoop m_login;
    Lister m_lister;
    LedgerWriter m_ledger;
    unsigned long m_round = 0;
};

// Once, when everything else stopped: every data object and key pair against the ledgers (the
// last done state of each label, or a state tried after it), no half pair, then everything
// destroyed and a probe pair made, used and destroyed. Each finding counts.
class Checker : public Role {
public:
    Checker(const std::string& pin, const std::string& dir)
        : Role("checker", pin, dir, true), m_ledger(dir) {}
    bool Once() const override { return true; }

protected:
    void Round() override {
        // There is no ForgetGone here, so a label whose destruction is done stays in the ledger
        // and must be absent from the token.
        m_ledger.Update();
        CheckData();
        CheckKeys();
        DestroyEverything();
        Probe();
    }

private:
    void CheckData() {
        std::vector<std::pair<std::string, std::string>> listed;
        if (!Check(ListData(&listed), "listing the data objects")) return;
        std::map<std::string, std::vector<std::string>> seen;
        for (const auto& item : listed) seen[item.first].push_back(item.second);
        // A label listed twice, or listed with no ledger history, counts as one finding.
        for (const auto& item : seen)
            if (item.second.size() > 1 || Ledger::Find(m_ledger.Data(), item.first) == nullptr)
                Finding("ledger: " + item.first + " on the token, not as the ledger has it");
        for (const auto& entry : m_ledger.Data()) {
            auto it = seen.find(entry.first);
            const LedgerState state =
                it == seen.end() ? LedgerState{} : LedgerState{true, it->second.front()};
            // All entries count as known, so the allowed states are the last done state and every
            // state tried after it. For {done create A, tried set B}, either A or B passes.
            if (!Ledger::Allows(&entry.second, entry.second.size(), state))
                Finding("ledger: " + entry.first +
                        (state.exists ? " holds " + state.value : " is missing"));
        }
    }

    // label -> (public halves, private halves)
    std::map<std::string, std::pair<int, int>> Keys() {
        std::map<std::string, std::pair<int, int>> keys;
        // Failed searches and labels that cannot be read are skipped, so those halves go
        // uncounted.
        for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
            std::vector<CK_OBJECT_HANDLE> found;
            if (!Check(FindAll(t, 1, &found), "C_FindObjects")) continue;
            for (CK_OBJECT_HANDLE h : found) {
                Bytes label;
                if (!Check(Attribute(h, CKA_LABEL, &label), "C_GetAttributeValue")) continue;
                auto& count = keys[std::string(label.begin(), label.end())];
                (cls == CKO_PUBLIC_KEY ? count.first : count.second) += 1;
            }
        }
        return keys;
    }

    void CheckKeys() {
        const auto keys = Keys();
        // A label is reported when its counts differ or either count exceeds one.
        for (const auto& k : keys)
            if (k.second.first != k.second.second || k.second.first > 1)
                Finding("ledger: key " + k.first + " with " + std::to_string(k.second.first) +
                        " public and " + std::to_string(k.second.second) + " private halves");
        for (const auto& entry : m_ledger.Keys()) {
            auto it = keys.find(entry.first);
            // Key entries carry "-", which Apply stores as an empty value, so presence alone is
            // compared. One public half counts as present.
            const LedgerState state{it != keys.end() && it->second.first > 0, ""};
            if (!Ledger::Allows(&entry.second, entry.second.size(), state))
                Finding("ledger: key pair " + entry.first +
                        (state.exists ? " on the token" : " is missing"));
        }
    }

    // Every token object: data objects, keys and containers (which go with their last key).
    void DestroyEverything() {
        CK_BBOOL yes = CK_TRUE;
        // Searching by CKA_TOKEN restricts this to token objects. Data objects go first, then
        // private keys, then public keys.
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}};
        for (CK_OBJECT_CLASS cls : {CKO_DATA, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            CK_ATTRIBUTE byClass[] = {t[0], {CKA_CLASS, &cls, sizeof cls}};
            std::vector<CK_OBJECT_HANDLE> found;
            if (!Check(FindAll(byClass, 2, &found), "C_FindObjects")) continue;
            for (CK_OBJECT_HANDLE h : found)
                if (f->C_DestroyObject(m_session, h) != CKR_OK)
                    Finding("ledger: an object that cannot be destroyed");
        }
        std::vector<CK_OBJECT_HANDLE> left;
        // A final search over every token object, of any class, reports whatever is left.
        if (Check(FindAll(t, 1, &left), "C_FindObjects") && !left.empty())
            Finding("ledger: " + std::to_string(left.size()) + " token objects left");
    }

    void Probe() {
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        // The fixed label cannot clash with ledger labels, and every token key was destroyed just
        // before.
        if (!Check(hmtest::RsaKeyPairRequest("soak-probe", 1024).Generate(f, m_session, &pub, &prv),
                   "C_GenerateKeyPair of the probe"))
            return;
        Bytes message = RandomValue(32), signature(128);
        CK_ULONG length = signature.size();
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (Check(f->C_SignInit(m_session, &mechanism, prv), "C_SignInit") &&
            Check(f->C_Sign(m_session, message.data(), message.size(), signature.data(), &length),
                  "C_Sign") &&
            Check(f->C_VerifyInit(m_session, &mechanism, pub), "C_VerifyInit"))
            Check(f->C_Verify(m_session, message.data(), message.size(), signature.data(), length),
                  "C_Verify");
        // Both halves are destroyed whether or not signing and verifying succeeded.
        Check(f->C_DestroyObject(m_session, prv), "C_DestroyObject of the probe");
        Check(f->C_DestroyObject(m_session, pub), "C_DestroyObject of the probe");
    }

    Ledger m_ledger;
};

}  // namespace

std::unique_ptr<Role> MakeRole(const std::string& name, const std::string& pin,
                               const std::string& dir) {
    // An unknown name returns nullptr. LoginLoop and Lister take the name given here as their role
    // name.
    if (name == "signer") return std::make_unique<Signer>(pin, dir);
    if (name == "login") return std::make_unique<LoginLoop>(name, pin, dir);
    if (name == "objects") return std::make_unique<ObjectLoop>(pin, dir);
    if (name == "lister") return std::make_unique<Lister>(name, pin, dir);
    if (name == "writer") return std::make_unique<Writer>(pin, dir);
    if (name == "keygen") return std::make_unique<KeyGenerator>(pin, dir);
    if (name == "reader") return std::make_unique<Reader>(pin, dir);
    if (name == "victim") return std::make_unique<Victim>(pin, dir);
    if (name == "checker") return std::make_unique<Checker>(pin, dir);
    return nullptr;
}

}  // namespace soak
