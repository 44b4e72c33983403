// One slot: its token, store, login state and object list (the slot owns its objects).
#pragma once

#include <map>

#include "object/CSlotContext.h"
#include "runtime/pkcs11.h"

class CTokenBase;
class CStoreBase;
class CP11ObjBase;
class CP11Obj_Container;

class CSlot : public CSlotContext {
public:
    using ObjList = std::map<CK_OBJECT_HANDLE, CP11ObjBase*>;

    enum LoginState : CK_ULONG { LOGIN_GUEST = 10, LOGIN_SO = 13, LOGIN_USER = 15 };

    explicit CSlot(CK_SLOT_ID slotId);
    ~CSlot() override;

    // ---- the context its objects see ------------------------------------------------------
    CK_SLOT_ID GetSlotId() const override { return m_slotId; }
    CTokenBase* GetToken() const override { return m_pToken; }
    CObjectStore* GetObjectStore() const override;
    bool IsUserLoggedIn() const override { return m_loginState == LOGIN_USER; }
    CP11ObjBase* GetObject(CK_OBJECT_HANDLE handle) const override;
    void ForEachObject(const ObjectVisitor& visit) const override;
    CP11Obj_Container* GetContainer(CK_ULONG objId) const override;
    CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length,
                               CK_BYTE* keyIndex) const override;
    CK_RV GetFreeRSAKeyIndex(CK_BYTE* keyIndex) const override;
    CK_RV GetFreeSM2KeyIndex(CK_BYTE* keyIndex) const override;

    CStoreBase* GetStore() const { return m_pStore; }
    bool IsTokenPresent() const { return m_bTokenPresent; }
    bool IsTokenRecognized() const { return m_bTokenRecognized; }
    bool IsSO() const { return m_loginState == LOGIN_SO; }
    ObjList& GetObjList() { return m_objList; }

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
};
