// Base of the store's location records: where the store keeps one object. An object owns the
// path attached to it and deletes it through this virtual destructor.
#pragma once

class CPath {
public:
    CPath() = default;
    CPath(const CPath&) = delete;
    CPath& operator=(const CPath&) = delete;
    virtual ~CPath() = default;
};
