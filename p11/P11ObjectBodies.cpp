// Bodies of the object functions: create, destroy, read and change attributes, search.
#include <cstring>

#include "p11/NameTables.h"
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "p11/TemplateDump.h"
#include "runtime/MessageLogger.h"
#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"

using namespace p11frame;

namespace {

// The frame of the object bodies (entered initialised, mostly with the objects made current)
// and the object attributes their checks read.
class ObjectFrame : public SessionFrame {
public:
    // The attribute bodies' entry: a security officer's session reads and changes no object.
    // extraSteps: kViewOnly for a read, which keeps to this process's objects.
    CK_RV EnterForAttributes(CK_SESSION_HANDLE hSession, unsigned extraSteps = 0) {
        // Enter runs the given steps, and kReadState makes it fill state, which the check below
        // and the bodies' privacy tests read. Any failure of Enter is returned unchanged.
        CK_RV rv = Enter(hSession, kNeedsInit | kCheckUpdate | kReadState | extraSteps);
        if (rv != CKR_OK) return rv;
        // A security officer's session is refused with CKR_SESSION_HANDLE_INVALID rather than a
        // login error, so for the attribute bodies such a handle looks the same as an unknown one.
        return state == CKS_RW_SO_FUNCTIONS ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
    }
    CK_BBOOL BoolOf(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, CK_BBOOL fallback) {
        // The return code of GetObjectBoolAttr is ignored, so the result is fallback whenever the
        // call writes nothing. Callers pick the fallback to fit their check: C_SetAttributeValue
        // reads CKA_MODIFIABLE with CK_TRUE, so an object whose read writes nothing counts as
        // modifiable.
        CK_BYTE value = fallback;
        target.session->GetObjectBoolAttr(*target.slot, hObject, type, &value);
        return value;
    }

