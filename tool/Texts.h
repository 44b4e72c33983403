// The tool's user-visible texts by key. The keys serve as the English texts, except for a
// few keys that are not readable as texts.
#pragma once

#include <QString>

namespace hm {

QString Tr(const char* key);

}  // namespace hm
