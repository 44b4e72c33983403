// The soak's roles: each a client process of the module with its own session, doing one kind of
// work in rounds and counting its calls. A role that loses its session (the token went, the
// session closed) recovers as a careful client does: it closes the session, opens one again
// when the token is back, logs in again when it logs in, and finds what it keeps by label. The
// roles that change token objects keep a ledger of it (SoakLedger.h), against which the reader
// checks what it lists while they run and the checker checks the token once they stopped.
//
//   signer    logged in; signs on the token with its own key pair and verifies each signature
//             with the module and with OpenSSL
//   login     opens a session, logs in, logs out and closes it, over and over
//   objects   public data objects created, found and destroyed
//   lister    slot list, slot and token information, mechanisms, PIN information
//   writer    logged in; private and public data objects created, rewritten (up to 2,600
//             bytes, so that one change takes many token writes), read back and destroyed
//   keygen    logged in; an on-token key pair generated, used to sign and verify, destroyed
//   reader    logged in, long-lived; lists every data object and checks it against the ledgers
//   victim    logs in and out, lists, and writes public data objects; the soak kills it inside an
//             exchange with the token, so while it holds the token and maybe inside a write
//   checker   once, at the end: the token against the ledgers, then every object destroyed and
//             a probe pair generated, used and destroyed
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"
#include "tests/p11clients/SoakLedger.h"

namespace soak {

extern CK_FUNCTION_LIST* f;
extern _AUX_FUNC_LIST* aux;
bool LoadModule(const char* path);

struct Tally {
    unsigned long calls = 0;
    unsigned long failed = 0;
    unsigned long badSignatures = 0;
    unsigned long signatures = 0;
    // What a role read that no ledger allows: stale or wrong reads (the reader), or the
    // findings of the checker.
    unsigned long stale = 0;
};

class Role {
public:
    Role(std::string name, std::string pin, std::string ledgerDir, bool logsIn,
         bool keepsSession = true);
    virtual ~Role() = default;
    virtual CK_RV SetUp();
    // One round, after recovering a session the last round lost.
    void Run();
    // A role that runs once per "go" (the checker).
    virtual bool Once() const { return false; }
    const std::string& Name() const { return m_name; }
    Tally& Counts() { return m_tally; }

protected:
    virtual void Round() = 0;
    // What the role keeps, found again by label after a recovery.
    virtual CK_RV Refind() { return CKR_OK; }

    // Counts the call; a failure is logged with its function and code, and one that may have
    // cost the session makes the next round recover first.
    bool Check(CK_RV rv, const char* what);
    void Finding(const std::string& what);
    CK_RV OpenSession();
    CK_RV FindAll(CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>* out);
    // The one object of the template; CKR_GENERAL_ERROR when there is none or more.
    CK_RV FindOne(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out);
    CK_RV Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* out);
    // A token data object made, its value set and its object destroyed, each call counted and
    // noted in the ledger as tried before it and done after it.
    bool CreateData(LedgerWriter& ledger, const std::string& label, const std::vector<CK_BYTE>& value,
                    bool isPrivate, CK_OBJECT_HANDLE* out);
    bool SetValue(LedgerWriter& ledger, const std::string& label, CK_OBJECT_HANDLE h,
                  const std::vector<CK_BYTE>& value);
    bool DestroyData(LedgerWriter& ledger, const std::string& label, CK_OBJECT_HANDLE h);
    // Every data object this session lists: label -> the client's form of its value, a label
    // listed twice once per listing.
    CK_RV ListData(std::vector<std::pair<std::string, std::string>>* out);

    std::string m_name;
    std::string m_pin;
    std::string m_ledgerDir;
    bool m_logsIn;
    bool m_keepsSession;
    CK_SESSION_HANDLE m_session = 0;
    bool m_lost = false;
    Tally m_tally;

private:
    void Recover();
};

// The role of the name (see above); null for an unknown name.
std::unique_ptr<Role> MakeRole(const std::string& name, const std::string& pin,
                               const std::string& ledgerDir);

}  // namespace soak
