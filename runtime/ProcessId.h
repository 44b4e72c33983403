// This process's id, asked of the kernel once: the owner checks of the process locks and every
// log prefix read it several times a call. A child asks again after fork.
#pragma once

#include <sys/types.h>

pid_t CurrentProcessId();
