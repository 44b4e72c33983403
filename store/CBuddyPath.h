// Where the buddy store keeps one object's block: the area (public or private), the block's
// byte offset in that area and its length.
#pragma once

#include <cstdint>

#include "object/CP11ObjBase.h"
#include "object/CPath.h"

class CBuddyPath : public CPath {
public:
    CBuddyPath() : CPath(kBuddy) {}
    CBuddyPath(uint64_t offset, uint64_t length, bool isPublic = true)
        : CPath(kBuddy), m_offset(offset), m_length(length), m_public(isPublic) {}

    uint64_t GetIndex() const { return m_offset; }
    // The block moved; its length is kept.
    void SetIndex(uint64_t offset) { m_offset = offset; }
    uint64_t GetLength() const { return m_length; }
    void SetLength(uint64_t length) { m_length = length; }
    bool IsPublicArea() const { return m_public; }
    void SetPublicArea(bool isPublic) { m_public = isPublic; }

private:
    uint64_t m_offset = 0;
    uint64_t m_length = 0;
    bool m_public = true;
};

// The buddy store's place of an object; null for none or another store's.
inline CBuddyPath* BuddyPathOf(const CP11ObjBase* obj) {
    return obj != nullptr ? dynamic_cast<CBuddyPath*>(obj->GetPath()) : nullptr;
}
