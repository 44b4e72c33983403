// One process's view of a slot's store for the tests: the shared base area, a file token, a
// stand-in slot and a CBuddyStore attached to them; plus the check that mirror and token agree.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "object/CP11Obj_Data.h"
#include "runtime/IpcNames.h"
#include "runtime/ShareMemory.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "tests/common/BuddyStorePeer.h"
#include "tests/common/FileToken.h"
#include "tests/common/TestOwner.h"

// The base area must exist before a slot's areas can be made.
inline void MakeBaseArea(CShareMemory& base) {
    ASSERT_EQ(base.Create(IpcNames::Make(IpcNames::kSlotManager), 4096, 1), 0);
}

struct StoreView {
    FileToken* token;
    TestOwner owner;
    std::unique_ptr<CBuddyStore> store;

    StoreView(FileToken* t, CK_SLOT_ID slot = 1, bool first = true) : token(t), owner(slot) {
        store = std::make_unique<CBuddyStore>(token, &owner, first);
        owner.store = store.get();
    }
};

// The object a view lists under a handle; null when it lists none.
inline CP11ObjBase* Find(StoreView& v, CK_ULONG handle) {
    auto& l = v.owner.GetObjList();
    auto it = l.find(handle);
    return it == l.end() ? nullptr : it->second;
}

inline std::string LabelOf(CP11ObjBase* o) {
    const CP11ObjAttr* a = o->GetAttr(CKA_LABEL);
    return a ? std::string(reinterpret_cast<const char*>(a->Value()), a->Length()) : "";
}

// The store internals a test looks at.
inline BuddyStorePeer Peer(StoreView& v) { return BuddyStorePeer(*v.store); }

// A token data object with a label and a value, as the slot builds one.
inline std::unique_ptr<CP11Obj_Data> MakeDataObject(const std::string& label, size_t valueSize,
                                                    bool isPrivate = false, CK_BYTE fill = 0x41) {
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_BYTE> value(valueSize, fill);
    auto obj = std::make_unique<CP11Obj_Data>(1);
    EXPECT_EQ(obj->InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, isPrivate ? &yes : &no, 1},
                        {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()},
                        {CKA_VALUE, value.data(), (CK_ULONG)value.size()}};
    EXPECT_EQ(obj->ApplyTemplate(t, 4), CKR_OK);
    return obj;
}

// Creates a data object through the store as the slot does: the store gives it its handle and
// lists it once it is stored.
inline CK_RV CreateData(StoreView& v, const std::string& label, size_t size,
                        bool isPrivate = false, CK_ULONG* handle = nullptr) {
    auto obj = MakeDataObject(label, size, isPrivate);
    CK_RV rv = v.store->CreateObject(obj.get());
    if (handle) *handle = rv == CKR_OK ? obj->GetObjId() : 0;
    if (rv == CKR_OK) obj.release();
    return rv;
}

// No directory entry leaves its area or overlaps another; with nothing pending, the token
// holds the mirror's information area and every listed block's bytes.
inline void ExpectConsistent(CBuddyStore& store, FileToken& token, bool nothingPending = true) {
    CShareMemory& s0 = BuddyStorePeer(store).Segment(0);
    ASSERT_TRUE(s0.IsOpen());
    const uint8_t* info = s0.GetData();
    TokenInfoRecord rec;
    memcpy(&rec, info, sizeof(rec));
    for (int pub = 1; pub >= 0; --pub) {
        size_t dir = pub ? StoreLayout::kPublicDirOffset : StoreLayout::kPrivateDirOffset;
        size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
        uint32_t size = pub ? rec.publicSize : rec.privateSize;
        std::vector<std::pair<uint32_t, uint32_t>> ext;
        for (size_t i = 0; i < count; ++i) {
            DirEntry e;
            memcpy(&e, info + dir + 4 * i, 4);
            if (e.length == 0) continue;
            EXPECT_LE(uint32_t{e.offset} + e.length, size) << "entry " << i << " leaves its area";
            for (auto& o : ext)
                EXPECT_TRUE(e.offset >= o.first + o.second || e.offset + e.length <= o.first)
                    << "entry " << i << " overlaps";
            ext.emplace_back(e.offset, e.length);
            if (!nothingPending) continue;
            CShareMemory& seg = BuddyStorePeer(store).Segment(pub ? 1 : 2);
            if (!seg.IsOpen() || seg.GetChangeCount() == 0) continue;
            const auto& file = token.files[pub ? 0xA002 : 0xA003];
            EXPECT_EQ(0, memcmp(seg.GetData() + e.offset, file.data() + e.offset, e.length))
                << "block of entry " << i << " differs from the token";
        }
    }
    if (nothingPending) {
        EXPECT_EQ(0, memcmp(info, token.files[0xA001].data(), StoreLayout::kInfoSize))
            << "information area differs from the token";
    }
}
