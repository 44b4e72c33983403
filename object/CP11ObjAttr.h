// One PKCS#11 attribute of one object: type, owned value buffer, back pointer to its object.
#pragma once

#include <memory>

#include "runtime/pkcs11.h"

class CP11ObjBase;

class CP11ObjAttr {
public:
    static constexpr CK_ULONG kNoType = 0xFFFFFFFFUL;

    CP11ObjAttr() = default;
    explicit CP11ObjAttr(CP11ObjBase* owner) : m_pOwner(owner) {}
    CP11ObjAttr(CP11ObjBase* owner, const CK_ATTRIBUTE* attr);
    CP11ObjAttr(CP11ObjBase* owner, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    virtual ~CP11ObjAttr();
    CP11ObjAttr(const CP11ObjAttr&) = delete;
    CP11ObjAttr& operator=(const CP11ObjAttr&) = delete;

    CK_ULONG Type() const { return m_ulType; }
    CK_ULONG Length() const { return m_ulLen; }
    const CK_BYTE* Value() const { return m_pValue.get(); }
    // First four value bytes as a host-order u32 (the low bytes of an 8-byte CK_ULONG too);
    // 0 for a value shorter than four bytes.
    CK_ULONG ULONGValue() const;
    // First value byte; false for an empty value.
    CK_BBOOL BoolValue() const;

    // Stored bytes (token blocks, internal values). An array attribute's bytes must be the
    // stored form of AttrArray.h, else CKR_ATTRIBUTE_VALUE_INVALID.
    CK_RV SetValue(const void* value, CK_ULONG length);
    // A caller's template entry: an array attribute's records are deep-copied into the stored
    // form; any other value as SetValue.
    CK_RV SetAttribute(const CK_ATTRIBUTE* attr);
    // Type and stored bytes at once (an attribute read from a token block).
    CK_RV SetStored(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        m_ulType = type;
        return SetValue(value, length);
    }
    CK_RV SetBoolValue(CK_BBOOL b) { return SetValue(&b, 1); }

    // `this` is the stored attribute, `other` the search template's.
    bool IsEqual(const CP11ObjAttr& other) const;

    // Attribute types whose value is a CK_ULONG (8 bytes from applications, 4 in token blocks).
    static bool IsULongType(CK_ATTRIBUTE_TYPE type);
    // CK_BBOOL attribute types: an empty value or one byte, any non-zero byte meaning true. The
    // attribute stores such a byte as 0 or 1, so that every reader (access checks, the store's
    // choice of area, searches) sees the same truth.
    static bool IsBoolType(CK_ATTRIBUTE_TYPE type);

private:
    CK_RV Store(const void* value, CK_ULONG length);

    CK_ULONG m_ulType = kNoType;
    CK_ULONG m_ulLen = 0;
    std::unique_ptr<CK_BYTE[]> m_pValue;
    CK_ULONG m_ulBufSize = 0;
    CP11ObjBase* m_pOwner = nullptr;
};
