/*
 * Builds the dialog table once, on first call, and returns it.
 */
#include "token/RealDialogs.h"

const DialogTable& RealDialogTable() {
    static const DialogTable table = {FrmPressConfirm, FrmVerifyPin, FrmAlert, FrmCloseWindow};
    return table;
}
