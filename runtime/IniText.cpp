#include "runtime/IniText.h"

namespace otrel {

namespace {
const char* const kSpace = " \t\r";
}

void RemoveSpaceChar(std::string& text, unsigned long sides) {
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return;
    if (sides & 2) text.erase(text.find_last_not_of(kSpace) + 1);
    if (sides & 1) text.erase(0, first);
}

void ReplaceString(std::string& text, const std::string& from, const std::string& to) {
    if (text.empty() || from.empty()) return;
    bool onePass = to.find(from) != std::string::npos;
    size_t pos = text.find(from);
    while (pos != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Text before the replaced part held no occurrence, so a new one can only start
        // where it overlaps the replacement: equal to searching again from the start.
        size_t next =
            onePass ? pos + to.size() : (pos + 1 > from.size() ? pos + 1 - from.size() : 0);
        pos = text.find(from, next);
    }
}

}  // namespace otrel
