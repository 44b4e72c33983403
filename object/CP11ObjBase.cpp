/*
 * Keeps an object's attributes in two maps. m_attrs holds the attributes a token block carries,
 * and m_extAttrs holds supplementary ones that live only in this process. Objects are filled by
 * AddAttrs, AddBlockAttr or AddDefaultAttrs, then take the caller's values through ApplyTemplate.
 * Later changes pass through SetAttrs, which checks each change with CheckChange and rolls back
 * through AttrUndo on failure. GetAttributeValue answers attribute queries while hiding private
 * components and sensitive values, and Match tests the object against a search template.
 * UpdateFlags copies CKA_PRIVATE and CKA_TOKEN into cached flags after changes, and ReloadScope
 * renews the object's identity number when its key-defining values change.
 */
#include "object/CP11ObjBase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "object/AttrArray.h"
#include "object/AttrUndo.h"
#include "object/CPath.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"

namespace {

// SM2 public keys keep the point 04 || X || Y in CKA_MODULUS.
constexpr CK_ULONG kSM2PointLen = 65;
constexpr CK_ULONG kSM2CoordLen = 32;

// Relies on the six RSA private component types (private exponent, both primes, both CRT
// exponents, coefficient) forming one contiguous range in PKCS#11 numbering.
bool IsPrivateComponent(CK_ATTRIBUTE_TYPE type) {
    return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// Wrap and unwrap templates are supplementary attributes: the token block never holds them,
// so they live in the process that set them. On a token key every other process would read
// the template back empty and wrap or unwrap without its restriction.
bool IsProcessOnlyTemplate(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE;
}

// Process-wide, so no two objects of the process ever share an identity.
std::atomic<uint64_t> g_nextIdentity{1};

// Relaxed ordering is enough because only uniqueness matters, not ordering against other memory.
uint64_t NewIdentity() { return g_nextIdentity.fetch_add(1, std::memory_order_relaxed); }

// What makes a key the key it is. The key index names the token's key slot; the modulus (or SM2
// point) and the exponent are what the token holds there.
constexpr CK_ATTRIBUTE_TYPE kKeyDefining[] = {CKA_CLASS,   CKA_KEY_TYPE,        CKA_VALUE,
                                              CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_KEY_INDEX};

// The same value whatever form it came in: a block stores a CK_ULONG in four bytes where a
// template gave eight, and the token may hand back a number with leading zero bytes.
void AppendNormalized(const CP11ObjAttr* attr, CK_ATTRIBUTE_TYPE type, SecureBytes* out) {
    // A missing attribute, or one with no value, counts as empty and adds only a head of size 0.
    const CK_ULONG length = attr != nullptr && attr->Value() != nullptr ? attr->Length() : 0;
    const CK_BYTE* value = length != 0 ? attr->Value() : nullptr;
    CK_ULONG size = length;
    CK_ULONG number = 0;
    // Example: CKA_MODULUS_BITS stored as 4 bytes for 2048 and given as 8 bytes for 2048 both
    // become the same 8-byte number. An exponent 00 01 00 01 becomes 01 00 01.
    if (CP11ObjAttr::IsULongType(type) && (length == 4 || length == sizeof number)) {
        if (length == 4) {
            uint32_t narrow;
            std::memcpy(&narrow, value, 4);
            number = narrow;
        } else {
            std::memcpy(&number, value, sizeof number);
        }
        value = reinterpret_cast<const CK_BYTE*>(&number);
        size = sizeof number;
    } else if (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT) {
        while (size != 0 && *value == 0) {
            ++value;
            --size;
        }
    }
    // The type and size head keeps values apart, so bytes that shift from one attribute to the
    // next change the result. A missing attribute and an empty one give the same head.
    const CK_ULONG head[2] = {type, size};
    const auto* bytes = reinterpret_cast<const CK_BYTE*>(head);
    out->insert(out->end(), bytes, bytes + sizeof(head));
    if (size != 0) out->insert(out->end(), value, value + size);
}

// The entry asks for the value the attribute holds (an empty one for an empty attribute).
bool HoldsValue(const CP11ObjAttr& attr, const CK_ATTRIBUTE& entry) {
    // When either side is empty, they match only if both are empty.
    if (attr.Length() == 0 || entry.ulValueLen == 0) return attr.Length() == entry.ulValueLen;
    return entry.pValue != nullptr && attr.Length() == entry.ulValueLen &&
           std::memcmp(attr.Value(), entry.pValue, entry.ulValueLen) == 0;
}

void LogProcessOnlyTemplateRefused() {
    HM_LOG_WARN("wrap or unwrap template refused on a token key: the token does not keep it, "
                "so other processes would use the key without it");
}

}  // namespace

CP11ObjBase::CP11ObjBase(CK_SLOT_ID slotId) : m_slotId(slotId), m_identity(NewIdentity()) {}

// Concatenates the normalised kKeyDefining values in fixed order, giving a value that compares
// equal when the key is the same key.
SecureBytes CP11ObjBase::KeyMaterial() const {
    SecureBytes out;
    for (CK_ATTRIBUTE_TYPE type : kKeyDefining) AppendNormalized(GetAttr(type), type, &out);
    return out;
}

CP11ObjBase::ReloadScope::ReloadScope(CP11ObjBase& object) : m_object(object) {
    // Only the outermost scope takes the snapshot; nested scopes just count depth.
    if (m_object.m_reloadDepth++ == 0) m_before = m_object.KeyMaterial();
}

CP11ObjBase::ReloadScope::~ReloadScope() {
    // Checked only as the outermost scope ends: a reload that brings back the same key values
    // keeps the identity, and one with different values gets a new one.
    if (--m_object.m_reloadDepth == 0 && m_object.KeyMaterial() != m_before) {
        m_object.m_identity = NewIdentity();
    }
}

// ClearAttrs frees m_attrs and the path but keeps m_extAttrs, so the supplementary attributes are
// freed here.
CP11ObjBase::~CP11ObjBase() {
    ClearAttrs();
    for (auto& entry : m_extAttrs) delete entry.second;
    m_extAttrs.clear();
}

// The base object has no defaults to add.
CK_RV CP11ObjBase::InitDefaultAttrs() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CP11ObjBase::ResetAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // Only m_attrs and the path are dropped; supplementary attributes survive the reset.
    ClearAttrs();
    return AddAttrs(tmpl, count);
}

