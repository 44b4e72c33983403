/*
 * Looks up a key in a fixed table by linear string comparison. A key missing from the table comes
 * back as its own text, which is how most keys serve as the English texts.
 */
#include "tool/Texts.h"

#include <cstring>

namespace hm {

QString Tr(const char* key) {
    struct Entry {
        const char* key;
        const char* text;
    };
    static const Entry kTexts[] = {
        {"App Title", "Hollowmere Tool"},
        {"ChangePassword Title", "Change Password"},
        {"ChangePassword Description", "Change the user password of the USB Key."},
        {"Show Cert Title", "Certificate"},
        {"show useful", "%1 to %2"},
        {"ChangeTokenName Title", "Rename USB Key"},
    };
    for (const Entry& e : kTexts)
        if (std::strcmp(e.key, key) == 0) return QString::fromUtf8(e.text);
    return QString::fromUtf8(key);
}

}  // namespace hm
