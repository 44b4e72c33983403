// Base of every PKCS#11 object of the module: the attribute maps, the object id, the slot, the
// token and private flags, template handling, search matching, attribute access and the token
// object block (see TokenObjectBlock.h for the byte layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "object/CP11ObjAttr.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"

class AttrUndo;
class CPath;
class CSlotContext;

// One entry of a class's default attribute template.
struct DefaultAttr {
    enum Kind { Empty, Bool, Byte, ULong };
    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    CK_ULONG value;
};

// The stored id a token object handle carries (the handle itself for a session object).
inline CK_ULONG StoredIdOf(CK_OBJECT_HANDLE handle) { return handle & 0xFFFFFFFFUL; }
// The handle of a token object of stored id `id` that is the `tag`th this process listed
// under that id (0: the first, whose handle is the id itself).
inline CK_OBJECT_HANDLE TokenHandle(CK_ULONG id, uint32_t tag) {
    return (static_cast<CK_OBJECT_HANDLE>(tag) << 32) | StoredIdOf(id);
}

class CP11ObjBase {
public:
    using AttrMap = std::map<CK_ATTRIBUTE_TYPE, CP11ObjAttr*>;

    explicit CP11ObjBase(CK_SLOT_ID slotId);
    virtual ~CP11ObjBase();
    CP11ObjBase(const CP11ObjBase&) = delete;
    CP11ObjBase& operator=(const CP11ObjBase&) = delete;

