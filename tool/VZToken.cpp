/*
 * Turns a PKCS#11 slot into the window's token view. setSlotId rebuilds the slot object, opens its
 * session and lists the on-token certificates. Each certificate's usage is looked up through the
 * public key sharing its CKA_ID, and the certificate is stored under a "<slot>-<number>-<kind>"
 * key. The PIN, label and retry-count operations reuse the slot's cached session and translate
 * module results into the TokenResultCode values.
 */
#include "tool/VZToken.h"

#include <string.h>
#include <strings.h>

#include <cstdio>

#include "runtime/SecureBytes.h"

namespace hm {

namespace {

// A search template entry for a CK_ULONG value.
CK_ATTRIBUTE UlongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
    return CK_ATTRIBUTE{type, value, sizeof *value};
}

// Reads the attributes of `object` into buffers sized by a first length query.
bool ReadAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object,
                    std::vector<CK_ATTRIBUTE_TYPE> types, std::vector<std::vector<uint8_t>>& out) {
    std::vector<CK_ATTRIBUTE> tmpl;
    // First pass: with null buffers the module only fills in each attribute's length.
    for (CK_ATTRIBUTE_TYPE t : types) tmpl.push_back(CK_ATTRIBUTE{t, nullptr, 0});
    if (f->C_GetAttributeValue(s, object, tmpl.data(), tmpl.size()) != CKR_OK) return false;
    out.assign(types.size(), {});
    for (size_t i = 0; i < tmpl.size(); ++i) {
        out[i].assign(tmpl[i].ulValueLen, 0);
        tmpl[i].pValue = out[i].data();
    }
    // Second pass into buffers of exactly those lengths. out keeps the order of `types`.
    return f->C_GetAttributeValue(s, object, tmpl.data(), tmpl.size()) == CKR_OK;
}

}  // namespace

long TokenResultOf(CK_RV rv) {
    switch (rv) {
        // Every return value not listed here collapses into kTokenOtherError.
        case CKR_OK: return kTokenOk;
        case CKR_PIN_INCORRECT: return kTokenPinIncorrect;
        case CKR_CANCEL: return kTokenCancelled;
        case CKR_PIN_LOCKED: return kTokenPinLocked;
        default: return kTokenOtherError;
    }
}

VZToken::VZToken(CK_FUNCTION_LIST* functions, _AUX_FUNC_LIST* aux)
    : m_pFunc(functions), m_pAuxFunc(aux), m_slot(std::make_unique<VZSlot>(functions)) {}

void VZToken::setSlotId(CK_SLOT_ID id) {
    m_certsArray.clear();
    // Replacing the slot object destroys the old one, and with it the old session.
    m_slot = std::make_unique<VZSlot>(m_pFunc);
    m_slot->setSlotId(id);
    readCerts();
}

const VZCertInfo* VZToken::findCert(const std::string& key) const {
    for (const auto& [k, info] : m_certsArray)
        if (k == key) return info.get();
    return nullptr;
}

std::vector<VZToken::RawCert> VZToken::readCertificates(CK_SESSION_HANDLE session) {
    CK_ULONG certClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {UlongAttr(CKA_CLASS, &certClass), {CKA_TOKEN, &onToken, 1}};
    std::vector<RawCert> certs;
    // The search covers certificate objects stored on the token, not session objects.
    if (m_pFunc->C_FindObjectsInit(session, tmpl, 2) != CKR_OK) return certs;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    // One handle per call; the loop ends when the search is exhausted (count 0) or a call fails.
    while (m_pFunc->C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1) {
        std::vector<std::vector<uint8_t>> values;
        // A certificate whose attributes cannot be read ends the listing, and later certificates
        // are not reported.
        if (!ReadAttributes(m_pFunc, session, object, {CKA_ID, CKA_VALUE}, values)) break;
        // values[0] is CKA_ID and values[1] is CKA_VALUE, following the order of the type list.
        certs.push_back(RawCert{std::move(values[1]), std::move(values[0])});
    }
    m_pFunc->C_FindObjectsFinal(session);
    return certs;
}

