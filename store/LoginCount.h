// The processes logged in to the slot, counted across processes, and the private area's
// mirror that hangs on the count: the private values stay in the mirror only while one of
// them is (the last to leave drops them; the next login reads the token again). Apart from
// the store because the count outlives a process's view: a process killed while logged in
// cannot drop the values, and the others that have the area open do when they see it at 0.
#pragma once

#include "runtime/ProcessCount.h"

class CStoreOwner;
class StoreMirror;
struct StoreArea;

class LoginCount {
public:
    LoginCount(StoreMirror& mirror, StoreArea& prv, CStoreOwner* owner)
        : m_mirror(mirror), m_prv(prv), m_owner(owner) {}

    // Counts this process; false (logged) when the count cannot be opened or joined.
    bool Join();
    // Takes this process's mark back; the last to leave drops the private mirror.
    void Leave();
    bool IsJoined() const { return m_loggedIn.IsJoined(); }
    void DropPrivateMirrorIfUnused();
    // This process's copies of the private area go; the next login reads it again.
    void ForgetPrivateView();

    LoginCount(const LoginCount&) = delete;
    LoginCount& operator=(const LoginCount&) = delete;

private:
    void DropPrivateMirror();

    StoreMirror& m_mirror;
    StoreArea& m_prv;
    CStoreOwner* m_owner;
    CProcessCount m_loggedIn;
};
