// Result codes of the inter-process classes; callers translate them into CK_RV values.
#pragma once

enum IpcResult : int {
    IPC_OK = 0,
    IPC_EXISTS = 1,  // already exists, attached or registered
    IPC_NOT_FOUND = 2,
    IPC_BAD_NAME = 3,   // bad name, argument or size
    IPC_NOT_OPEN = 4,   // not open, or the lock cannot be taken
    IPC_SYS_ERROR = 5,  // a system call failed
    IPC_TABLE_FULL = 6,
    IPC_FOREIGN = 7,  // exists, but another user owns or made it, or others may reach it
};