CK_RV CP11ObjBase::SetObjId(CK_ULONG id) {
    // No id is taken before the object has attributes. For a token object, an id whose stored form
    // reaches 0xFFFF is refused.
    if (m_attrs.empty()) return CKR_GENERAL_ERROR;
    if (m_bOnToken && StoredIdOf(id) >= 0xFFFF) return CKR_ARGUMENTS_BAD;
    m_ulObjId = id;
    return CKR_OK;
}

// m_attrs is searched first, so a type present in both maps resolves to the block attribute.
CP11ObjAttr* CP11ObjBase::GetAttr(CK_ATTRIBUTE_TYPE type) const {
    auto it = m_attrs.find(type);
    if (it != m_attrs.end()) return it->second;
    it = m_extAttrs.find(type);
    return it != m_extAttrs.end() ? it->second : nullptr;
}

CK_RV CP11ObjBase::AddInto(AttrMap& map, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // An empty or null template is refused.
    if (tmpl == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        // The unique_ptr frees the new attribute on any failure. Attributes added for earlier
        // entries stay in the map.
        std::unique_ptr<CP11ObjAttr> attr(new (std::nothrow) CP11ObjAttr(this));
        if (!attr) return CKR_HOST_MEMORY;
        const CK_RV rv = attr->SetAttribute(&tmpl[i]);
        if (rv != CKR_OK) return rv;
        // A type already in the map, or repeated in the template, gives CKR_GENERAL_ERROR.
        if (!map.emplace(tmpl[i].type, attr.get()).second) return CKR_GENERAL_ERROR;
        attr.release();
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::AddBlockAttr(CK_ATTRIBUTE_TYPE type, const CK_BYTE* value, CK_ULONG length) {
    std::unique_ptr<CP11ObjAttr> attr(new (std::nothrow) CP11ObjAttr(this));
    if (!attr) return CKR_HOST_MEMORY;
    // SetStored treats the bytes as block form, so an array value must already be encoded.
    const CK_RV rv = attr->SetStored(type, value, length);
    if (rv != CKR_OK) return rv;
    if (!m_attrs.emplace(type, attr.get()).second) return CKR_GENERAL_ERROR;
    attr.release();
    UpdateFlags();
    return CKR_OK;
}

CK_RV CP11ObjBase::AddAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    const CK_RV rv = AddInto(m_attrs, tmpl, count);
    if (rv != CKR_OK) return rv;
    UpdateFlags();
    return CKR_OK;
}

CK_RV CP11ObjBase::AddExtAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // UpdateFlags is not needed here because it reads only m_attrs.
    return AddInto(m_extAttrs, tmpl, count);
}

