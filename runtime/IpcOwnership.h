// The check before an existing System V semaphore set or shared-memory segment is used: its
// owner and its creator must be this process's effective user and its mode owner-only.
// Another user who computes the names could otherwise hand us a set that hangs every token
// command, or a segment that we would trust.
#pragma once

// True when the set may be used; false (and a warning in the log) otherwise.
bool SemSetIsOurs(int semId);
bool ShmSegmentIsOurs(int shmId);
