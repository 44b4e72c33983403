// What a store process counts as seen of the mirror's change counters: only its own step.
#include <gtest/gtest.h>

#include "store/StoreMirror.h"

namespace {

TEST(StoreMirrorTest, OnlyAStepFromTheSeenCounterCountsAsSeen) {
    struct Case {
        const char* what;
        uint64_t seen;
        uint32_t moved;
        uint64_t expect;
    } cases[] = {{"this process's own step", 5, 6, 6},
                 {"another process moved it in between", 5, 7, 5},
                 {"a forgotten view must still reload", 0, 9, 0},
                 {"the first step of a fresh view", 0, 1, 1}};
    for (const Case& c : cases) {
        StoreMirror mirror(nullptr, true);
        mirror.SetSeen(2, c.seen);
        mirror.NoteCounter(2, c.moved);
        EXPECT_EQ(mirror.Seen(2), c.expect) << c.what;
        EXPECT_EQ(mirror.Seen(1), 0u) << c.what;  // the other segments' counters stay
    }
}

}  // namespace