    // ---- virtual operations -------------------------------------------------------------
    virtual CK_RV InitDefaultAttrs();
    virtual CK_RV ResetAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    virtual CK_RV ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    virtual bool BuildObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize, bool flag);
    virtual bool GetValuePosInBlock(CK_ULONG* pulPos, CK_ULONG* pulLen);
    virtual CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* block, CK_ULONG size);
    virtual CK_RV SetAttrsFromBlock(const CK_BYTE* records, CK_ULONG size);
    virtual bool IsAttrInBlock(CK_ATTRIBUTE_TYPE type);
    // A session's encryption or decryption with this key under the mechanism runs on the host
    // with values this process holds and sends nothing to the token: the call needs no lock of
    // other processes. Every key that may reach the token answers false.
    virtual bool CiphersInProcess(CK_MECHANISM_TYPE /*mechanism*/) const { return false; }
    // A new token object whose values first go into a token key slot (a key made by value):
    // the store calls this inside the write that stores the object's record, after that
    // write's check, so the slot is chosen from the view the token confirmed; again where the
    // write is placed again. Other objects send nothing.
    virtual CK_RV SendKeyToToken() { return CKR_OK; }
    // Once that write has ended, whatever its result: the key's secret values leave the object.
    virtual void DropSentKey() {}

    // ---- identity and flags -------------------------------------------------------------
    // Which object of this process this is, for an operation that goes on with it by handle: a
    // number no other object of the process has had. A reload that makes the object another key
    // (another class, key type, value, modulus, exponent or key index under the same handle)
    // gives it a new number, so the operation ends instead of using a key it never started with.
    uint64_t Identity() const { return m_identity; }
    // The object's handle. A token object's carries its stored id (the id its block holds on
    // the token, which key containers record) in the low 32 bits and, in the upper 32, how many
    // other objects this process listed under that id before it (StoredIdOf, TokenHandle).
    CK_ULONG GetObjId() const { return m_ulObjId; }
    CK_ULONG GetStoredId() const { return StoredIdOf(m_ulObjId); }
    CK_RV SetObjId(CK_ULONG id);
    bool IsPrivate() const { return m_bPrivate != 0; }
    bool IsOnToken() const { return m_bOnToken != 0; }
    bool IsModified() const { return m_bModified != 0; }
    void SetModified() { m_bModified = 1; }
    void ClearModified() { m_bModified = 0; }
    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    // The session that created a session object (0: none); the object ends with that session.
    void SetSessionHandle(CK_SESSION_HANDLE handle) { m_hSession = handle; }
    CK_SESSION_HANDLE GetSessionHandle() const { return m_hSession; }
    const std::string& GetTypeName() const { return m_strTypeName; }
    const std::string& GetObjName() const { return m_strTypeName; }
    bool IsObjOfClass(const char* typeName) const { return m_strTypeName == typeName; }

    // The slot that owns the object, given by the slot when it makes, loads or takes the object
    // (null until then: a template or a stand-alone object has no slot).
    CSlotContext* GetSlot() const { return m_slot; }
    void SetSlot(CSlotContext* slot) { m_slot = slot; }

    // ---- store location -----------------------------------------------------------------
    CPath* GetPath() const { return m_pPath; }
    // Replaces the pointer without deleting the previous one (the store hands paths over).
    void SetPath(CPath* path) { m_pPath = path; }

    // ---- attributes ---------------------------------------------------------------------
    CP11ObjAttr* GetAttr(CK_ATTRIBUTE_TYPE type) const;
    const AttrMap& GetAttrs() const { return m_attrs; }
    CK_RV AddAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV AddExtAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    void ClearAttrs();
    void UpdateFlags();
    bool Match(const CP11ObjBase& tmpl) const;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    // Application changes (C_SetAttributeValue): refuses attributes fixed at creation, changes
    // of the one-way flags and, on a token object, changes of a supplementary attribute (which
    // its token block does not hold) with CKR_ATTRIBUTE_READ_ONLY. A refused template leaves the
    // object as it was. With `undo`, the replaced values of an accepted template stay there,
    // for the caller to put back when a later step (the store) refuses the change.
    CK_RV SetAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count, AttrUndo* undo = nullptr);
    // Internal change of one existing attribute; no access rules.
    CK_RV SetAttr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);

    static bool FindAttrInTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                   CK_ATTRIBUTE* out);
    // An attribute given twice with different values (equal repeats are harmless).
    static bool HasConflictingRepeat(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

protected:
    // Which block rules a class writes with (the three classes with their own skip lists).
    enum class BlockRules { Base, Key, KeyKeepPublic, Cert };
    static bool SkipInBlock(BlockRules rules, CK_ATTRIBUTE_TYPE type);
    static bool IsBlockULong(BlockRules rules, CK_ATTRIBUTE_TYPE type);
    // The rules BuildObjBlock applies when the store writes the object.
    virtual BlockRules StoreBlockRules() const { return BlockRules::Base; }
    // Builds the block into m_objBlock. With pValuePos, stops right after the CKA_VALUE type
    // and reports where its length field lies.
    bool WriteBlock(BlockRules rules, CK_BYTE** ppObjBlock, CK_ULONG* pulSize, CK_ULONG* pValuePos,
                    CK_ULONG* pValueLen);

    // Attributes an application may never change once the object exists.
    virtual bool IsFixedAttr(CK_ATTRIBUTE_TYPE type) const;
    // A non-empty wrap or unwrap template, which only this process keeps.
    bool HoldsProcessOnlyTemplate() const;

    CK_RV AddDefaultAttrs(const DefaultAttr* table, size_t count, bool ext = false);
    template <size_t N>
    CK_RV AddDefaultAttrs(const DefaultAttr (&table)[N], bool ext = false) {
        return AddDefaultAttrs(table, N, ext);
    }

    // Value of a 1-byte flag attribute: -1 absent or not one byte, else 0/1.
    int FlagAttr(CK_ATTRIBUTE_TYPE type) const;

    // For the scope of a reload from a token block: when the object leaves it as another key than
    // it entered, it gets a new identity (see Identity). Scopes nest (a key's reload reads its
    // block, then the token's key slot): the outermost decides, on the values the whole reload
    // left, not on a step in between.
    class ReloadScope {
    public:
        explicit ReloadScope(CP11ObjBase& object);
        ~ReloadScope();
        ReloadScope(const ReloadScope&) = delete;
        ReloadScope& operator=(const ReloadScope&) = delete;

    private:
        CP11ObjBase& m_object;
        SecureBytes m_before;  // outermost scope only
    };

    CK_ULONG m_ulObjId = 0;
    uint8_t m_bModified = 0;
    uint8_t m_bPrivate = 1;
    uint8_t m_bOnToken = 0;
    // The block holds every value of the object, secrets too.
    SecureBytes m_objBlock;
    AttrMap m_attrs;
    CK_SLOT_ID m_slotId;
    CSlotContext* m_slot = nullptr;
    CK_SESSION_HANDLE m_hSession = 0;
    std::string m_strTypeName = "Obj_base";
    CPath* m_pPath = nullptr;
    AttrMap m_extAttrs;

    // Adds an attribute read from a token block: its bytes are the stored form, never a
    // caller's records.
    CK_RV AddBlockAttr(CK_ATTRIBUTE_TYPE type, const CK_BYTE* value, CK_ULONG length);

private:
    CK_RV AddInto(AttrMap& map, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV CheckChange(const CK_ATTRIBUTE& entry) const;
    // The values that make the object the key it is, one after the other with their types and
    // lengths, each in one form whatever form it came in (secrets included, so wiped with the
    // copy). An absent value counts as an empty one.
    SecureBytes KeyMaterial() const;

    uint64_t m_identity;
    unsigned m_reloadDepth = 0;  // ReloadScopes open on the object
};

// Inline template readers the slot uses when it creates objects: copy the CK_ULONG or CK_BBOOL
// value of the first entry of that type; false when absent or without value.
bool obj_GetAttrValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                      CK_ULONG* pRet);
bool obj_GetAttrValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                      CK_BBOOL* pRet);
