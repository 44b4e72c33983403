// The tool's start: single instance, module loading, main window, slot monitor, and the
// shutdown of the slot-event thread when the application quits.
#pragma once

class QApplication;
class QMessageBox;
class QWidget;

namespace hm {

// Exit status: 1 for a second instance or an unusable lock file, 0 when the module cannot
// be loaded, else the event loop's result.
int RunTool(QApplication& app);

// The alert a second instance shows before it ends.
QMessageBox* MakeSecondInstanceAlert(QWidget* parent);

}  // namespace hm
