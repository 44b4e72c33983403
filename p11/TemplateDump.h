// The template dump of the object-creating bodies: one line or hex dump per entry. Secret
// values (CKA_VALUE of any class, the private RSA parts, vendor types we do not know) and
// entries without a value pointer log only their length.
#pragma once

#include "runtime/pkcs11.h"

void DumpTemplate(const char* heading, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
// True for the attribute types whose values never reach the log.
bool IsSecretAttribute(CK_ATTRIBUTE_TYPE type);
