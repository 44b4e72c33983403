/*
 * Builds a fixed 260×80 frameless tool window that stays on top, does not take focus when shown,
 * and deletes itself when closed. ShowFor shows it and starts a single-shot timer that closes it.
 * The frame and the word-wrapped label are children through Qt parenting, so they go away with the
 * window.
 */
#include "monitord/NoticeWindow.h"

#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

namespace hm {

NoticeWindow::NoticeWindow(const QString& text, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("noticeWindow");
    // Because of this attribute, the timer's close also frees the object; a caller must not use
    // the pointer after ShowFor's delay.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kWidth, kHeight);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1.0f));
    setPalette(palette);

    // The round picture frame of the notice (white border, no picture).
    auto* picture = new QFrame(this);
    // The frame sits in the lower left corner: y = 80 - 60 = 20, so it reaches the bottom edge.
    picture->setGeometry(5, kHeight - 60, 60, 60);
    picture->setStyleSheet("border: 3px solid white; border-radius: 20px;");

    m_label = new QLabel(text, this);
    m_label->setObjectName("noticeText");
    m_label->setGeometry(10, 10, 240, 60);
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);
    // 12 points of the original screen, where a point is a pixel.
    QFont font("Menlo");
    // A pixel size keeps the text the same height on screens with any DPI setting.
    font.setPixelSize(12);
    font.setStyleHint(QFont::Monospace);
    m_label->setFont(font);
    m_label->setStyleSheet("background: transparent; color: black;");

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // QRect::right() is the last pixel column, hence the + 1. On a 1920-wide screen starting
        // at x 0, right() is 1919 and x becomes 1920 - 260 = 1660, flush with the right edge and
        // 20 pixels below the top.
        move(area.right() + 1 - kWidth, area.top() + 20);
    }
}

void NoticeWindow::ShowFor(int ms) {
    show();
    raise();
    // The window is the timer's context object, so a window closed and deleted earlier simply
    // drops the pending close.
    QTimer::singleShot(ms, this, &QWidget::close);
}

}  // namespace hm
