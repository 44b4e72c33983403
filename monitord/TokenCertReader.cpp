/*
 * Runs one object search for certificates stored on the token and reads each match's CKA_ID and
 * CKA_VALUE, first the lengths and then the data. After that search is finalized, it looks up, for
 * each certificate, the public key with the same CKA_ID to decide the usage text. Each key lookup
 * opens and finalizes a search of its own.
 */
#include "monitord/TokenCertReader.h"

namespace hm {

namespace {

// Non-const because CK_ATTRIBUTE holds a plain void pointer to the template value.
CK_BBOOL g_true = CK_TRUE;

// CKA_ID and CKA_VALUE: lengths first, then the values.
bool ReadCert(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
              TokenCert* cert) {
    CK_ATTRIBUTE read[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    if (f->C_GetAttributeValue(session, object, read, 2) != CKR_OK) return false;
    // The first call left pValue null, so only the lengths came back; the buffers are sized from
    // them before the second call fills them.
    cert->id.assign(read[0].ulValueLen, 0);
    cert->value.assign(read[1].ulValueLen, 0);
    read[0].pValue = cert->id.data();
    read[1].pValue = cert->value.data();
    if (f->C_GetAttributeValue(session, object, read, 2) != CKR_OK) return false;
    // Trimmed to the lengths the second call reports.
    cert->id.resize(read[0].ulValueLen);
    cert->value.resize(read[1].ulValueLen);
    return true;
}

// "sig" when the public key of that CKA_ID is found once and its CKA_ENCRYPT is false.
std::string UsageOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::vector<uint8_t>& id) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    // "exh" stays in place whenever the search fails, no key matches, CKA_ENCRYPT is not exactly
    // one byte, or its value is true.
    std::string usage = "exh";
    if (f->C_FindObjectsInit(session, tmpl, 2) != CKR_OK) return usage;
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    if (f->C_FindObjects(session, &key, 1, &count) == CKR_OK && count == 1) {
        CK_BBOOL encrypt = CK_TRUE;
        CK_ATTRIBUTE attr = {CKA_ENCRYPT, nullptr, 0};
        // The one-byte length check makes sure the value fits the single CK_BBOOL it is read into.
        if (f->C_GetAttributeValue(session, key, &attr, 1) == CKR_OK && attr.ulValueLen == 1) {
            attr.pValue = &encrypt;
            if (f->C_GetAttributeValue(session, key, &attr, 1) == CKR_OK && encrypt == CK_FALSE)
                usage = "sig";
        }
    }
    // The search is finalized even when C_FindObjects failed after a successful init.
    f->C_FindObjectsFinal(session);
    return usage;
}

}  // namespace

std::vector<TokenCert> ReadTokenCerts(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    std::vector<TokenCert> certs;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &g_true, sizeof g_true}};
    if (f->C_FindObjectsInit(session, tmpl, 2) != CKR_OK) return certs;
    // Reading stops at 20 certificates, at the end of the matches, or at the first failing read,
    // keeping what was read so far.
    while (certs.size() < kMaxTokenCerts) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        // One handle is asked for per call, so any count other than 1 means no further match.
        if (f->C_FindObjects(session, &object, 1, &count) != CKR_OK || count != 1) break;
        TokenCert cert;
        if (!ReadCert(f, session, object, &cert)) break;
        certs.push_back(std::move(cert));
    }
    f->C_FindObjectsFinal(session);
    // The key searches run after the certificate search: a new search ends a running one.
    for (TokenCert& cert : certs) cert.usage = UsageOf(f, session, cert.id);
    return certs;
}

}  // namespace hm
