/*
 * Measures and paints one cell of the transaction table. HeightFor is static, so the controller
 * can size a row before it makes the row's cells. paintEvent draws the border, then draws the
 * wrapped text inside the same side padding that HeightFor subtracts.
 */
#include "rodezoz/TransInfoCell.h"

#include <QFontMetrics>
#include <QPainter>
#include <cmath>

namespace rodezoz {

namespace {
constexpr int kLineHeight = 20;
constexpr int kPadding = 3;
}  // namespace

TransInfoCell::TransInfoCell(const QString& text, Qt::Alignment alignment, const QFont& font,
                             QWidget* parent)
    : QWidget(parent), m_text(text), m_alignment(alignment) {
    setFont(font);
}

int TransInfoCell::HeightFor(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    const int measured = metrics.horizontalAdvance(text);
    // Width ratio first: text 500 points wide in a 220 column gives ceil(500/220) = 3 lines; text
    // that fits gives 1.
    int lines = measured <= width ? 1 : static_cast<int>(std::ceil(double(measured) / width));
    // Wrapping at character boundaries can need a line more than the plain ratio.
    const QRect wrapped = metrics.boundingRect(QRect(0, 0, width - 2 * kPadding, 1 << 20),
                                               Qt::TextWrapAnywhere, text);
    // Rounds the wrapped box up to whole line spacings; std::max(1, ...) keeps a zero spacing from
    // dividing by zero.
    const int wrappedLines =
        (wrapped.height() + metrics.lineSpacing() - 1) / std::max(1, metrics.lineSpacing());
    lines = std::max(lines, wrappedLines);
    // At least one line, so an empty value still gets a 20-point cell; 3 lines give 60.
    return kLineHeight * std::max(1, lines);
}

void TransInfoCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = rect().adjusted(kPadding, 0, -kPadding, 0);
    const QFontMetrics metrics(font());
    // Each 20-point line holds one line of text, centred in it.
    const int top = (kLineHeight - metrics.height()) / 2;
    painter.drawText(area.adjusted(0, std::max(0, top), 0, 0),
                     m_alignment | Qt::AlignTop | Qt::TextWrapAnywhere, m_text);
}

}  // namespace rodezoz
