// Compiled into libHollowmere.so alone: the module asks for PINs and confirmations through the
// dialog library it links. The function bodies (hm_p11) stay free of it, so their unit tests
// run with the scripted dialogs.
#include "token/RealDialogs.h"

namespace {

struct InstallModuleDialogs {
    InstallModuleDialogs() { InstallDialogTable(&RealDialogTable()); }
};
const InstallModuleDialogs g_installModuleDialogs;

}  // namespace
