// A small sheet asking the user to press the button on the token, in three variants.
#pragma once

#include <QDialog>
#include <QLabel>

namespace hm {

class VZNeedClickButtonWindowController : public QDialog {
    Q_OBJECT
public:
    explicit VZNeedClickButtonWindowController(QWidget* parent);
    // 1 and 2: the verify-PIN variants; any other value: the change-PIN variant.
    void setRetryTime(long n);
    QString variant() const { return objectName(); }
    void showChangeWindow(QWidget* parent);
    void needShowWindow(QWidget* parent);
    void closeNeedWindow();

private:
    QLabel* m_text;
};

}  // namespace hm
