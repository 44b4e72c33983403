// The agent's notice: a small frameless window that stays on top in the upper right corner
// of the screen and closes itself after a few seconds.
#pragma once

#include <QWidget>

class QLabel;

namespace hm {

class NoticeWindow : public QWidget {
public:
    explicit NoticeWindow(const QString& text, QWidget* parent = nullptr);

    // Shows the window in front and closes (and deletes) it after `ms`.
    void ShowFor(int ms);

    QLabel* label() const { return m_label; }

    static constexpr int kWidth = 260;
    static constexpr int kHeight = 80;
    static constexpr int kShowMs = 4500;

private:
    QLabel* m_label;
};

}  // namespace hm
