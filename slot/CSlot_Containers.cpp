// Key containers of a slot: lookup by name, the name list, creation and removal. Container
// pointers handed out are used only inside the caller's locked call.
#include <cctype>
#include <cstring>

#include "object/CP11ObjAttr.h"
#include "object/CP11Obj_Container.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// Names of 270 bytes or more are refused with CKR_DATA_LEN_RANGE, so a name can have at most 269
// characters plus the NUL stored with it.
constexpr size_t kMaxContainerName = 270;

// An object counts as a container only when it has a CKA_CLASS attribute at least 4 bytes long and
// its dynamic type is CP11Obj_Container; anything else gives null.
CP11Obj_Container* AsContainer(CP11ObjBase* obj) {
    if (obj == nullptr) return nullptr;
    const CP11ObjAttr* cls = obj->GetAttr(CKA_CLASS);
    if (cls == nullptr || cls->Length() < 4) return nullptr;
    return dynamic_cast<CP11Obj_Container*>(obj);
}

// The lengths must match first, so "Key1" equals "KEY1" but never "Key10"; the unsigned char cast
// keeps toupper defined for bytes above 127.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

CP11Obj_Container* CSlot::GetContainer(const std::string& name) const {
    MessageLoggerFuncInOut trace("CSlot_GetContainer_strName");
    // An empty name finds nothing: no default container is guessed.
    if (name.empty() || GetStore() == nullptr || m_token.Token() == nullptr) return nullptr;
    // A linear walk over the whole object map: the first container whose name matches, in handle
    // order, is returned.
    for (const auto& entry : m_objects.Map()) {
        CP11Obj_Container* c = AsContainer(entry.second);
        if (c != nullptr && SameIgnoringCase(c->GetName(), name)) return c;
    }
    return nullptr;
}

// The set removes repeated names and sorts them; unlike GetContainer, no store or token is
// required, so an empty map simply gives an empty set.
std::set<std::string> CSlot::GetContainerList() const {
    std::set<std::string> names;
    for (const auto& entry : m_objects.Map())
        if (CP11Obj_Container* c = AsContainer(entry.second)) names.insert(c->GetName());
    return names;
}

// This compares names case-sensitively, unlike GetContainer: with a container named "abc", asking
// for "ABC" gives false here but finds it there.
bool CSlot::IsContainerExist(const std::string& name) const {
    for (const auto& entry : m_objects.Map()) {
        CP11Obj_Container* c = AsContainer(entry.second);
        if (c != nullptr && c->GetName() == name) return true;
    }
    return false;
}

CK_RV CSlot::CreateContainer(const std::string& name, CP11Obj_Container** out) {
    if (name.size() >= kMaxContainerName) return CKR_DATA_LEN_RANGE;
    // Backslashes and embedded NULs are refused before anything else is done.
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return CKR_ARGUMENTS_BAD;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = nullptr;
    if (m_token.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // A token that is recognised but no longer present cannot take a new container.
    if (!m_bTokenPresent && m_bTokenRecognized) return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    auto container = std::make_unique<CP11Obj_Container>(m_slotId);
    container->SetSlot(this);
    CK_RV rv = container->InitDefaultAttrs();
    // The container starts with a CKA_VALUE of 24 zero bytes.
    const CK_BYTE zeros[24] = {};
    if (rv == CKR_OK) rv = container->SetAttr(CKA_VALUE, zeros, sizeof(zeros));
    // The name is stored together with its terminating NUL, so the attribute length is the name
    // size plus one.
    if (rv == CKR_OK) rv = container->SetAttr(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
    if (rv != CKR_OK) return rv;
    // The store gives the container its id within its write and lists it once it is stored.
    rv = store->WriteObject(container.get());
    // On a failed write the unique_ptr frees the container and *out stays null.
    if (rv != CKR_OK) return rv;
    *out = container.release();
    return CKR_OK;
}

// Neither the name nor the token's presence is checked here; the store decides what happens by
// name alone.
CK_RV CSlot::DeleteContainer(const std::string& name) {
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_GENERAL_ERROR;
    return store->DeleteContainer(name);
}