// The three vectors are sized once, so the pointers stored into tmpl stay valid until AddAttrs or
// AddExtAttrs copies the values. A ULong default is written as a full CK_ULONG, the same width an
// application passes.
CK_RV CP11ObjBase::AddDefaultAttrs(const DefaultAttr* table, size_t count, bool ext) {
    std::vector<CK_ATTRIBUTE> tmpl(count);
    std::vector<CK_ULONG> values(count);
    std::vector<CK_BYTE> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        tmpl[i].type = table[i].type;
        switch (table[i].kind) {
            case DefaultAttr::Empty:
                tmpl[i].pValue = nullptr;
                tmpl[i].ulValueLen = 0;
                break;
            case DefaultAttr::Bool:
            case DefaultAttr::Byte:
                bytes[i] = CK_BYTE(table[i].value);
                tmpl[i].pValue = &bytes[i];
                tmpl[i].ulValueLen = 1;
                break;
            case DefaultAttr::ULong:
                values[i] = table[i].value;
                tmpl[i].pValue = &values[i];
                tmpl[i].ulValueLen = sizeof(CK_ULONG);
                break;
        }
    }
    return ext ? AddExtAttrs(tmpl.data(), CK_ULONG(count)) : AddAttrs(tmpl.data(), CK_ULONG(count));
}

// The path is dropped with the attributes; m_extAttrs is left alone.
void CP11ObjBase::ClearAttrs() {
    for (auto& entry : m_attrs) delete entry.second;
    m_attrs.clear();
    delete m_pPath;
    m_pPath = nullptr;
}

// A missing attribute leaves its cached flag at the previous value.
void CP11ObjBase::UpdateFlags() {
    auto it = m_attrs.find(CKA_PRIVATE);
    if (it != m_attrs.end()) m_bPrivate = it->second->BoolValue() != CK_FALSE;
    it = m_attrs.find(CKA_TOKEN);
    if (it != m_attrs.end()) m_bOnToken = it->second->BoolValue() != CK_FALSE;
}

// Tri-state result: -1 when the attribute is missing or not exactly one byte (an empty value
// included), else 0 or 1. This lets CheckChange skip a rule when the flag is unset.
int CP11ObjBase::FlagAttr(CK_ATTRIBUTE_TYPE type) const {
    const CP11ObjAttr* attr = GetAttr(type);
    if (attr == nullptr || attr->Length() != 1) return -1;
    return attr->Value()[0] ? 1 : 0;
}

