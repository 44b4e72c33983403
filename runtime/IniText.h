// Text helpers of the sectioned ini reader.
#pragma once

#include <string>

namespace otrel {

// Removes blanks, tabs and carriage returns from the start (bit 0 of `sides`) and/or the end
// (bit 1). A text made only of such characters is left unchanged.
void RemoveSpaceChar(std::string& text, unsigned long sides);
// Replaces occurrences of `from` by `to`, searching again from the start until none is left.
// A `to` that holds `from` is replaced in one left-to-right pass, so the call always ends.
void ReplaceString(std::string& text, const std::string& from, const std::string& to);

}  // namespace otrel
