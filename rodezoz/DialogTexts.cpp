/*
 * Copies the text character by character, swapping each "%d" for the next number while numbers
 * remain. For "%d of %d" with {3} the result is "3 of %d"; surplus numbers go unused, and a "%"
 * not followed by "d" is copied as it is.
 */
#include "rodezoz/DialogTexts.h"

namespace rodezoz {

QString FormatNumbers(const QString& text, std::initializer_list<long> numbers) {
    QString result;
    auto next = numbers.begin();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('%') && i + 1 < text.size() &&
            text.at(i + 1) == QLatin1Char('d') && next != numbers.end()) {
            result += QString::number(*next++);
            ++i;
        } else {
            result += text.at(i);
        }
    }
    return result;
}

}  // namespace rodezoz