CK_RV CP11ObjBase::ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // Defaults must already be in place; the template only changes or adds to them.
    if (m_attrs.empty()) return CKR_TEMPLATE_INCOMPLETE;
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = m_attrs.find(tmpl[i].type);
        CP11ObjAttr* attr = it != m_attrs.end() ? it->second : nullptr;
        // A key takes its wrap or unwrap template at creation as it takes it later.
        if (attr == nullptr && IsProcessOnlyTemplate(tmpl[i].type)) attr = GetAttr(tmpl[i].type);
        if (attr != nullptr) {
            const CK_RV rv = attr->SetAttribute(&tmpl[i]);
            if (rv != CKR_OK) return rv;
        } else if (tmpl[i].type < CKA_VENDOR_DEFINED) {
            return CKR_TEMPLATE_INCONSISTENT;
        } else {
            const CK_RV rv = AddInto(m_attrs, &tmpl[i], 1);
            if (rv != CKR_OK) return rv;
        }
    }
    UpdateFlags();
    // Checked once the object's place is known: CKA_TOKEN may follow the template in the
    // caller's list, or come later (a key pair goes to the token when one half does).
    if (IsOnToken() && HoldsProcessOnlyTemplate()) {
        LogProcessOnlyTemplateRefused();
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

// A template that is present but empty does not count.
bool CP11ObjBase::HoldsProcessOnlyTemplate() const {
    for (const auto& entry : m_extAttrs) {
        if (IsProcessOnlyTemplate(entry.first) && entry.second->Length() != 0) return true;
    }
    return false;
}

// Every attribute of the template's m_attrs must be present here and pass IsEqual; an empty
// template matches any object.
bool CP11ObjBase::Match(const CP11ObjBase& tmpl) const {
    for (const auto& entry : tmpl.m_attrs) {
        auto it = m_attrs.find(entry.first);
        if (it == m_attrs.end() || !it->second->IsEqual(*entry.second)) return false;
    }
    return true;
}

// Each entry is processed even after a failure so that every length gets filled in. The result
// then ranks TYPE_INVALID above SENSITIVE above BUFFER_TOO_SMALL.
CK_RV CP11ObjBase::GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* extractableAttr = GetAttr(CKA_EXTRACTABLE);
    const CP11ObjAttr* sensitiveAttr = GetAttr(CKA_SENSITIVE);
    // When the attribute is absent, the defaults are extractable true and sensitive false.
    const bool extractable = extractableAttr ? extractableAttr->BoolValue() != 0 : true;
    const bool sensitive = sensitiveAttr ? sensitiveAttr->BoolValue() != 0 : false;

    bool typeInvalid = false, isSensitive = false, tooSmall = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& entry = tmpl[i];
        const CP11ObjAttr* attr = GetAttr(entry.type);
        // An SM2 coordinate with no stored attribute is cut from the point 04 || X || Y: X is
        // bytes 1 to 32 and Y is bytes 33 to 64.
        if (attr == nullptr && (entry.type == CKA_SM2_X || entry.type == CKA_SM2_Y)) {
            const CP11ObjAttr* point = GetAttr(CKA_MODULUS);
            if (point != nullptr && point->Length() == kSM2PointLen && point->Value()[0] == 0x04) {
                if (entry.pValue != nullptr) {
                    if (entry.ulValueLen < kSM2CoordLen) {
                        tooSmall = true;
                    } else {
                        const CK_ULONG offset = entry.type == CKA_SM2_X ? 1 : 1 + kSM2CoordLen;
                        std::memcpy(entry.pValue, point->Value() + offset, kSM2CoordLen);
                    }
                }
                // The coordinate length, 32, is reported whether or not the bytes were copied.
                entry.ulValueLen = kSM2CoordLen;
                continue;
            }
        }
        if (attr == nullptr) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            typeInvalid = true;
            continue;
        }
        // Private components are always withheld. CKA_VALUE is withheld when the key is sensitive
        // or not extractable.
        if (IsPrivateComponent(entry.type) ||
            (entry.type == CKA_VALUE && (sensitive || !extractable))) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            isSensitive = true;
            continue;
        }
        if (attrarray::IsArrayType(entry.type)) {
            const CK_RV rv = attrarray::CopyOut(attr->Value(), attr->Length(), &entry);
            if (rv == CKR_BUFFER_TOO_SMALL) tooSmall = true;
            if (rv == CKR_GENERAL_ERROR) {
                entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                typeInvalid = true;
            }
            continue;
        }
        // A CK_ULONG is always handed back at full width. Example: a stored 4-byte 2048 is
        // returned as an 8-byte 2048. An empty stored value falls through and reports length 0.
        if (CP11ObjAttr::IsULongType(entry.type) && attr->Length() != 0) {
            if (entry.pValue != nullptr) {
                if (entry.ulValueLen < sizeof(CK_ULONG)) {
                    tooSmall = true;
                } else {
                    CK_ULONG v = 0;
                    std::memcpy(&v, attr->Value(), attr->Length() >= 8 ? 8 : attr->Length());
                    // A 4-byte stored value is re-read through ULONGValue so that the upper bytes
                    // are zero.
                    if (attr->Length() == 4) v = attr->ULONGValue();
                    std::memcpy(entry.pValue, &v, sizeof(v));
                }
            }
            entry.ulValueLen = sizeof(CK_ULONG);
            continue;
        }
        // A null pValue is a size query: only the length is filled in.
        if (entry.pValue != nullptr) {
            if (entry.ulValueLen < attr->Length()) {
                tooSmall = true;
            } else if (attr->Length() != 0) {
                std::memcpy(entry.pValue, attr->Value(), attr->Length());
            }
        }
        entry.ulValueLen = attr->Length();
    }
    if (typeInvalid) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (isSensitive) return CKR_ATTRIBUTE_SENSITIVE;
    if (tooSmall) return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

