// The transaction text shown before a payment is signed: rows separated by line feed and bell
// (0x0A 0x07), each a name, ":" and a value; a row that ends in "black" is shown in bold.
#pragma once

#include <QString>
#include <vector>

namespace rodezoz {

struct TransactionRow {
    QString name;
    QString value;
    bool bold = false;
};

class TransactionText {
public:
    // The rows of the text. The value is everything after the first ":", so times and
    // references that hold ":" are shown whole; a row without ":" is all name.
    static std::vector<TransactionRow> Parse(const QString& text);
};

}  // namespace rodezoz
