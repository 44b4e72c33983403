// The values a change to an object replaced, kept until the change is known to stand. A
// template refused part way, or a change the store then refused, puts every one back, so this
// process never shows (or later stores) a change the caller was told failed. The kept values
// may be key material: they are wiped when dropped.
#pragma once

#include <utility>
#include <vector>

#include "runtime/SecureBytes.h"

class CP11ObjAttr;
class CP11ObjBase;

class AttrUndo {
public:
    explicit AttrUndo(CP11ObjBase& obj) : m_obj(obj) {}
    AttrUndo(const AttrUndo&) = delete;
    AttrUndo& operator=(const AttrUndo&) = delete;

    // Keeps the attribute's current value; called before the attribute changes.
    void Keep(CP11ObjAttr* attr);
    // Puts the kept values back, the last change first (an attribute changed twice gets its
    // first value), and refreshes the object's flags. Nothing allocates: an attribute's buffer
    // never shrinks, so it still holds the value it takes back.
    void Restore();

private:
    CP11ObjBase& m_obj;
    std::vector<std::pair<CP11ObjAttr*, SecureBytes>> m_replaced;
};