bool CP11ObjBase::IsFixedAttr(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
        case CKA_CLASS:
        case CKA_TOKEN:
        case CKA_CERTIFICATE_TYPE:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_KEY_TYPE:
        case CKA_LOCAL:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_MODULUS:
        case CKA_MODULUS_BITS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_VALUE_LEN:
        case CKA_KEY_INDEX:
            return true;
        default:
            return IsPrivateComponent(type);
    }
}

CK_RV CP11ObjBase::CheckChange(const CK_ATTRIBUTE& entry) const {
    // The certificate category is refused even when the object is modifiable.
    if (entry.type == CKA_CERTIFICATE_CATEGORY) return CKR_ATTRIBUTE_READ_ONLY;
    // Only an explicit false refuses here; a missing or malformed CKA_MODIFIABLE lets the change
    // through.
    if (FlagAttr(CKA_MODIFIABLE) == 0) return CKR_ATTRIBUTE_READ_ONLY;
    if (IsFixedAttr(entry.type)) return CKR_ATTRIBUTE_READ_ONLY;
    // The token block keeps no supplementary attribute: a new value on a token object would
    // hold in this process alone, and every other process would go on with the old one (a
    // wrap template, wrap-with-trusted). The value the object holds is accepted.
    if (IsOnToken() && m_attrs.count(entry.type) == 0 && m_extAttrs.count(entry.type) != 0 &&
        !HoldsValue(*m_extAttrs.at(entry.type), entry)) {
        HM_LOG_WARN("attribute 0x%lX refused on a token object: the token does not keep it, so "
                    "other processes would go on without it",
                    static_cast<unsigned long>(entry.type));
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    // The first byte decides; a null or empty value counts as false. Example: setting
    // CKA_SENSITIVE to an empty value while it is on is refused.
    const bool newTrue =
        entry.pValue != nullptr && entry.ulValueLen >= 1 && *static_cast<CK_BYTE*>(entry.pValue);
    // One-way flags: private and sensitive stay on, extractable stays off.
    if (entry.type == CKA_PRIVATE && FlagAttr(CKA_PRIVATE) == 1 && !newTrue) {
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (entry.type == CKA_SENSITIVE && FlagAttr(CKA_SENSITIVE) == 1 && !newTrue) {
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (entry.type == CKA_EXTRACTABLE && FlagAttr(CKA_EXTRACTABLE) == 0 && newTrue) {
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count, AttrUndo* kept) {
    if (tmpl == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
    AttrUndo local(*this);
    // A caller's AttrUndo lets that caller roll back this call together with its own earlier
    // changes; otherwise a local one covers just this call.
    AttrUndo& undo = kept != nullptr ? *kept : local;
    CK_RV rv = CKR_OK;
    try {
        for (CK_ULONG i = 0; i < count && rv == CKR_OK; ++i) {
            rv = CheckChange(tmpl[i]);
            if (rv != CKR_OK) break;
            CP11ObjAttr* attr = GetAttr(tmpl[i].type);
            if (attr == nullptr) {
                rv = CKR_TEMPLATE_INCOMPLETE;
                break;
            }
            // The old value is kept before the change so that Restore can bring it back.
            undo.Keep(attr);
            rv = attr->SetAttribute(&tmpl[i]);  // the caller's form: arrays are deep-copied
            UpdateFlags();
        }
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    }
    // Any failure restores everything the undo holds, so entries applied before the failing one
    // are undone as well.
    if (rv != CKR_OK) undo.Restore();
    return rv;
}

// Stored form, with no CheckChange: for the object's own updates rather than an application's
// changes.
CK_RV CP11ObjBase::SetAttr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    CP11ObjAttr* attr = GetAttr(type);
    if (attr == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const CK_RV rv = attr->SetValue(value, length);
    UpdateFlags();
    return rv;
}

// Only the first entry of the type is used; out's type field is not written.
bool CP11ObjBase::FindAttrInTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                     CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out) {
    if (tmpl == nullptr || out == nullptr || count == 0) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == type) {
            out->pValue = tmpl[i].pValue;
            out->ulValueLen = tmpl[i].ulValueLen;
            return true;
        }
    }
    return false;
}

// Pointers are stable-sorted by type so that repeats sit side by side. Repeats with identical
// values are allowed. Example: two CKA_TOKEN entries both true pass, while one true and one false
// return true.
bool CP11ObjBase::HasConflictingRepeat(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (tmpl == nullptr) return false;
    std::vector<const CK_ATTRIBUTE*> byType(count);
    for (CK_ULONG i = 0; i < count; ++i) byType[i] = &tmpl[i];
    std::stable_sort(byType.begin(), byType.end(),
                     [](const CK_ATTRIBUTE* a, const CK_ATTRIBUTE* b) { return a->type < b->type; });
    for (size_t i = 1; i < byType.size(); ++i) {
        const CK_ATTRIBUTE& a = *byType[i - 1];
        const CK_ATTRIBUTE& b = *byType[i];
        if (a.type != b.type) continue;
        // Repeats with different lengths conflict, as do repeats where only one has a null value.
        if (a.ulValueLen != b.ulValueLen || (a.pValue == nullptr) != (b.pValue == nullptr)) return true;
        // Entries sharing one pointer are equal without comparing bytes.
        if (a.pValue != b.pValue && a.ulValueLen != 0 &&
            std::memcmp(a.pValue, b.pValue, a.ulValueLen) != 0) {
            return true;
        }
    }
    return false;
}

bool obj_GetAttrValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                      CK_ULONG* pRet) {
    CK_ATTRIBUTE found = {type, nullptr, 0};
    if (pRet == nullptr || !CP11ObjBase::FindAttrInTemplate(tmpl, count, type, &found)) {
        return false;
    }
    // At least a full CK_ULONG is required, and exactly that many bytes are read.
    if (found.pValue == nullptr || found.ulValueLen < sizeof(CK_ULONG)) return false;
    std::memcpy(pRet, found.pValue, sizeof(CK_ULONG));
    return true;
}

bool obj_GetAttrValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                      CK_BBOOL* pRet) {
    CK_ATTRIBUTE found = {type, nullptr, 0};
    if (pRet == nullptr || !CP11ObjBase::FindAttrInTemplate(tmpl, count, type, &found)) {
        return false;
    }
    if (found.pValue == nullptr || found.ulValueLen < 1) return false;
    *pRet = *static_cast<const CK_BBOOL*>(found.pValue);
    return true;
}
