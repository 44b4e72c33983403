// The token's store files as the virtual token holds them (its control's "file" command), and
// the blocks its directories list: what a test checks the module's writes against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "store/StoreLayout.h"
#include "tests/common/TestBytes.h"
#include "tests/common/VirtualTokenProcess.h"

namespace hmtest {

// "a001", "a002" or "a003" of the token at the default location; empty where it cannot be read.
inline std::vector<uint8_t> TokenFile(VirtualTokenProcess& token, const std::string& name) {
    const std::string reply = token.Control("file " + name);
    EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    return reply.size() > 3 ? Hex(reply.substr(3)) : std::vector<uint8_t>();
}

// One block a directory of the token lists, with its bytes.
struct ListedBlock {
    bool isPublic;
    size_t entry;
    uint16_t offset, length;
    const uint8_t* bytes;
};

// Calls visit(const ListedBlock&) for every entry of the public, then the private directory
// that lists a block; an entry that reaches past its area fails the test and is passed over.
template <class Visit>
void ForEachListedBlock(VirtualTokenProcess& token, Visit visit) {
    const std::vector<uint8_t> info = TokenFile(token, "a001");
    if (info.size() < StoreLayout::kInfoSize) return;
    for (const bool pub : {true, false}) {
        const std::vector<uint8_t> area = TokenFile(token, pub ? "a002" : "a003");
        const size_t at = pub ? StoreLayout::kPublicDirOffset : StoreLayout::kPrivateDirOffset;
        const size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
        for (size_t i = 0; i < count; ++i) {
            DirEntry e;
            std::memcpy(&e, info.data() + at + i * sizeof(e), sizeof(e));
            if (e.length == 0) continue;
            EXPECT_LE(size_t{e.offset} + e.length, area.size()) << "entry " << i;
            if (size_t{e.offset} + e.length > area.size()) continue;
            visit(ListedBlock{pub, i, e.offset, e.length, area.data() + e.offset});
        }
    }
}

}  // namespace hmtest
