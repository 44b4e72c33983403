/* The dialog library's interface: the windows the PKCS#11 module puts up for the user.
 * Every function returns 0 (OK) or, for the PIN dialogs, 15 when the user cancelled or no
 * dialog could be shown. Slot ids name the window for FrmCloseWindow and FrmAlert. */
#ifndef RODEZOZ_JW_RODEZOZ_H
#define RODEZOZ_JW_RODEZOZ_H

#ifdef __cplusplus
extern "C" {
#endif

#define FRM_RESULT_OK 0
#define FRM_RESULT_CANCEL 15

/* Called on the thread that called FrmVerifyPin, while the dialog stays open. */
typedef void (*FrmVerifyPinCallback)(void* args, char* pin, unsigned long pinLength);
/* Called on the thread that called FrmChangeUPin, while the dialog stays open. */
typedef void (*FrmChangePinCallback)(void* args, char* oldPin, char* newPin);

/* Shows the transaction details; returns when FrmCloseWindow closes the window. */
long FrmTransInfo(unsigned slotId, long langId, const char* text);
/* Asks the user to press OK on the token; returns when FrmCloseWindow closes the window,
 * also when that close came first. */
long FrmPressConfirm(const char* text, unsigned slotId, long langId);
/* Shows a message window and returns at once. */
long FrmDisplayWinMessage(const char* text, unsigned slotId, long langId);
/* Shows the busy window and returns at once; FrmCloseWindow removes it. */
long FrmWaitControll(const char* text, unsigned slotId, long langId);
/* Asks for the PIN. On every OK the first len bytes of userPin are cleared, the PIN (without
 * terminator, at most len bytes) is copied there and callback runs; it ends the dialog with
 * FrmCloseWindow or shows an alert with FrmAlert. Returns 0, or 15 on Cancel. */
long FrmVerifyPin(unsigned slotId, long langId, FrmVerifyPinCallback callback, void* args,
                  char* userPin, unsigned long len);
/* Asks for old and new PIN; like FrmVerifyPin. On every OK the first 16 bytes of each buffer
 * are cleared and receive the PIN (at most 16 bytes, no terminator). */
long FrmChangeUPin(unsigned slotId, long langId, FrmChangePinCallback callback, void* args,
                   char* oldPin, char* newPin);
/* Asks for a new PIN twice; on OK the first 16 bytes of userPin are cleared and receive it
 * (at most 16 bytes, no terminator). */
long FrmSetPin(unsigned slotId, long langId, char* userPin);
/* Makes the open PIN dialog of the slot show an alert: flag 1 PIN frozen, flag 2 wrong PIN
 * with retryTimes attempts left. Returns at once. */
long FrmAlert(unsigned slotId, unsigned flag, unsigned retryTimes);
/* Closes the window opened last under that slot id. */
long FrmCloseWindow(unsigned slotId);

#ifdef __cplusplus
}
#endif

#endif
