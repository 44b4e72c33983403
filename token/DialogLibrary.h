// The dialog library's functions, loaded when the first prompt needs them: a program that
// loads the module but never prompts (every GnuTLS program, through p11-kit) does not map the
// dialog library and its GUI toolkit.
#pragma once

#include "token/DialogTable.h"

// Loads the dialog library `file` and fills *out with its functions. A bare file name is found
// the way the dynamic loader finds the dependencies of the library this code is linked into:
// in the module, its run path (next to the installed module; the dialog library's build folder
// in the build tree). False, logged, when the library or one of the functions is missing. A
// loaded library is never unloaded: its GUI thread runs its code until the process ends.
bool LoadDialogLibrary(const char* file, DialogTable* out);
