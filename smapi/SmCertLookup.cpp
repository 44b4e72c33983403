/*
 * Looks up certificates and keys on a token through a module's function list and an open session.
 * A certificate is chosen by its number: it is number 1 when its container's public key has a
 * modulus length of kSm2PointLength, and number 0 otherwise. Each search goes through FindAll,
 * which gathers handles in batches. Once a certificate is found, FindContainerKey uses its
 * container name to find the key that signs or verifies with it.
 */
#include "smapi/SmCertLookup.h"

#include "runtime/pkcs11_vendor.h"

namespace hmbank {

namespace {

constexpr CK_ULONG kSm2PointLength = 65;
// Handles asked for per C_FindObjects call.
constexpr CK_ULONG kBatch = 10;

CK_BBOOL g_true = CK_TRUE;

CK_ATTRIBUTE ClassAttr(CK_OBJECT_CLASS* value) {
    return {CKA_CLASS, value, sizeof(CK_OBJECT_CLASS)};
}

CK_ATTRIBUTE ContainerAttr(const Bytes& container) {
    return {CKA_CONTAINER_NAME, const_cast<CK_BYTE*>(container.data()),
            static_cast<CK_ULONG>(container.size())};
}

// Every object that the template finds; the search is ended on every path.
CK_RV FindAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG n,
              std::vector<CK_OBJECT_HANDLE>* found) {
    CK_RV rv = f->C_FindObjectsInit(session, tmpl, n);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE batch[kBatch];
    CK_ULONG count = 0;
    do {
        rv = f->C_FindObjects(session, batch, kBatch, &count);
        if (rv != CKR_OK) break;
        // Clamped so that a count reported above the batch size never makes the insert read past
        // the array.
        if (count > kBatch) count = kBatch;
        found->insert(found->end(), batch, batch + count);
    } while (count == kBatch);
    const CK_RV final = f->C_FindObjectsFinal(session);
    // An error from the search wins over the result of C_FindObjectsFinal.
    return rv != CKR_OK ? rv : final;
}

// CKA_VALUE and CKA_CONTAINER_NAME of a certificate: lengths first, then the values.
CK_RV ReadCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE cert,
                      ActiveCert* out) {
    CK_ATTRIBUTE read[] = {{CKA_VALUE, nullptr, 0}, {CKA_CONTAINER_NAME, nullptr, 0}};
    CK_RV rv = f->C_GetAttributeValue(session, cert, read, 2);
    if (rv != CKR_OK) return rv;
    // The first call had null pValues, so it reported only the lengths. The buffers are sized to
    // those lengths for the second call.
    out->value.assign(read[0].ulValueLen, 0);
    out->container.assign(read[1].ulValueLen, 0);
    read[0].pValue = out->value.data();
    read[1].pValue = out->container.data();
    rv = f->C_GetAttributeValue(session, cert, read, 2);
    if (rv != CKR_OK) return rv;
    // Trimmed to the lengths the second call wrote.
    out->value.resize(read[0].ulValueLen);
    out->container.resize(read[1].ulValueLen);
    return CKR_OK;
}

// Modulus length of the container's public key; CKR_OBJECT_HANDLE_INVALID when it has none.
CK_RV PublicModulusLength(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& container,
                          CK_ULONG* length) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {ClassAttr(&cls), ContainerAttr(container)};
    std::vector<CK_OBJECT_HANDLE> keys;
    const CK_RV rv = FindAll(f, session, tmpl, 2, &keys);
    if (rv != CKR_OK) return rv;
    if (keys.empty()) return CKR_OBJECT_HANDLE_INVALID;
    CK_ATTRIBUTE probe = {CKA_MODULUS, nullptr, 0};
    // A null pValue asks only for the length of CKA_MODULUS. Only the first key found is probed.
    const CK_RV probed = f->C_GetAttributeValue(session, keys.front(), &probe, 1);
    if (probed == CKR_OK) *length = probe.ulValueLen;
    return probed;
}

CK_RV FindCertificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                       std::vector<CK_OBJECT_HANDLE>* certs) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {ClassAttr(&cls), {CKA_TOKEN, &g_true, sizeof g_true}};
    return FindAll(f, session, tmpl, 2, certs);
}

}  // namespace

CK_RV FindActiveCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, int number,
                            ActiveCert* out) {
    std::vector<CK_OBJECT_HANDLE> certs;
    const CK_RV rv = FindCertificates(f, session, &certs);
    if (rv != CKR_OK) return rv;
    for (CK_OBJECT_HANDLE cert : certs) {
        ActiveCert candidate;
        CK_RV one = ReadCertificate(f, session, cert, &candidate);
        if (one == CKR_ATTRIBUTE_TYPE_INVALID) continue;  // no container: no key either
        if (one != CKR_OK) return one;
        one = PublicModulusLength(f, session, candidate.container, &candidate.modulusLength);
        if (one == CKR_OBJECT_HANDLE_INVALID) continue;  // no public key: not a candidate
        if (one != CKR_OK) return one;
        // The first certificate whose kind matches the number wins. A number other than 0 or 1
        // matches none, so the result is CKR_OBJECT_HANDLE_INVALID.
        const bool sm2 = candidate.modulusLength == kSm2PointLength;
        if ((number == 1 && sm2) || (number == 0 && !sm2)) {
            *out = std::move(candidate);
            return CKR_OK;
        }
    }
    return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CountCertificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ULONG* count) {
    std::vector<CK_OBJECT_HANDLE> certs;
    const CK_RV rv = FindCertificates(f, session, &certs);
    *count = certs.size();
    return rv;
}

CK_RV FindContainerKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& container,
                       KeyUse use, CK_OBJECT_HANDLE* key) {
    // Signing looks for a private key by container name alone. Verifying also needs a token object
    // that can encrypt.
    CK_OBJECT_CLASS cls = use == KeyUse::Sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    std::vector<CK_ATTRIBUTE> tmpl = {ClassAttr(&cls), ContainerAttr(container)};
    if (use == KeyUse::Verify) {
        tmpl.push_back({CKA_TOKEN, &g_true, sizeof g_true});
        tmpl.push_back({CKA_ENCRYPT, &g_true, sizeof g_true});
    }
    std::vector<CK_OBJECT_HANDLE> keys;
    CK_RV rv = FindAll(f, session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &keys);
    if (rv == CKR_OK && keys.empty() && use == KeyUse::Verify) {
        // A signature certificate's key does not encrypt: look again without CKA_ENCRYPT.
        tmpl.pop_back();
        rv = FindAll(f, session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &keys);
    }
    if (rv != CKR_OK) return rv;
    // Only the first handle is used, and an invalid one counts as no key.
    if (keys.empty() || keys.front() == CK_INVALID_HANDLE) return CKR_KEY_HANDLE_INVALID;
    *key = keys.front();
    return CKR_OK;
}

}  // namespace hmbank
