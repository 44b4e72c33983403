/*
 * Checks both templates of a key-pair generation before anything is made. Each half is refused for
 * a repeated attribute with conflicting values or a class other than its own, and, for
 * CKM_RSA_PKCS_KEY_PAIR_GEN, for a key type other than CKK_RSA. When either half asks for
 * CKA_TOKEN true, the public half's CKA_MODULUS_BITS is then held to the token's mechanism range.
 */
#include "slot/PairTemplateRules.h"

#include "object/CP11ObjBase.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/SlotObjectFactory.h"
#include "token/CTokenBase.h"

namespace {

// One template with the class it must carry, so both halves go through the same checks in one
// loop.
struct Half {
    const CK_ATTRIBUTE* tmpl;
    CK_ULONG count;
    CK_OBJECT_CLASS cls;
};

// The template gives the attribute, as a CK_ULONG, with another value than `expected`.
bool GivesOther(const Half& half, CK_ATTRIBUTE_TYPE type, CK_ULONG expected) {
    CK_ULONG value = 0;
    // An absent attribute, or one TemplateULong cannot read, counts as agreeing.
    return SlotObjectFactory::TemplateULong(half.tmpl, half.count, type, &value) &&
           value != expected;
}

bool GivesTrue(const Half& half, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{};
    // Absent, null or empty counts as false; any first byte but CK_FALSE counts as true.
    return CP11ObjBase::FindAttrInTemplate(half.tmpl, half.count, type, &a) &&
           a.pValue != nullptr && a.ulValueLen >= 1 &&
           *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
}

}  // namespace

CK_RV CheckPairTemplates(CTokenBase* token, CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* pub,
                         CK_ULONG pubCount, const CK_ATTRIBUTE* prv, CK_ULONG prvCount) {
    const bool rsa = mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    const Half halves[] = {{pub, pubCount, CKO_PUBLIC_KEY}, {prv, prvCount, CKO_PRIVATE_KEY}};
    bool onToken = false;
    for (const Half& half : halves) {
        if (CP11ObjBase::HasConflictingRepeat(half.tmpl, half.count) ||
            GivesOther(half, CKA_CLASS, half.cls) || (rsa && GivesOther(half, CKA_KEY_TYPE, CKK_RSA))) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        // One half on the token takes the other there too.
        onToken = onToken || GivesTrue(half, CKA_TOKEN);
    }
    CK_ULONG bits = 0;
    CK_MECHANISM_INFO info{};
    // The size check needs all of these: an RSA pair for the token, a token, a readable
    // CKA_MODULUS_BITS and a successful GetMechanismInfo. If any is missing, the pair passes.
    // Example: 512 bits against a range of 1024 to 4096 gives CKR_KEY_SIZE_RANGE.
    if (rsa && onToken && token != nullptr &&
        SlotObjectFactory::TemplateULong(pub, pubCount, CKA_MODULUS_BITS, &bits) &&
        token->GetMechanismInfo(mechanism, &info) == CKR_OK &&
        (bits < info.ulMinKeySize || bits > info.ulMaxKeySize)) {
        return CKR_KEY_SIZE_RANGE;
    }
    return CKR_OK;
}
