// How often this process found one of its System V objects removed under it (EIDRM or EINVAL
// on an id it had open): the login manager's clean-up at the last logout, or ipcrm, removes
// the user's objects while a process still runs. The slot layer compares the count with the
// one it joined at and joins the other processes again; reading it makes no system call.
#pragma once

#include <cstdint>

// Called by the object that met the removal; the object itself finds its name again.
void NoteIpcRemoved();
uint64_t IpcRemovalCount();
// True for the errno values of an operation on a removed set or segment.
bool IsIpcRemovedError(int error);

// Called where an object found another user's object at the key of its name (its own was
// removed and the key taken): counted as a removal too, and apart, so that the next call moves
// the user's processes away from it (UserIpcSecret::Follow) rather than only finding its
// objects again.
// The removal count a call of this thread works from, marked where the call takes its locks (and
// again each time it joined the others anew); 0 outside such a call. A removal since the mark
// may have parted what the call holds (a lock taken on a set removed since, the token's claim)
// from what other processes hold now.
void MarkIpcRemovalsSeen();
void ClearIpcRemovalsSeen();
bool IpcRemovedSinceMark();

void NoteIpcForeign();
uint64_t IpcForeignCount();
