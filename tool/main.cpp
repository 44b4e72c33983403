/*
 * Starts the named Qt application and hands it to RunTool.
 */
#include <QApplication>

#include "tool/ToolApp.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("HollowmereTool");
    return hm::RunTool(app);
}
