// The dialog table built from the dialog library's own functions (target hm_dialogs_real,
// which links JW_RODezoz). The module installs it; tests and the demo never load the library.
#pragma once

#include "token/DialogTable.h"

const DialogTable& RealDialogTable();
