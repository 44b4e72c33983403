// Bodies of C_GenerateKeyPair and C_GenerateKey: the checks of the body, then the slot's key
// generation under the slot lock (on the token this can take seconds).
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "p11/TemplateDump.h"
#include "runtime/MessageLogger.h"

using namespace p11frame;

namespace p11body {

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        !TemplateReadable(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        !TemplateReadable(pPrivateKeyTemplate, ulPrivateKeyAttributeCount)) {
        return CKR_ARGUMENTS_BAD;
    }
    DumpTemplate("C_GenerateKeyPair(), the  public key's template is:", pPublicKeyTemplate,
                 ulPublicKeyAttributeCount);
    DumpTemplate("C_GenerateKeyPair(), the  private key's template is:", pPrivateKeyTemplate,
                 ulPrivateKeyAttributeCount);
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kReadWrite | kUserLoggedIn | kCheckUpdate);
    if (rv != CKR_OK) return rv;
    SlotSessionRef ref = frame.target.Ref();
    return frame.target.slot->GenerateKeyPair(
        pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
        ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey, &ref);
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (pMechanism == nullptr || phKey == nullptr || !TemplateReadable(pTemplate, ulCount)) {
        return CKR_ARGUMENTS_BAD;
    }
    SessionFrame frame;
    // A token key is stored as a create is: from this process's objects brought up to date.
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kCheckUpdate);
    if (rv != CKR_OK) return rv;
    SlotSessionRef ref = frame.target.Ref();
    rv = frame.target.slot->GenerateKey(pMechanism, pTemplate, ulCount, phKey, &ref);
    HM_LOG_INFO("Generated key handle 0x%08lX", *phKey);
    return rv;
}

}  // namespace p11body
