/*
 * Reads and writes token object blocks. WriteBlock turns an object's attributes into records in
 * m_objBlock, and the BlockRules choose which attributes are left out and which CK_ULONG values
 * are widened to four bytes. LoadUpdateObject checks a whole block before it changes anything,
 * then sets CKA_TOKEN and CKA_PRIVATE from the area and applies every record. SetAttrsFromBlock
 * applies bare records, with no id, only to attributes the object already has. The free helpers
 * read a block without building an object.
 */
#include "object/TokenObjectBlock.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "object/AttrArray.h"
#include "object/CP11ObjBase.h"
#include "runtime/pkcs11_vendor.h"

namespace {

// memcpy reads an unaligned word without faulting, in host byte order.
uint32_t ReadU32(const CK_BYTE* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void WriteU32(CK_BYTE* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// Only two bytes are read, so the upper bits of *id are always zero.
bool GetObjIdFromBlock(const CK_BYTE* block, CK_ULONG size, CK_ULONG* id) {
    if (block == nullptr || id == nullptr || size < kBlockIdSize) return false;
    uint16_t v;
    std::memcpy(&v, block, 2);
    *id = v;
    return true;
}

// Each record needs room for its 8-byte header and then its value. With start 2 and size 13, a
// record of length 3 ends exactly at 13 (true), while length 4 fails because 4 > 13 - 2 - 8. If
// start equals size there are no records, and the result is true.
bool BlockRecordsWellFormed(const CK_BYTE* block, CK_ULONG start, CK_ULONG size) {
    CK_ULONG pos = start;
    while (pos < size) {
        if (size - pos < kBlockRecordHeader) return false;
        const CK_ULONG len = ReadU32(block + pos + 4);
        if (len > size - pos - kBlockRecordHeader) return false;
        pos += kBlockRecordHeader + len;
    }
    return true;
}

bool FindAttrInBlock(const CK_BYTE* block, CK_ULONG size, CK_ATTRIBUTE_TYPE type,
                     CK_ATTRIBUTE* out) {
    if (block == nullptr || size < kBlockIdSize || out == nullptr) return false;
    CK_ULONG pos = kBlockIdSize;
    while (pos < size && size - pos >= kBlockRecordHeader) {
        const CK_ULONG recType = ReadU32(block + pos);
        const CK_ULONG len = ReadU32(block + pos + 4);
        // A length running past the block ends the search instead of reading beyond it.
        if (len > size - pos - kBlockRecordHeader) break;
        if (recType == type) {
            out->type = recType;
            // A zero-length record reports a null pointer, not a pointer to the next record.
            out->pValue = len ? const_cast<CK_BYTE*>(block + pos + kBlockRecordHeader) : nullptr;
            out->ulValueLen = len;
            return true;
        }
        pos += kBlockRecordHeader + len;
    }
    std::memset(out, 0, sizeof(*out));
    return false;
}

// ---- CP11ObjBase block operations --------------------------------------------------------

bool CP11ObjBase::SkipInBlock(BlockRules rules, CK_ATTRIBUTE_TYPE type) {
    // Under every rule set these two are never stored; the loader takes them from the area it
    // reads.
    if (type == CKA_TOKEN || type == CKA_PRIVATE) return true;
    switch (rules) {
        case BlockRules::Base:
            return false;
        case BlockRules::Cert:
            return type == CKA_CONTAINER_NAME || type == CKA_TRUSTED;
        case BlockRules::Key:
            // Key rules also drop the modulus and public exponent, then fall through to the
            // KeyKeepPublic list.
            if (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT) return true;
            [[fallthrough]];
        case BlockRules::KeyKeepPublic:
            // This covers the RSA private parts from private exponent to coefficient, plus modulus
            // bits, container name and trusted.
            return type == CKA_MODULUS_BITS ||
                   (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) ||
                   type == CKA_CONTAINER_NAME || type == CKA_TRUSTED;
    }
    return false;
}

bool CP11ObjBase::IsBlockULong(BlockRules rules, CK_ATTRIBUTE_TYPE type) {
    if (!CP11ObjAttr::IsULongType(type)) return false;
    if (rules == BlockRules::Base) return true;
    // The key and certificate writers keep these two at their stored length.
    return type != CKA_CERTIFICATE_CATEGORY && type != CKA_MECHANISM_TYPE;
}

bool CP11ObjBase::WriteBlock(BlockRules rules, CK_BYTE** ppObjBlock, CK_ULONG* pulSize,
                             CK_ULONG* pValuePos, CK_ULONG* pValueLen) {
    if (ppObjBlock == nullptr || pulSize == nullptr || !IsOnToken()) return false;
    if (m_attrs.size() >= kBlockMaxAttrs) return false;
    // The limit counts every attribute at its stored length; the buffer must also hold a short
    // CK_ULONG value, which is written widened to four bytes.
    CK_ULONG estimate = kBlockIdSize;
    CK_ULONG widening = 0;
    for (const auto& entry : m_attrs) {
        const CK_ULONG len = entry.second->Length();
        estimate += kBlockRecordHeader + len;
        if (estimate >= kBlockMaxSize) return false;
        if (len != 0 && len < 4 && IsBlockULong(rules, entry.first)) widening += 4 - len;
    }
    // The buffer is zero-filled, and m_objBlock keeps ownership; the returned pointer is valid
    // until the next write.
    m_objBlock.assign(estimate + widening, 0);
    // Only the low 16 bits of the id fit the block.
    const uint16_t id = uint16_t(m_ulObjId);
    std::memcpy(m_objBlock.data(), &id, 2);
    CK_ULONG pos = kBlockIdSize;
    for (const auto& entry : m_attrs) {
        const CP11ObjAttr& attr = *entry.second;
        // Empty and skipped attributes produce no record at all.
        if (attr.Length() == 0 || SkipInBlock(rules, entry.first)) continue;
        CK_BYTE* rec = m_objBlock.data() + pos;
        WriteU32(rec, uint32_t(entry.first));
        // In value-position mode the walk stops at the CKA_VALUE record and reports pos + 4, where
        // that record's length word sits. The returned size also ends there.
        if (pValuePos != nullptr && entry.first == CKA_VALUE) {
            *pValuePos = pos + 4;
            if (pValueLen) *pValueLen = attr.Length();
            *ppObjBlock = m_objBlock.data();
            *pulSize = pos + 4;
            return true;
        }
        if (IsBlockULong(rules, entry.first)) {
            // A value shorter than four bytes is zero-extended, as GetAttributeValue reads it.
            uint32_t v = 0;
            // Only the first four bytes of a longer value are kept.
            std::memcpy(&v, attr.Value(), attr.Length() < 4 ? attr.Length() : 4);
            WriteU32(rec + 4, 4);
            WriteU32(rec + 8, v);
            pos += kBlockRecordHeader + 4;
        } else {
            WriteU32(rec + 4, uint32_t(attr.Length()));
            std::memcpy(rec + 8, attr.Value(), attr.Length());
            pos += kBlockRecordHeader + attr.Length();
        }
    }
    // Widening can push a block past the limit, so the final size is checked again.
    if (pos >= kBlockMaxSize) return false;
    *ppObjBlock = m_objBlock.data();
    *pulSize = pos;
    return true;
}

// The flag is ignored; base rules keep every CK_ULONG widened.
bool CP11ObjBase::BuildObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize, bool /*flag*/) {
    return WriteBlock(BlockRules::Base, ppObjBlock, pulSize, nullptr, nullptr);
}

// Runs the writer in value-position mode under the object's own store rules and discards the block
// pointer and size.
bool CP11ObjBase::GetValuePosInBlock(CK_ULONG* pulPos, CK_ULONG* pulLen) {
    if (pulPos == nullptr || pulLen == nullptr) return false;
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    return WriteBlock(StoreBlockRules(), &block, &size, pulPos, pulLen);
}

CK_RV CP11ObjBase::LoadUpdateObject(bool bPublic, const CK_BYTE* block, CK_ULONG size) {
    if (block == nullptr || size == 0) return CKR_ARGUMENTS_BAD;
    ReloadScope reload(*this);
    // A corrupt block changes nothing: every record must fit before any is applied.
    if (size < kBlockIdSize || !BlockRecordsWellFormed(block, kBlockIdSize, size)) {
        return CKR_GENERAL_ERROR;
    }
    // First pass, with no changes: short CK_ULONG values, multi-byte booleans and undecodable
    // arrays reject the whole block.
    for (CK_ULONG pos = kBlockIdSize; pos < size;) {
        const CK_ULONG type = ReadU32(block + pos);
        const CK_ULONG len = ReadU32(block + pos + 4);
        if (CP11ObjAttr::IsULongType(type) && len != 0 && len < 4) return CKR_GENERAL_ERROR;
        if (CP11ObjAttr::IsBoolType(type) && len > 1) return CKR_GENERAL_ERROR;
        std::vector<attrarray::Entry> entries;
        if (attrarray::IsArrayType(type) &&
            !attrarray::Decode(block + pos + kBlockRecordHeader, len, &entries)) {
            return CKR_GENERAL_ERROR;
        }
        pos += kBlockRecordHeader + len;
    }
    // This cannot fail here, because the size was already checked to be at least 2.
    CK_ULONG id = 0;
    GetObjIdFromBlock(block, size, &id);

    CP11ObjAttr* token = GetAttr(CKA_TOKEN);
    if (token == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = token->SetBoolValue(CK_TRUE);
    if (rv != CKR_OK) return rv;
    CP11ObjAttr* priv = GetAttr(CKA_PRIVATE);
    if (priv == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    // The area decides privacy: a public-area load gives CK_FALSE.
    rv = priv->SetBoolValue(bPublic ? CK_FALSE : CK_TRUE);
    if (rv != CKR_OK) return rv;

    for (CK_ULONG pos = kBlockIdSize; pos < size;) {
        const CK_ULONG type = ReadU32(block + pos);
        CK_ULONG len = ReadU32(block + pos + 4);
        const CK_BYTE* value = block + pos + kBlockRecordHeader;
        pos += kBlockRecordHeader + len;
        // Wider CK_ULONG records are cut to their first four bytes, matching what the writer
        // stores.
        if (CP11ObjAttr::IsULongType(type) && len > 4) len = 4;
        CP11ObjAttr* attr = GetAttr(type);
        if (attr != nullptr) {
            rv = attr->SetValue(value, len);
        } else {
            rv = AddBlockAttr(type, value, len);
        }
        // A failing record stops the load, but records applied before it stay.
        if (rv != CKR_OK) return rv;
    }
    // Flags are recomputed once, after all records are in.
    UpdateFlags();
    // A reload of the object keeps its handle; a new object takes the id (its loader gives it
    // its handle).
    if (GetStoredId() == id) return CKR_OK;
    // A new object takes the block's id.
    return SetObjId(id);
}

// No id prefix here, records start at 0, and lengths are neither widened nor cut. CKA_PRIVATE must
// exist but is left as it is.
CK_RV CP11ObjBase::SetAttrsFromBlock(const CK_BYTE* records, CK_ULONG size) {
    if (records == nullptr || size == 0) return CKR_ARGUMENTS_BAD;
    if (!BlockRecordsWellFormed(records, 0, size)) return CKR_GENERAL_ERROR;
    CP11ObjAttr* token = GetAttr(CKA_TOKEN);
    if (token == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = token->SetBoolValue(CK_TRUE);
    if (rv != CKR_OK) return rv;
    if (GetAttr(CKA_PRIVATE) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    for (CK_ULONG pos = 0; pos < size;) {
        const CK_ULONG type = ReadU32(records + pos);
        const CK_ULONG len = ReadU32(records + pos + 4);
        CP11ObjAttr* attr = GetAttr(type);
        // A record for an attribute the object lacks refuses the rest, though earlier records stay
        // applied.
        if (attr == nullptr) return CKR_TEMPLATE_INCONSISTENT;
        rv = attr->SetValue(records + pos + kBlockRecordHeader, len);
        if (rv != CKR_OK) return rv;
        pos += kBlockRecordHeader + len;
    }
    UpdateFlags();
    return CKR_OK;
}

// Mirrors the pair every rule set skips.
bool CP11ObjBase::IsAttrInBlock(CK_ATTRIBUTE_TYPE type) {
    return type != CKA_TOKEN && type != CKA_PRIVATE;
}
