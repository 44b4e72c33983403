// The common frame of the function bodies: find the session and its slot (or the slot by id),
// lock the slot for the scope, read the session's state, check templates.
#pragma once

#include <memory>

#include "runtime/pkcs11.h"
#include "session/CP11Session.h"
#include "session/CP11SessionManager.h"
#include "slot/CSlot.h"
#include "slot/CSlotManager.h"
#include "slot/SlotSessionRef.h"
#include "slot/SlotViewHolder.h"

class VZCSP11Env;

namespace p11frame {

// The process's environment for the bodies, with the slot layer started (or tried). Called
// before a body takes any slot lock (the frames call it first).
VZCSP11Env* Environment();
bool IsInitialized();
// The environment's managers, without starting the slot layer: a body may hold a slot's lock
// when it asks for them, and starting the layer takes slot locks after the environment's
// mutex (the lock order in VZCSP11Env.h).
CP11SessionManager* Sessions();
CSlotManager* Slots();

struct SessionTarget {
    CK_SESSION_HANDLE handle = 0;
    std::shared_ptr<CP11Session> session;
    CSlot* slot = nullptr;
    SlotSessionRef Ref() const { return SlotSessionRef{handle, session->IsReadWrite()}; }
};

// CKR_SESSION_HANDLE_INVALID when the session or its slot is missing.
CK_RV FindSession(CK_SESSION_HANDLE hSession, SessionTarget* target);

// Locks a slot for the scope: Take returns CSlot::Lock's result, the destructor unlocks only
// what was locked; viewOnly takes the slot's thread lock alone while this process's view is
// current.
using SlotScope = SlotViewHolder;

// The checks a frame makes besides finding its session or slot and locking the slot. They run
// in this order; each returns its own code and ends the entry there.
enum FrameStep : unsigned {
    kNeedsInit = 1u << 0,     // CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize, first of all
    kReadWrite = 1u << 1,     // sessions: CKR_SESSION_READ_ONLY, before the slot is looked up
    kUserLoggedIn = 1u << 2,  // sessions: CKR_USER_NOT_LOGGED_IN, before the lock
    kCheckUpdate = 1u << 3,   // the slot's CheckUpdate result, once locked
    kReadState = 1u << 4,     // sessions: the session's state (or its error), last
    // The body reads and changes only this process's sessions and objects (no store write, no
    // token command, no login change, no shared count): the slot's thread lock alone
    // (CSlot::LockView) while the view is current, or, without kCheckUpdate, while it need not
    // be (the full lock would give the body the same objects); else the full lock.
    kViewOnly = 1u << 5,
    // The body's work is a cipher with one key: the key handle given to Enter, else the key of
    // the session's running encryption or decryption. As kViewOnly while that key ciphers in
    // this process (CP11ObjBase::CiphersInProcess); a key of the token's takes the full lock.
    kCipherKey = 1u << 6,
};

// The prologue of the slot bodies: the slot by id (missingSlot when none), locked until the
// frame ends. Takes kNeedsInit and kCheckUpdate.
class SlotFrame {
public:
    CK_RV Enter(CK_SLOT_ID slotID, unsigned steps = 0, CK_RV missingSlot = CKR_SLOT_ID_INVALID);
    CSlot* slot = nullptr;

private:
    SlotScope m_lock;
};

// The prologue of the session bodies: the session and its slot (CKR_SESSION_HANDLE_INVALID when
// either is missing), the slot locked until the frame ends.
class SessionFrame {
public:
    // key: the key kCipherKey names; CK_INVALID_HANDLE: that of the running cipher.
    CK_RV Enter(CK_SESSION_HANDLE hSession, unsigned steps = 0,
                CK_OBJECT_HANDLE key = CK_INVALID_HANDLE);
    SessionTarget target;
    CK_STATE state = 0;  // set by kReadState

private:
    SlotScope m_lock;
};

// The session's PKCS#11 state as the slot reports it.
CK_RV SessionState(const SessionTarget& target, CK_STATE* state);
inline bool IsPublicState(CK_STATE state) {
    return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}
// A template a body may read: not null unless empty.
inline bool TemplateReadable(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return tmpl != nullptr || count == 0;
}

}  // namespace p11frame
