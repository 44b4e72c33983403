// One PIN field of a dialog together with the characters entered in it. The characters are
// the truth; the field only shows how many there are.
#pragma once

#include "rodezoz/CustomTextField.h"
#include "rodezoz/PinCache.h"

namespace rodezoz {

class PinEntry {
public:
    explicit PinEntry(CustomTextField* field) : m_field(field) {}

    void Append(char c) {
        if (m_cache.Append(c)) m_field->ShowLength(m_cache.Size());
    }
    void RemoveLast() {
        if (m_cache.Empty()) return;
        m_cache.RemoveLast();
        m_field->setDelete();
        m_field->ShowLength(m_cache.Size());
    }
    void Clear() {
        m_cache.Clear();
        m_field->setDelete();
        m_field->ShowLength(0);
    }

    size_t Size() const { return m_cache.Size(); }
    const PinCache& Cache() const { return m_cache; }
    CustomTextField* Field() const { return m_field; }

private:
    CustomTextField* m_field;
    PinCache m_cache;
};

}  // namespace rodezoz
