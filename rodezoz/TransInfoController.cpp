/*
 * showUI stores the text and language, parses the text into rows, reloads the warning, rebuilds
 * the table and then shows the window. The table is a document widget inside a fixed-size scroll
 * area. setScreenMsg deletes the old cells, resizes the document to TableHeight and stacks a
 * right-aligned name cell beside a left-aligned value cell for each row. calNewHeight walks the
 * same rows with the same fonts and HeightFor, so the document height follows the cells placed.
 */
#include "rodezoz/TransInfoController.h"

#include <QApplication>
#include <QFile>
#include <QVBoxLayout>

#include "rodezoz/DialogResources.h"
#include "rodezoz/TransInfoCell.h"

namespace rodezoz {

namespace {
// The language id for which showUI picks 12-point fonts instead of 13.
constexpr long kChinese = 2052;
constexpr int kRowGap = 5;
constexpr int kFirstRowTop = 30;
}  // namespace

TransInfoController::TransInfoController(std::shared_ptr<DialogChannel> channel)
    : ExpandableViewController(std::move(channel), "TransInfoController") {
    // No close button: the window ends through closeWindow only.
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    m_transInfoView = new QScrollArea(this);
    m_transInfoView->setObjectName(QStringLiteral("m_transInfoView"));
    m_transInfoView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* document = new QWidget;
    document->setObjectName(QStringLiteral("documentView"));
    // Starts two columns (plus 20) wide and at the minimum table height; setScreenMsg later
    // changes only the height.
    document->resize(2 * kColumnWidth + 20, kMinimumTableHeight + kTableMargin);
    m_transInfoView->setWidget(document);
    // Horizontal scrolling is off, so a document taller than this box scrolls vertically only.
    m_transInfoView->setFixedSize(2 * kColumnWidth + 40, kMinimumTableHeight + kTableMargin + 4);
    layout->addWidget(m_transInfoView);
    m_alertScroll = new QPlainTextEdit(this);
    m_alertScroll->setObjectName(QStringLiteral("m_alertScroll"));
    m_alertScroll->setReadOnly(true);
    m_alertScroll->setFixedSize(2 * kColumnWidth + 40, 120);
    layout->addWidget(m_alertScroll);
    // Fills the warning before showUI, at the default 13-point size.
    setWarnMsg();
}

QFont TransInfoController::InfoFont(bool bold) const {
    QFont font = QApplication::font();
    font.setPointSizeF(m_infoFontSize);
    font.setBold(bold);
    return font;
}

void TransInfoController::showUI(const QString& text, long langId) {
    // A window that ended before showUI stores and shows nothing.
    if (HasEnded()) return;  // closed before it was shown
    m_strTransInfo = text;
    m_langId = langId;
    // Both sizes are set before setWarnMsg and setScreenMsg, which read them.
    m_warnFontSize = m_infoFontSize = langId == kChinese ? 12.0 : 13.0;
    m_rows = TransactionText::Parse(text);
    setWarnMsg();
    setScreenMsg();
    m_lastErr = kResultOk;
    showUIThread();
}

void TransInfoController::setWarnMsg() {
    QByteArray bytes;
    QFile file(QString::fromStdString(DialogResources::FilePath("warningMsg.txt")));
    // At most kMaxWarningBytes are read; a missing, unreadable or empty file leaves bytes empty,
    // and the localized default warning is shown instead.
    if (file.open(QIODevice::ReadOnly)) bytes = file.read(kMaxWarningBytes);
    m_strWarnMsg = QString::fromUtf8(bytes);
    m_alertScroll->setPlainText(m_strWarnMsg.isEmpty() ? setStringValueforKey(texts::kTransWarning)
                                                       : m_strWarnMsg);
    QFont font = QApplication::font();
    font.setPointSizeF(m_warnFontSize);
    m_alertScroll->setFont(font);
    setWindowTitle(setStringValueforKey(texts::kTransInfoTitle));
}

int TransInfoController::calNewHeight() const {
    int height = 0;
    for (const TransactionRow& row : m_rows) {
        const QFont font = InfoFont(row.bold);
        const int name = TransInfoCell::HeightFor(row.name + QLatin1Char(':'), font, kColumnWidth);
        const int value = TransInfoCell::HeightFor(row.value, font, kColumnWidth);
        // A row whose name needs 1 line (20) and value 3 lines (60) adds 60 + 5 = 65.
        height += std::max(name, value) + kRowGap;
    }
    return height;
}

int TransInfoController::TableHeight() const {
    // Two one-line rows need 50, below the 273 minimum, so the table is 273 + 50 = 323.
    return std::max(calNewHeight(), kMinimumTableHeight) + kTableMargin;
}

void TransInfoController::setScreenMsg() {
    ClearTable();
    QWidget* document = Table();
    document->resize(document->width(), TableHeight());
    // Rows start 30 points below the document's top; each row then moves top down by its taller
    // cell plus the gap.
    int top = kFirstRowTop;
    for (const TransactionRow& row : m_rows) {
        const QFont font = InfoFont(row.bold);
        const QString nameText = row.name + QLatin1Char(':');
        const int nameHeight = TransInfoCell::HeightFor(nameText, font, kColumnWidth);
        const int valueHeight = TransInfoCell::HeightFor(row.value, font, kColumnWidth);
        auto* name = new TransInfoCell(nameText, Qt::AlignRight, font, document);
        name->setGeometry(0, top, kColumnWidth, nameHeight);
        auto* value = new TransInfoCell(row.value, Qt::AlignLeft, font, document);
        value->setGeometry(kColumnWidth, top, kColumnWidth, valueHeight);
        name->show();
        value->show();
        top += std::max(nameHeight, valueHeight) + kRowGap;
    }
    m_transInfoView->ensureVisible(0, 0);
}

void TransInfoController::ClearTable() {
    // Deletes only the cells, at once; other children of the document stay.
    for (TransInfoCell* cell : Table()->findChildren<TransInfoCell*>()) delete cell;
}

void TransInfoController::closeWindow() {
    // The result is set before the cells are deleted.
    Finish(kResultOk);
    ClearTable();
}

}  // namespace rodezoz
