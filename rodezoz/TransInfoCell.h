// One cell of the transaction table: plain text (never markup), bordered, wrapping at any
// character so that long values stay inside their column.
#pragma once

#include <QWidget>

namespace rodezoz {

class TransInfoCell : public QWidget {
    Q_OBJECT
public:
    TransInfoCell(const QString& text, Qt::Alignment alignment, const QFont& font, QWidget* parent);

    const QString& text() const { return m_text; }
    // Height the cell needs at the given width: 20 points a line.
    static int HeightFor(const QString& text, const QFont& font, int width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    Qt::Alignment m_alignment;
};

}  // namespace rodezoz
