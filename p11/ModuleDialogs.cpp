// Compiled into libHollowmere.so alone: the module asks for PINs and confirmations through the
// dialog library, loaded when the first prompt comes (HM_DIALOG_LIBRARY: its file name, found
// through the module's run path). The function bodies (hm_p11) stay free of it, so their unit
// tests run with the scripted dialogs.
#include "token/DialogLibrary.h"

namespace {

bool LoadModuleDialogs(DialogTable* out) { return LoadDialogLibrary(HM_DIALOG_LIBRARY, out); }

struct InstallModuleDialogs {
    InstallModuleDialogs() { InstallDialogTableLoader(&LoadModuleDialogs); }
};
const InstallModuleDialogs g_installModuleDialogs;

}  // namespace
