/*
 * Holds one attribute's value in an owned buffer that only grows, wiping any bytes it gives up.
 * SetAttribute takes a caller's template entry: array types are encoded into their stored form
 * first, and other types pass to SetValue. SetValue takes stored bytes and checks the bool length
 * and the array form. Both paths end in Store, which copies the bytes, normalises a bool byte to 0
 * or 1 and marks the owning object modified. IsEqual compares a stored value with a search
 * template's value for searches.
 */
#include "object/CP11ObjAttr.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "object/AttrArray.h"
#include "object/CP11ObjBase.h"
#include "runtime/SecureBytes.h"

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner, const CK_ATTRIBUTE* attr) : m_pOwner(owner) {
    // The type comes from the entry through SetAttribute, so an array entry is deep-copied here
    // like any template entry.
    SetAttribute(attr);
}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner, CK_ATTRIBUTE_TYPE type, const void* value,
                         CK_ULONG length)
    : m_ulType(type), m_pOwner(owner) {
    // Goes through SetValue, so the bytes are taken as stored form: an array type must already be
    // encoded, and a bool type may be at most one byte.
    SetValue(value, length);
}

CP11ObjAttr::~CP11ObjAttr() {
    // Values can be key material: never leave them in freed memory.
    if (m_ulBufSize != 0) SecureWipe(m_pValue.get(), m_ulBufSize);
    m_ulType = kNoType;
    m_ulLen = 0;
}

CK_ULONG CP11ObjAttr::ULONGValue() const {
    // Example: the bytes 00 08 00 00 on a little-endian host give 2048; a 2-byte value gives 0.
    if (m_ulLen < 4) return 0;
    uint32_t v;
    std::memcpy(&v, m_pValue.get(), 4);
    return v;
}

CK_BBOOL CP11ObjAttr::BoolValue() const { return m_ulLen == 0 ? CK_FALSE : m_pValue[0]; }

CK_RV CP11ObjAttr::SetValue(const void* value, CK_ULONG length) {
    // A bool value is zero or one byte; an empty one passes and reads as false in BoolValue.
    if (IsBoolType(m_ulType) && length > 1) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (attrarray::IsArrayType(m_ulType)) {
        // Stored form only (a token block, a copy): bytes that must hold one whole array.
        std::vector<attrarray::Entry> entries;
        // The decoded entries are thrown away; decoding only proves that the bytes form one whole
        // array.
        if (!attrarray::Decode(static_cast<const CK_BYTE*>(value), length, &entries)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    return Store(value, length);
}

CK_RV CP11ObjAttr::Store(const void* value, CK_ULONG length) {
    if (length == 0) {
        // The buffer stays for reuse, but the old value (maybe key material) does not.
        if (m_ulLen != 0) SecureWipe(m_pValue.get(), m_ulLen);
        m_ulLen = 0;
        if (m_pOwner) m_pOwner->SetModified();
        return CKR_OK;
    }
    if (value == nullptr) return CKR_ARGUMENTS_BAD;
    // The buffer grows only when it is too small. A shorter value reuses it, so m_ulBufSize is the
    // capacity and may exceed m_ulLen, and the destructor wipes that whole capacity.
    if (m_ulBufSize < length) {
        std::unique_ptr<CK_BYTE[]> buffer(new (std::nothrow) CK_BYTE[length]);
        if (!buffer) return CKR_HOST_MEMORY;
        // The old buffer is wiped before the move frees it.
        if (m_ulBufSize != 0) SecureWipe(m_pValue.get(), m_ulBufSize);
        m_pValue = std::move(buffer);
        m_ulBufSize = length;
    }
    // memmove allows the source to overlap the buffer.
    std::memmove(m_pValue.get(), value, length);
    if (IsBoolType(m_ulType)) m_pValue[0] = m_pValue[0] != 0 ? CK_TRUE : CK_FALSE;
    // Example: an old 8-byte value replaced by a 3-byte one has bytes 3 to 7 wiped, so only the
    // new value stays readable in the buffer.
    if (m_ulLen > length) SecureWipe(m_pValue.get() + length, m_ulLen - length);
    m_ulLen = length;
    if (m_pOwner) m_pOwner->SetModified();
    return CKR_OK;
}

CK_RV CP11ObjAttr::SetAttribute(const CK_ATTRIBUTE* attr) {
    if (attr == nullptr) return CKR_ARGUMENTS_BAD;
    if (attrarray::IsArrayType(attr->type)) {
        // The caller's records and the values they point at are copied now; the caller may
        // free them as soon as this call returns.
        std::vector<CK_BYTE> copy;
        const CK_RV rv = attrarray::Encode(attr->pValue, attr->ulValueLen, &copy);
        if (rv != CKR_OK) return rv;
        // The type is set only after Encode succeeds, so a rejected entry leaves the previous type
        // and value in place.
        m_ulType = attr->type;
        return Store(copy.data(), CK_ULONG(copy.size()));
    }
    // The type is set before SetValue because SetValue's bool and array checks read m_ulType.
    m_ulType = attr->type;
    return SetValue(attr->pValue, attr->ulValueLen);
}

bool CP11ObjAttr::IsEqual(const CP11ObjAttr& other) const {
    if (other.m_ulType != m_ulType) return false;
    if (other.m_ulLen == m_ulLen) {
        // Equal lengths compare byte for byte; two empty values are equal.
        return m_ulLen == 0 || std::memcmp(m_pValue.get(), other.m_pValue.get(), m_ulLen) == 0;
    }
    // A CK_ULONG loaded from the token (4 bytes) against an application's 8-byte value: the
    // numbers must be equal. Byte strings of different lengths never are.
    if (IsULongType(m_ulType) && m_ulLen == 4 && other.m_ulLen == 8) {
        CK_ULONG wide;
        std::memcpy(&wide, other.m_pValue.get(), sizeof(wide));
        // Example: a stored 4-byte 05 00 00 00 against a template's 8-byte 5 gives true. Only that
        // direction is accepted, stored 4 bytes against template 8 bytes.
        return wide == ULONGValue();
    }
    return false;
}

// IsEqual uses these types to compare widths, and the object code uses them to normalise and hand
// back CK_ULONG values.
bool CP11ObjAttr::IsULongType(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_CLASS:
        case CKA_CERTIFICATE_TYPE:
        case CKA_ATTR_TYPES:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_KEY_TYPE:
        case CKA_MODULUS_BITS:
        case CKA_PRIME_BITS:
        case CKA_SUBPRIME_BITS:
        case CKA_VALUE_BITS:
        case CKA_VALUE_LEN:
        case CKA_MECHANISM_TYPE:
            return true;
        default:
            return false;
    }
}

bool CP11ObjAttr::IsBoolType(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_TRUSTED:
        case CKA_SENSITIVE:
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_MODIFIABLE:
        case CKA_ALWAYS_AUTHENTICATE:
        case CKA_WRAP_WITH_TRUSTED:
        case CKA_RESET_ON_INIT:
        case CKA_HAS_RESET:
            return true;
        default:
            return false;
    }
}
