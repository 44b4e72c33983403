// Base of the store's location records: where the store keeps one object. An object owns the
// path attached to it and deletes it through this virtual destructor.
#pragma once

#include <cstdint>

class CPath {
public:
    enum Kind : uint64_t { kNone = 0, kBuddy = 1, kP15 = 2 };

    CPath() = default;
    explicit CPath(uint64_t kind) : m_kind(kind) {}
    CPath(const CPath&) = delete;
    CPath& operator=(const CPath&) = delete;
    virtual ~CPath() = default;

    uint64_t GetKind() const { return m_kind; }

private:
    uint64_t m_kind = kNone;
};
