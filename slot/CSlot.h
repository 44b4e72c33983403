// One slot: its token, store, login state and object list (the slot owns its objects).
#pragma once

#include <map>
#include <mutex>

#include "runtime/pkcs11.h"

class CTokenBase;
class CStoreBase;
class CP11ObjBase;
class CP11Obj_Container;

class CSlot {
public:
    using ObjList = std::map<CK_OBJECT_HANDLE, CP11ObjBase*>;

    enum LoginState : CK_ULONG { LOGIN_GUEST = 10, LOGIN_SO = 13, LOGIN_USER = 15 };

    explicit CSlot(CK_SLOT_ID slotId);
    ~CSlot();
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    CTokenBase* GetToken() const { return m_pToken; }
    CStoreBase* GetStore() const { return m_pStore; }
    bool IsTokenPresent() const { return m_bTokenPresent; }
    bool IsTokenRecognized() const { return m_bTokenRecognized; }
    bool IsUserLoggedIn() const { return m_loginState == LOGIN_USER; }
    bool IsSO() const { return m_loginState == LOGIN_SO; }

    CP11ObjBase* GetObject(CK_OBJECT_HANDLE handle) const;
    ObjList& GetObjList() { return m_objList; }
    // The container whose value lists the object id, or null.
    CP11Obj_Container* GetContainer(CK_ULONG objId) const;
    // Key index of a token RSA/SM2 key object whose CKA_MODULUS equals the bytes;
    // CKR_KEY_HANDLE_INVALID when there is none.
    CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length, CK_BYTE* keyIndex) const;
    CK_RV GetFreeRSAKeyIndex(CK_BYTE* keyIndex) const;
    CK_RV GetFreeSM2KeyIndex(CK_BYTE* keyIndex) const;

    // Stand-in for the slot lock, the store reload and write-back and the log-off that the
    // session layer calls.
    std::unique_lock<std::recursive_mutex> Lock() {
        return std::unique_lock<std::recursive_mutex>(m_lock);
    }
    CK_RV CheckUpdate() { return m_pToken == nullptr ? CKR_TOKEN_NOT_PRESENT : CKR_OK; }
    CK_RV UpdateObject(CP11ObjBase*) { return CKR_OK; }
    CK_RV Logoff() {
        m_loginState = LOGIN_GUEST;
        return CKR_OK;
    }

    // ---- set-up by the slot manager (and tests) ------------------------------------------
    // The slot does not own the token or the store it is given here.
    void SetToken(CTokenBase* token) { m_pToken = token; }
    void SetStore(CStoreBase* store) { m_pStore = store; }
    void SetLoginState(LoginState state) { m_loginState = state; }
    void SetTokenPresent(bool present, bool recognized) {
        m_bTokenPresent = present;
        m_bTokenRecognized = recognized;
    }
    // Takes ownership of the object under the handle; a previous object there is deleted.
    void AddObject(CK_OBJECT_HANDLE handle, CP11ObjBase* obj);

private:
    CK_RV GetFreeKeyIndex(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex) const;

    CK_SLOT_ID m_slotId;
    CTokenBase* m_pToken = nullptr;
    CStoreBase* m_pStore = nullptr;
    LoginState m_loginState = LOGIN_GUEST;
    bool m_bTokenPresent = false;
    bool m_bTokenRecognized = false;
    ObjList m_objList;
    std::recursive_mutex m_lock;
};
