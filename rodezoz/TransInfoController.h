// Shows the transaction details as a two-column table (name, value; emphasised rows bold)
// above a warning, while the user compares them with the token's screen and answers on the
// token. Only the caller closes it (FrmCloseWindow).
#pragma once

#include <QPlainTextEdit>
#include <QScrollArea>

#include "rodezoz/ExpandableViewController.h"
#include "rodezoz/TransactionText.h"

namespace rodezoz {

class TransInfoController : public ExpandableViewController {
    Q_OBJECT
public:
    static constexpr int kColumnWidth = 220;
    static constexpr int kMinimumTableHeight = 273;
    static constexpr int kTableMargin = 50;
    static constexpr qint64 kMaxWarningBytes = 1023;

    explicit TransInfoController(std::shared_ptr<DialogChannel> channel);

    void showUI(const QString& text, long langId);

    // Height the table rows need, and the table's height.
    int calNewHeight() const;
    int TableHeight() const;
    double WarnFontSize() const { return m_warnFontSize; }
    const std::vector<TransactionRow>& Rows() const { return m_rows; }
    QWidget* Table() const { return m_transInfoView->widget(); }

    void closeWindow() override;

private:
    void setWarnMsg();
    void setScreenMsg();
    void ClearTable();
    QFont InfoFont(bool bold) const;

    QString m_strTransInfo;
    std::vector<TransactionRow> m_rows;
    QString m_strWarnMsg;
    double m_warnFontSize = 13.0;
    double m_infoFontSize = 13.0;
    QScrollArea* m_transInfoView = nullptr;
    QPlainTextEdit* m_alertScroll = nullptr;
};

}  // namespace rodezoz
