/*
 * Logs each template entry by name, choosing per entry between a length line and a hex dump.
 */
#include "p11/TemplateDump.h"

#include "p11/NameTables.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"

bool IsSecretAttribute(CK_ATTRIBUTE_TYPE type) {
    if (type == CKA_VALUE) return true;
    // The standard numbers the private RSA parts from CKA_PRIVATE_EXPONENT through CKA_COEFFICIENT
    // in one run.
    if (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) return true;
    if (type >= CKA_VENDOR_DEFINED) return type != CKA_CONTAINER_NAME && type != CKA_KEY_INDEX;
    return false;
}

void DumpTemplate(const char* heading, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    HM_LOG_INFO("%s", heading);
    if (tmpl == nullptr) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = tmpl[i];
        const char* name = CkaName(entry.type);
        // Zero length is tested first, so even a secret entry without a value logs this line.
        if (entry.ulValueLen == 0) {
            HM_LOG_INFO("%s: ulValueLen == 0", name);
        } else if (entry.pValue == nullptr || IsSecretAttribute(entry.type)) {
            HM_LOG_INFO("%s: ulValueLen = %lu", name, entry.ulValueLen);
        } else {
            HM_LOG_HEX(name, static_cast<const unsigned char*>(entry.pValue), entry.ulValueLen);
        }
    }
}
