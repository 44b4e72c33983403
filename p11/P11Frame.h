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
    // The slot's CheckUpdate result, once locked: this process's objects brought up to date with
    // what other processes changed. Every body that may send a key of the slot to the token syncs
    // first, so that a handle whose key another process destroyed (and whose token key slot it may
    // have filled again) is answered as gone, never sent.
    kCheckUpdate = 1u << 3,
    kReadState = 1u << 4,     // sessions: the session's state (or its error), last
    // The body reads and changes only this process's sessions and objects (no store write, no
    // token command, no login change, no shared count): the slot's thread lock alone
    // (CSlot::LockView) while the view is current, or, without kCheckUpdate, while it need not
    // be (the full lock would give the body the same objects); else the full lock.
    kViewOnly = 1u << 5,
    // The body is one step of the session's running encryption or decryption. As kViewOnly while
    // that step keeps to this process (CSession::CipherStaysInProcess: its key and mechanism run
    // on the host); a step that may send a command to the token takes the full lock, which keeps
    // the token from its first command to its last (an MSE and the PSO that depends on it are
    // never separated by another process's commands), and syncs first as kCheckUpdate does
    // (a step that keeps to this process but could not have the view syncs nothing).
    kCipherStep = 1u << 6,
    // The body starts an operation with the key handle given to Enter: it checks the key and
    // keeps its handle, sending nothing to the token. As kViewOnly while the key is a session
    // object of this process (no sync changes it) or the view is current; a token key in a view
    // that is not takes the full lock and syncs first, so a key another process destroyed is
    // refused at the start.
    kKeyStart = 1u << 7,
    // The body reads only what the slot tells of itself, never of its token, under the slot's
    // own thread lock: the frame locks nothing, so it never waits for a token being connected.
    kSlotOnly = 1u << 8,
};

// The prologue of the slot bodies: the slot by id (missingSlot when none), locked until the
// frame ends (with kSlotOnly not locked at all). Takes kNeedsInit and kCheckUpdate.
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
    // key: the key kKeyStart names.
    CK_RV Enter(CK_SESSION_HANDLE hSession, unsigned steps = 0,
                CK_OBJECT_HANDLE key = CK_INVALID_HANDLE);
    // Ends the session's operation of that bit (CSession::OP_...) after a call of it failed:
    // at once where the frame holds the slot, else at the session's next call that holds it.
    void EndOperation(CK_ULONG op);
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
