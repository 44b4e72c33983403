/*
 * Splits the text at each line-feed-and-bell pair and turns every piece into a name and value row,
 * after first stripping a trailing bold mark.
 */
#include "rodezoz/TransactionText.h"

#include <QStringList>

namespace rodezoz {

std::vector<TransactionRow> TransactionText::Parse(const QString& text) {
    static const QString kRowSeparator = QStringLiteral("\n\a");
    static const QString kBoldMark = QStringLiteral("black");
    QStringList rows = text.split(kRowSeparator);
    // Only a trailing empty piece is dropped: empty text gives no rows, while an empty piece
    // inside the text becomes a row with an empty name.
    if (!rows.isEmpty() && rows.last().isEmpty()) rows.removeLast();
    std::vector<TransactionRow> result;
    for (QString row : rows) {
        TransactionRow parsed;
        if (row.endsWith(kBoldMark)) {
            parsed.bold = true;
            // "Amount:10black" becomes bold, then name "Amount" and value "10".
            row.chop(kBoldMark.size());
        }
        const qsizetype colon = row.indexOf(QLatin1Char(':'));
        parsed.name = colon < 0 ? row : row.left(colon);
        parsed.value = colon < 0 ? QString() : row.mid(colon + 1);
        result.push_back(parsed);
    }
    return result;
}

}  // namespace rodezoz
