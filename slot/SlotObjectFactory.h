// Builds a slot's objects from templates: one creator per object class, and the secret key of a
// key-generation mechanism. An object comes back made for the slot (it knows the slot as its
// context) but not listed in it; listing and storing it is the slot's work.
#pragma once

#include "runtime/pkcs11.h"

class CP11ObjBase;
class CSlotContext;

class SlotObjectFactory {
public:
    explicit SlotObjectFactory(CSlotContext& slot) : m_slot(slot) {}
    SlotObjectFactory(const SlotObjectFactory&) = delete;
    SlotObjectFactory& operator=(const SlotObjectFactory&) = delete;

    // The creator of the class; a class without one gives CKR_ATTRIBUTE_VALUE_INVALID.
    CK_RV CreateOfClass(CK_ULONG cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    // Each: CKR_OK and the new object (the caller owns it), or the error and nothing.
    CK_RV _objCreateData(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    CK_RV _objCreateCertificate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    CK_RV _objCreatePublicKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    CK_RV _objCreatePrivateKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    CK_RV _objCreateSecretKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    CK_RV _objCreateMech(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    CK_RV _objCreateContainer(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const;
    // Whether the object the template makes of the class will be private: the template's
    // CKA_PRIVATE when it names one, else the default of the object of that class (and key
    // type), before anything is made or sent to the token. False for a class without a creator.
    bool WillBePrivate(CK_ULONG cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    // The secret key a key-generation mechanism makes, with a random value.
    CK_RV CreateGeneratedSecretKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl,
                                   CK_ULONG count, CP11ObjBase** obj) const;

    // The token key slot of an SM2 private key object (0xFF for any other object).
    static CK_BYTE Sm2PrivateKeySlot(const CP11ObjBase* obj);
    // After a roll-back: when no object of the slot uses the token key slot any more and the
    // slot still holds the key of that point, its private scalar is overwritten, so a key that
    // was refused does not stay on the token (and a key another shared state put there since
    // is left alone).
    void WipeUnusedSm2KeySlot(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLength) const;
    // The same for the slot an SM2 private key object names, with its point.
    void WipeUnusedSm2KeySlot(const CP11ObjBase* key) const;

    // A CK_ULONG template value, given in 4 or 8 bytes; false when absent or of another size.
    static bool TemplateULong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* out);
    // The same of an object's attribute (CKA_CLASS, CKA_KEY_TYPE).
    static bool AttrULong(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* value);

private:
    CSlotContext& m_slot;
};
