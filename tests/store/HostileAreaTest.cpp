// Object areas a token can hold that no writer makes: blocks sharing an id, a directory
// naming one block twice, a container naming containers. A fresh view skips the bad record,
// keeps the good ones, and what it deletes stays deleted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"

#include "object/CP11Obj_Container.h"
#include "tests/common/StoreFixture.h"

namespace {

class HostileAreaTest : public ::testing::Test {
protected:
    void SetUp() override { MakeBaseArea(base); }
    CShareMemory base;
    FileToken token;
};

CBuddyPath* PathOf(CP11ObjBase* o) { return dynamic_cast<CBuddyPath*>(o->GetPath()); }

// Deletes an object through the store and drops it from the list, as the slot does.
CK_RV Delete(StoreView& v, CK_ULONG handle) {
    CP11ObjBase* o = Find(v, handle);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = v.store->DeleteObject(o);
    if (rv == CKR_OK) {
        v.owner.GetObjList().erase(handle);
        delete o;
    }
    return rv;
}

TEST_F(HostileAreaTest, ASecondBlockWithATakenIdIsSkipped) {
    struct Case {
        const char* name;
        bool privateCopy;  // the id repeats in the private area, else in the public one
    } cases[] = {{"same area", false}, {"private block with a public id", true}};
    CK_SLOT_ID slot = 1;
    for (const Case& c : cases) {
        FileToken t;
        CK_ULONG first = 0, second = 0, hidden = 0, firstAt = 0;
        {
            StoreView a(&t, slot++);
            ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
            ASSERT_EQ(CreateData(a, "first", 20, false, &first), CKR_OK);
            ASSERT_EQ(CreateData(a, "second", 20, false, &second), CKR_OK);
            ASSERT_EQ(CreateData(a, "hidden", 20, true, &hidden), CKR_OK);
            firstAt = PathOf(Find(a, first))->GetIndex();
            CP11ObjBase* copy = Find(a, c.privateCopy ? hidden : second);
            const uint16_t id = static_cast<uint16_t>(first);
            memcpy(t.files[c.privateCopy ? 0xA003 : 0xA002].data() + PathOf(copy)->GetIndex(),
                   &id, 2);
        }
        StoreView v(&t, slot++);
        EXPECT_EQ(v.store->SyncObjects(), CKR_OK) << c.name;
        CP11ObjBase* o = Find(v, first);
        ASSERT_NE(o, nullptr) << c.name;
        EXPECT_EQ(LabelOf(o), "first") << c.name;
        EXPECT_FALSE(o->IsPrivate()) << c.name;
        EXPECT_TRUE(PathOf(o)->IsPublicArea()) << c.name;
        EXPECT_EQ(PathOf(o)->GetIndex(), firstAt) << c.name;
        EXPECT_EQ(v.owner.GetObjList().size(), 2u) << c.name;
    }
}

// An object whose place holds a block of another id (a view that missed a change) removes
// nothing: its delete and its rewrite find their own block by place and id, or fail.
TEST_F(HostileAreaTest, ARemoveTakesOnlyTheBlockOfItsObject) {
    CK_ULONG first = 0, second = 0;
    StoreView v(&token, 1);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(CreateData(v, "first", 20, false, &first), CKR_OK);
    ASSERT_EQ(CreateData(v, "second", 20, false, &second), CKR_OK);
    CBuddyPath* path = PathOf(Find(v, first));
    const uint64_t firstAt = path->GetIndex();
    path->SetIndex(PathOf(Find(v, second))->GetIndex());
    EXPECT_EQ(v.store->DeleteObject(Find(v, first)), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(v.store->RewriteObject(Find(v, first)), CKR_OBJECT_HANDLE_INVALID);
    path->SetIndex(firstAt);
    ExpectConsistent(*v.store, token);
    StoreView fresh(&token, 2);
    ASSERT_EQ(fresh.store->SyncObjects(), CKR_OK);
    ASSERT_NE(Find(fresh, first), nullptr);
    ASSERT_NE(Find(fresh, second), nullptr);
    EXPECT_EQ(LabelOf(Find(fresh, second)), "second");
}

// A public block carrying an id of the private range (no writer makes one: objects only become
// private) is not loaded, and the log names it once, by area and offset, over several loads.
TEST_F(HostileAreaTest, ABlockNotLoadedIsNamedOnce) {
    const std::string log = "/tmp/hm-hostile-area-" + std::to_string(getpid()) + ".log";
    MessageLogger::Instance().SetLogFile(log);
    CK_ULONG first = 0, second = 0;
    uint64_t at = 0;
    {
        StoreView a(&token, 1);
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(CreateData(a, "first", 20, false, &first), CKR_OK);
        ASSERT_EQ(CreateData(a, "second", 20, false, &second), CKR_OK);
        at = PathOf(Find(a, second))->GetIndex();
        const uint16_t id = 0x8001;
        memcpy(token.files[0xA002].data() + at, &id, 2);
    }
    StoreView v(&token, 2);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(v.owner.GetObjList().size(), 1u);
    EXPECT_NE(Find(v, first), nullptr);
    CK_ULONG third = 0;
    ASSERT_EQ(CreateData(v, "third", 20, false, &third), CKR_OK);
    v.store->OnObjectsDropped();  // the public area loads again
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(v.owner.GetObjList().size(), 2u);
    MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile);
    std::ifstream in(log);
    const std::string named = "public block at " + std::to_string(at) + " ";
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(named) != std::string::npos && line.find("not loaded") != std::string::npos)
            ++count;
    unlink(log.c_str());
    EXPECT_EQ(count, 1);
}

