#include "monitord/CertTimeText.h"

#include <cctype>
#include <cstdio>

namespace hm {

namespace {

int Number(const std::string& s, size_t at, size_t width) {
    int value = 0;
    for (size_t i = at; i < at + width; ++i) value = value * 10 + (s[i] - '0');
    return value;
}

size_t LeadingDigits(const std::string& s) {
    size_t n = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    return n;
}

}  // namespace

std::string CertTimeText(const std::string& digits, bool generalized, CertTextForm form) {
    const size_t yearWidth = generalized ? 4 : 2;
    if (LeadingDigits(digits) < yearWidth + 10) return {};
    int year = Number(digits, 0, yearWidth);
    if (!generalized) year += year < 50 ? 2000 : 1900;
    const int month = Number(digits, yearWidth, 2);
    if (month < 1 || month > 12) return {};
    const int day = Number(digits, yearWidth + 2, 2);
    const int hour = Number(digits, yearWidth + 4, 2);
    const int minute = Number(digits, yearWidth + 6, 2);
    const int second = Number(digits, yearWidth + 8, 2);

    char text[64];
    if (form == CertTextForm::Tool) {
        std::snprintf(text, sizeof text, "%d-%d-%d", year, month, day);
    } else {
        // China Standard Time; the shift does not carry into the day (hours 24 to 31 show
        // for end times from 16:00 UTC on), as the agent's texts always read.
        std::snprintf(text, sizeof text, "%d.%02d.%02d %02d:%02d:%02d", year, month, day,
                      hour + 8, minute, second);
    }
    return text;
}

}  // namespace hm
