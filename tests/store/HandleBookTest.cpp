// The handle a process gives a block it lists again after the object left its list unknown gone
// (a log-off, C_Finalize, a pulled token): the handle the object had, kept for it (Park), only
// where no other object can have taken the id since; a handle never given otherwise, so a
// handle names one object for its life.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>
#include <string>

#include "store/HandleBook.h"

namespace {

struct ParkRow {
    const char* name;
    bool privateRange;
    CK_ULONG id;
    HandleMark seen;  // the marks of the process's last load of the range
    HandleMark now;   // the marks at the load that lists the block again
    bool listedAgain;  // another object was listed under the id after the parked one
    bool sameHandle;   // the parked handle comes back
};

const ParkRow kRows[] = {
    {"nothing given since", false, 5, {0, 5}, {0, 5}, false, true},
    {"ids given since above the id", false, 5, {0, 5}, {0, 9}, false, true},
    {"a new round still below the id", true, 0x8005, {0, 0x8005}, {1, 0x8003}, false, true},
    {"a new round up to the id", true, 0x8005, {0, 0x8005}, {1, 0x8005}, false, false},
    {"a new round past the id", false, 5, {0, 5}, {1, 9}, false, false},
    {"two new rounds", false, 5, {0, 5}, {2, 1}, false, false},
    {"given since the last load up to the id", false, 5, {0, 3}, {0, 5}, false, false},
    {"another object listed under the id since", false, 5, {0, 5}, {0, 5}, true, false},
};

void PrintTo(const ParkRow& row, std::ostream* out) { *out << row.name; }

class HandleBookParkTest : public ::testing::TestWithParam<ParkRow> {};

TEST_P(HandleBookParkTest, AParkedHandleComesBackOnlyWhereNoOtherObjectCanHoldItsId) {
    const ParkRow& row = GetParam();
    HandleBook book;
    book.SetSeen(row.privateRange, row.seen);
    std::set<CK_OBJECT_HANDLE> given;
    const CK_OBJECT_HANDLE parked = book.ForNew(row.id);
    given.insert(parked);
    if (row.listedAgain) given.insert(book.ForNew(row.id));
    const BlockDigest block{{1, 2, 3}};
    book.Park(parked, block);
    const CK_OBJECT_HANDLE listed = book.ForListed(row.privateRange, row.id, row.now, block);
    EXPECT_EQ(StoredIdOf(listed), row.id);
    if (row.sameHandle) {
        EXPECT_EQ(listed, parked);
    } else {
        EXPECT_EQ(given.count(listed), 0u) << "a handle given before: " << std::hex << listed;
    }
    // Given back or not, the parked handle goes: a block listed under the id next is another.
    EXPECT_EQ(given.count(book.ForListed(row.privateRange, row.id, row.now, block)), 0u);
}

// The marks count only the ids of the process's own shared state: a block listed under the id
// that holds other than what the parked object held (another state's processes destroyed it and
// gave its id to another object meanwhile, or changed it) takes a new handle.
TEST(HandleBookTest, AParkedHandleComesBackOnlyToABlockThatHoldsWhatItsObjectHeld) {
    const BlockDigest held{{1, 2, 3}}, other{{4, 5, 6}};
    for (const BlockDigest& listedBlock : {other, BlockDigest{}}) {
        HandleBook book;
        book.SetSeen(true, {0, 0x8005});
        const CK_OBJECT_HANDLE parked = book.ForNew(0x8005);
        book.Park(parked, listedBlock == BlockDigest{} ? BlockDigest{} : held);
        const CK_OBJECT_HANDLE listed = book.ForListed(true, 0x8005, {0, 0x8005}, listedBlock);
        EXPECT_EQ(StoredIdOf(listed), 0x8005u);
        EXPECT_NE(listed, parked);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HandleBookParkTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ParkRow>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != 0; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += name.empty() || c[-1] == ' ' ? char(std::toupper(*c)) : *c;
                             return name;
                         });

}  // namespace
