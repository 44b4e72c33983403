// Scripted stand-in for the dialog library, installed as the token's dialog table for tests
// and the demo: the press-confirm window waits for the close like the real one; the verify-PIN
// dialog "types" the PINs a test queued, or cancels.
#pragma once

#include <string>
#include <vector>

namespace testdialogs {

struct Calls {
    std::vector<std::string> pressTexts;
    std::vector<unsigned> pressSlots;
    std::vector<unsigned> closeSlots;
    std::vector<std::pair<unsigned, unsigned>> alerts;  // flag, retries
    int verifyDialogs = 0;
};

// Installs the scripted dialogs as the token's dialog table.
void Install();
// Installs them and forgets what was recorded and queued.
void Reset();
// PINs the verify dialog enters one after another; when they run out the user cancels.
void QueuePins(const std::vector<std::string>& pins);
Calls Recorded();

}  // namespace testdialogs
