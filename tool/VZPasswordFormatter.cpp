/*
 * Checks each edit against the validator's bounds. The UTF-8 byte length is tested against the
 * maximum first, then one of the two length signals is emitted, and only then are the characters
 * checked, with the reason kept for errorText.
 */
#include "tool/VZPasswordFormatter.h"

namespace hm {

LengthValidator::LengthValidator(int minLength, int maxLength, QObject* parent)
    : QValidator(parent), m_minlen(minLength), m_maxlen(maxLength) {}

QValidator::State LengthValidator::validate(QString& input, int&) const {
    const int length = LengthOf(input);
    if (length == 0) return Acceptable;
    // An over-long edit is refused before any signal, so 17 PIN bytes never reach the sheet as a
    // length change.
    if (StoredLengthOf(input) > m_maxlen) return Invalid;
    // Validation is const in Qt; the length signal is the validator's whole purpose.
    auto* self = const_cast<LengthValidator*>(this);
    // The signal is emitted even when the characters are refused next: "abc$de" (6 bytes) emits
    // lengthMeet and still returns Invalid.
    if (length < m_minlen) emit self->lengthNotMeet(self);
    else emit self->lengthMeet(self);
    if (!CharactersAllowed(input)) {
        m_error = QString::fromUtf8("不是数字和字母");
        return Invalid;
    }
    m_error.clear();
    return Acceptable;
}

bool VZPasswordFormatter::CharactersAllowed(const QString& input) const {
    for (const QChar c : input) {
        const ushort u = c.unicode();
        // Only the ASCII ranges count, so accented letters and full-width digits are refused.
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!ok) return false;
    }
    return true;
}

}  // namespace hm
