/*
 * Keep copies an attribute's current bytes into storage that is wiped when dropped, paired with
 * the attribute. Restore writes them back newest first, then has the object recompute its flags
 * from the restored values.
 */
#include "object/AttrUndo.h"

#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"

void AttrUndo::Keep(CP11ObjAttr* attr) {
    m_replaced.emplace_back(attr, SecureBytes(attr->Value(), attr->Value() + attr->Length()));
}

void AttrUndo::Restore() {
    for (auto it = m_replaced.rbegin(); it != m_replaced.rend(); ++it) {
        it->first->SetValue(it->second.data(), CK_ULONG(it->second.size()));
    }
    m_replaced.clear();
    m_obj.UpdateFlags();
}