// "sig" when the certificate's public key says it does not encrypt, else "exh".
std::string VZToken::certKind(CK_SESSION_HANDLE session, const std::vector<uint8_t>& id) {
    CK_ULONG keyClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {UlongAttr(CKA_CLASS, &keyClass),
                           {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
    // No matching key, or a failed search, counts as an encryption certificate.
    if (m_pFunc->C_FindObjectsInit(session, tmpl, 2) != CKR_OK) return "exh";
    // Default "exh": it is replaced only when a matching key's CKA_ENCRYPT reads as false.
    std::string kind = "exh";
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    if (m_pFunc->C_FindObjects(session, &key, 1, &count) == CKR_OK && count == 1) {
        std::vector<std::vector<uint8_t>> values;
        if (ReadAttributes(m_pFunc, session, key, {CKA_ENCRYPT}, values) && !values[0].empty() &&
            values[0][0] == 0)
            kind = "sig";
    }
    m_pFunc->C_FindObjectsFinal(session);
    return kind;
}

void VZToken::readCerts() {
    CK_SESSION_HANDLE session = 0;
    if (m_pFunc == nullptr || m_slot->getSessionHandle(&session) != CKR_OK) return;
    std::vector<RawCert> certs = readCertificates(session);
    std::vector<std::string> kinds;
    // Kinds are looked up only after the certificate search is finalized: PKCS#11 allows one
    // active find per session, and certKind starts its own.
    for (const RawCert& cert : certs) kinds.push_back(certKind(session, cert.id));
    // Numbers start at 1 in listing order. For example, the second certificate of slot 3 with kind
    // "sig" gets the key "3-2-sig".
    for (size_t i = 0; i < certs.size(); ++i) addCert(std::move(certs[i].value), kinds[i], i + 1);
}

void VZToken::addCert(std::vector<uint8_t> der, const std::string& kind, unsigned long number) {
    char key[64];
    // Two unsigned longs plus separators stay well under 64 bytes, so the key is never cut.
    std::snprintf(key, sizeof key, "%lu-%lu-", static_cast<unsigned long>(m_slot->getSlotId()),
                  number);
    m_certsArray.emplace_back(key + kind, std::make_unique<VZCertInfo>(std::move(der), kind,
                                                                       number, CertTextForm::Tool));
}

long VZToken::getRetryTimes() {
    CK_SESSION_HANDLE session = 0;
    if (m_pAuxFunc == nullptr || m_pAuxFunc->E_GetPinRetryCount == nullptr ||
        m_slot->getSessionHandle(&session) != CKR_OK)
        return 6;
    CK_ULONG count = 0;
    // A failed query says nothing about the PIN: it must not read as a locked token.
    if (m_pAuxFunc->E_GetPinRetryCount(session, CKU_USER, &count) != CKR_OK) return 6;
    return static_cast<long>(count);
}

long VZToken::changeTokenName(const std::string& label) {
    if (m_pAuxFunc == nullptr || m_pAuxFunc->E_SetTokenLabel == nullptr) return kTokenCancelled;
    // The label goes to the module as a C string, so it ends at its first NUL.
    const CK_RV rv = m_pAuxFunc->E_SetTokenLabel(m_slot->getSlotId(), nullptr, 0, 0, label.c_str());
    return rv == CKR_OK ? kTokenOk : kTokenCancelled;
}

long VZToken::changePassword(std::string& oldPin, std::string& newPin) {
    struct Wipe {
        std::string& a;
        std::string& b;
        ~Wipe() {
            SecureWipe(a.data(), a.size());
            SecureWipe(b.data(), b.size());
            a.clear();
            b.clear();
        }
    } wipe{oldPin, newPin};
    CK_SESSION_HANDLE session = 0;
    if (m_pFunc == nullptr || m_slot->getSessionHandle(&session) != CKR_OK) return kTokenBadInput;
    const CK_RV rv = m_pFunc->C_SetPIN(
        session, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), oldPin.size(),
        reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size());
    // For example, a wrong old PIN gives CKR_PIN_INCORRECT and so kTokenPinIncorrect.
    return TokenResultOf(rv);
}

}  // namespace hm