TEST_F(HostileAreaTest, AnEntryListedTwiceLeavesWithTheDelete) {
    CK_ULONG first = 0, second = 0;
    {
        StoreView a(&token, 1);
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(CreateData(a, "first", 20, false, &first), CKR_OK);
        ASSERT_EQ(CreateData(a, "second", 20, false, &second), CKR_OK);
    }
    // A third entry names the first block again.
    uint8_t* dir = token.files[0xA001].data() + StoreLayout::kPublicDirOffset;
    memcpy(dir + 2 * sizeof(DirEntry), dir, sizeof(DirEntry));
    {
        StoreView v(&token, 2);
        ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(v.owner.GetObjList().size(), 2u);
        ASSERT_EQ(Delete(v, first), CKR_OK);
        ExpectConsistent(*v.store, token);
    }
    StoreView fresh(&token, 3);
    ASSERT_EQ(fresh.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(Find(fresh, first), nullptr) << "the deleted object came back";
    ASSERT_NE(Find(fresh, second), nullptr);
    EXPECT_EQ(LabelOf(Find(fresh, second)), "second");
}

TEST_F(HostileAreaTest, AContainerEntryNamingAContainerIsNoMember) {
    auto makeContainer = [](StoreView& v, const char* name) {
        auto c = std::make_unique<CP11Obj_Container>(1);
        EXPECT_EQ(c->InitDefaultAttrs(), CKR_OK);
        EXPECT_EQ(c->SetAttr(CKA_CONTAINER_NAME, name, strlen(name)), CKR_OK);
        ContainerValue empty{};
        EXPECT_EQ(c->SetAttr(CKA_VALUE, &empty, sizeof(empty)), CKR_OK);
        EXPECT_EQ(v.store->WriteObject(c.get()), CKR_OK);
        return c.release();
    };
    CK_ULONG box = 0, other = 0, member = 0;
    {
        StoreView v(&token, 1);
        ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(CreateData(v, "member", 20, false, &member), CKR_OK);
        CP11Obj_Container* o = makeContainer(v, "other");
        other = o->GetObjId();
        // The box names itself, the other container and one real member.
        CP11Obj_Container* b = makeContainer(v, "box");
        box = b->GetObjId();
        ContainerValue value{};
        value.entries[0] = static_cast<uint32_t>(box);
        value.entries[1] = static_cast<uint32_t>(other);
        value.entries[2] = static_cast<uint32_t>(member);
        ASSERT_EQ(b->SetAttr(CKA_VALUE, &value, sizeof(value)), CKR_OK);
        ASSERT_EQ(v.store->RewriteObject(b), CKR_OK);
    }
    StoreView v(&token, 2);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    ASSERT_NE(Find(v, box), nullptr);
    EXPECT_EQ(v.store->DeleteContainer("box"), CKR_OK);
    EXPECT_EQ(Find(v, box), nullptr);
    EXPECT_EQ(Find(v, member), nullptr);
    EXPECT_NE(Find(v, other), nullptr);
    ExpectConsistent(*v.store, token);
    StoreView fresh(&token, 3);
    ASSERT_EQ(fresh.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(Find(fresh, box), nullptr);
    EXPECT_EQ(Find(fresh, member), nullptr);
    EXPECT_NE(Find(fresh, other), nullptr);
}

}  // namespace
