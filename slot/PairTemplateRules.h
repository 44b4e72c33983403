// What the templates of a key pair may ask of its generation, checked before anything of it is
// made or sent to the token: each half of its own class, an RSA pair of the RSA key type, and an
// RSA pair for the token of a modulus size the token's mechanism information gives.
#pragma once

#include "runtime/pkcs11.h"

class CTokenBase;

// CKR_OK, or the standard code of the first ask no pair can come of: CKR_TEMPLATE_INCONSISTENT
// for a class or key type the mechanism does not make (or an attribute given twice with two
// values, of which the check would read one and the key keep the other), CKR_KEY_SIZE_RANGE for
// a modulus size outside the range C_GetMechanismInfo answers. The SM2 generation makes its key
// type whatever the template says, so only its classes are checked.
CK_RV CheckPairTemplates(CTokenBase* token, CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* pub,
                         CK_ULONG pubCount, const CK_ATTRIBUTE* prv, CK_ULONG prvCount);