    // The object's privacy: an object without CKA_PRIVATE counts as private, and so does one
    // that a log-off deleted; another unknown handle as public, so that the session's own
    // refusal of the handle comes through.
    bool IsPrivateObject(CK_OBJECT_HANDLE hObject) {
        // The value starts at CK_TRUE, so a successful read that writes nothing leaves the object
        // private.
        CK_BYTE value = CK_TRUE;
        CK_RV rv = target.session->GetObjectBoolAttr(*target.slot, hObject, CKA_PRIVATE, &value);
        // For an invalid handle the slot decides. A handle it reports as deleted by a log-off
        // counts as private, so a public session gets CKR_USER_NOT_LOGGED_IN. Any other invalid
        // handle counts as public, so the session call that follows reports the bad handle itself.
        if (rv == CKR_OBJECT_HANDLE_INVALID) return target.slot->IsLoggedOffObject(hObject);
        // A bad session counts as public, so the later session call returns its own session error
        // instead of a login error.
        if (rv == CKR_SESSION_HANDLE_INVALID) return false;
        return value != CK_FALSE;
    }
};

// For CKC_X_509 only CKA_ID, CKA_ISSUER and CKA_SERIAL_NUMBER may change. Any other type falls to
// the attribute-certificate list. CheckChanges refuses types other than the two certificate kinds
// before calling this, so that branch serves CKC_X_509_ATTR_CERT.
bool IsAllowedCertificateChange(CK_ULONG certType, CK_ATTRIBUTE_TYPE type) {
    if (certType == CKC_X_509) {
        return type == CKA_ID || type == CKA_ISSUER || type == CKA_SERIAL_NUMBER;
    }
    return type == CKA_AC_ISSUER || type == CKA_ATTR_TYPES || type == CKA_SERIAL_NUMBER;
}

// The per-entry checks of C_SetAttributeValue; certType is set for certificates only.
CK_RV CheckChanges(ObjectFrame& frame, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* tmpl,
                   CK_ULONG count, const CK_ULONG* certType) {
    // Entries are checked in order and the first failure decides the result. Nothing is written
    // until every entry passes, because the body calls SetAttributeValue only after CKR_OK. With
    // an empty template no check runs, even for a certificate of another type.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = tmpl[i];
        if (entry.type == CKA_SENSITIVE || entry.type == CKA_EXTRACTABLE) {
            // A missing value, or a length other than one CK_BBOOL, is refused before the value is
            // dereferenced.
            if (entry.pValue == nullptr || entry.ulValueLen != sizeof(CK_BBOOL)) {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            CK_BBOOL wanted = *static_cast<const CK_BBOOL*>(entry.pValue);
            // CKA_SENSITIVE may be set but never cleared. Asking for CK_FALSE on an object that
            // reads true is refused, while an unreadable value counts as not sensitive.
            if (entry.type == CKA_SENSITIVE && !wanted &&
                frame.BoolOf(hObject, CKA_SENSITIVE, CK_FALSE)) {
                return CKR_ATTRIBUTE_READ_ONLY;
            }
            // CKA_EXTRACTABLE may be cleared but never set again. Asking for CK_TRUE when the
            // object reads false is refused, while an unreadable value counts as extractable.
            if (entry.type == CKA_EXTRACTABLE && wanted &&
                !frame.BoolOf(hObject, CKA_EXTRACTABLE, CK_TRUE)) {
                return CKR_ATTRIBUTE_READ_ONLY;
            }
        }
        // For a certificate, every entry must also be on its type's list. For example, CKA_LABEL
        // in a template for a CKC_X_509 certificate gives CKR_ATTRIBUTE_READ_ONLY.
        if (certType != nullptr) {
            if (*certType != CKC_X_509 && *certType != CKC_X_509_ATTR_CERT) {
                return CKR_OBJECT_HANDLE_INVALID;
            }
            if (!IsAllowedCertificateChange(*certType, entry.type)) return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

}  // namespace

namespace p11body {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    // The arguments are checked before Enter, so a bad template or a null handle pointer gives
    // CKR_ARGUMENTS_BAD whatever the module's state.
    if (!TemplateReadable(pTemplate, ulCount) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    DumpTemplate("C_CreateObject(), the template is:", pTemplate, ulCount);
    ObjectFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kCheckUpdate);
    if (rv != CKR_OK) return rv;
    SlotSessionRef ref = frame.target.Ref();
    return frame.target.slot->CreateObject(pTemplate, ulCount, phObject, &ref);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    HM_LOG_INFO("C_DestroyObject, hObject = %lx,hSession = %lx", hObject, hSession);
    ObjectFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kCheckUpdate);
    if (rv != CKR_OK) return rv;
    SlotSessionRef ref = frame.target.Ref();
    return frame.target.slot->DestroyObject(hObject, &ref);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (!TemplateReadable(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    HM_LOG_INFO("C_GetAttributeValue(), the template is:");
    HM_LOG_INFO(" hObject = %lx", hObject);
    for (CK_ULONG i = 0; i < ulCount; ++i) HM_LOG_INFO("    %s", CkaName(pTemplate[i].type));
    ObjectFrame frame;
    CK_RV rv = frame.EnterForAttributes(hSession, kViewOnly);
    if (rv != CKR_OK) return rv;
    // Privacy is checked only in public states, so a logged-in user session reads private objects.
    // The values are then filled by the session.
    if (IsPublicState(frame.state) && frame.IsPrivateObject(hObject)) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    return frame.target.session->GetAttributeValue(*frame.target.slot, hObject, pTemplate, ulCount);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (!TemplateReadable(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    ObjectFrame frame;
    CK_RV rv = frame.EnterForAttributes(hSession);
    if (rv != CKR_OK) return rv;
    // The order of checks decides the code returned. A non-modifiable object gives
    // CKR_ATTRIBUTE_READ_ONLY before the session kind or the login is looked at.
    if (!frame.BoolOf(hObject, CKA_MODIFIABLE, CK_TRUE)) return CKR_ATTRIBUTE_READ_ONLY;
    // Only a token object needs a read-write session. A session object passes, and so does an
    // object whose CKA_TOKEN read writes nothing.
    if (frame.BoolOf(hObject, CKA_TOKEN, CK_FALSE) && !frame.target.session->IsReadWrite()) {
        return CKR_SESSION_READ_ONLY;
    }
    if (IsPublicState(frame.state) && frame.IsPrivateObject(hObject)) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    CP11ObjBase* object = frame.target.slot->GetObject(hObject);
    // A missing object, or one without CKA_CLASS, is reported as an invalid handle before any
    // entry is checked.
    CP11ObjAttr* cls = object == nullptr ? nullptr : object->GetAttr(CKA_CLASS);
    if (cls == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // certType stays 0 and is passed only for certificates, so CheckChanges applies the
    // certificate lists to certificates alone.
    CK_ULONG certType = 0;
    const bool isCert = cls->ULONGValue() == CKO_CERTIFICATE;
    if (isCert) {
        CP11ObjAttr* typeAttr = object->GetAttr(CKA_CERTIFICATE_TYPE);
        if (typeAttr == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        certType = typeAttr->ULONGValue();
    }
    rv = CheckChanges(frame, hObject, pTemplate, ulCount, isCert ? &certType : nullptr);
    if (rv != CKR_OK) return rv;
    return frame.target.session->SetAttributeValue(*frame.target.slot, hObject, pTemplate, ulCount);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (!TemplateReadable(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    ObjectFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kCheckUpdate | kViewOnly);
    if (rv != CKR_OK) return rv;
    frame.target.slot->checkCKIDLastByte();
    return frame.target.session->FindObjectsInit(*frame.target.slot, pTemplate, ulCount);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    // Initialisation is checked before the pointers. After that, a null output with
    // ulMaxObjectCount 0 returns CKR_OK without touching the session: (null, 0, null) gives CKR_OK
    // even for an unknown handle.
    if (!IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (phObject == nullptr || pulObjectCount == nullptr) {
        return ulMaxObjectCount == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    }
    // Synced when the view is behind: no handle of an object another process destroyed
    // before this call goes out.
    ObjectFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kCheckUpdate | kViewOnly);
    if (rv != CKR_OK) return rv;
    return frame.target.session->FindObjects(*frame.target.slot, phObject, ulMaxObjectCount,
                                             pulObjectCount);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    // Under the slot, as every other call on the session: another thread's C_FindObjects may be
    // walking the search this ends.
    ObjectFrame frame;
    // Unlike the other search bodies, this has no kCheckUpdate step. Ending a search does not wait
    // for the view to be synced.
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kViewOnly);
    if (rv != CKR_OK) return rv;
    return frame.target.session->FindObjectsFinal();
}

}  // namespace p11body
