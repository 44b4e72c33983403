// Object sync of a second view of a slot (another process's store on the same segments)
// after the first view changed one data object, against a sync after no change. The slot
// holds 8 key-sized records and 30 data objects on a counting file token. Prints times and
// token commands of both cases, measured in one run. Run it inside tests/isolate.sh (it makes
// shared segments).
#include <chrono>
#include <cstdio>
#include <memory>

#include "object/CP11Obj_Data.h"
#include "runtime/IpcNames.h"
#include "runtime/ShareMemory.h"
#include "store/CBuddyStore.h"
#include "tests/common/FileToken.h"
#include "tests/common/TestOwner.h"

namespace {

// A public data object stored as the slot stores it: the store lists it.
CP11ObjBase* AddData(CBuddyStore& store, const std::string& label, size_t size) {
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_BYTE> value(size, 0x5A);
    auto obj = std::make_unique<CP11Obj_Data>(1);
    obj->InitDefaultAttrs();
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()},
                        {CKA_VALUE, value.data(), (CK_ULONG)value.size()}};
    obj->ApplyTemplate(t, 4);
    return store.CreateObject(obj.get()) == CKR_OK ? obj.release() : nullptr;
}

}  // namespace

int main() {
    CShareMemory base;
    if (base.Create(IpcNames::Make(IpcNames::kSlotManager), 4096, 1) != 0) {
        fprintf(stderr, "no shared segment (run inside tests/isolate.sh)\n");
        return 1;
    }
    FileToken token(40000, 20000);
    TestOwner ownerA(1), ownerB(1);
    CBuddyStore a(&token, &ownerA, true), b(&token, &ownerB, false);
    ownerA.store = &a;
    ownerB.store = &b;
    if (a.SyncObjects() != CKR_OK || b.SyncObjects() != CKR_OK) return 1;
    for (int i = 0; i < 8; ++i) AddData(a, "key" + std::to_string(i), 600);
    CP11ObjBase* changed = nullptr;
    for (int i = 0; i < 30; ++i) {
        CP11ObjBase* o = AddData(a, "data" + std::to_string(i), 200);
        if (i == 15) changed = o;
    }
    if (changed == nullptr || b.SyncObjects() != CKR_OK) return 1;
    const int rounds = 200;
    using Clock = std::chrono::steady_clock;
    double changedNs = 0, quietNs = 0;
    int changedCmds = 0, quietCmds = 0, flushCmds = 0;
    for (int r = 0; r < rounds; ++r) {
        CK_BYTE v[200];
        memset(v, r & 0xFF, sizeof(v));
        changed->SetAttr(CKA_VALUE, v, sizeof(v));
        token.ResetCounts();
        if (a.WriteObjectToArea(changed) != CKR_OK || a.FlushToToken(0) != CKR_OK) return 1;
        flushCmds += token.Commands();
        token.ResetCounts();
        auto t0 = Clock::now();
        b.SyncObjects();
        changedNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        changedCmds += token.Commands();
        token.ResetCounts();
        t0 = Clock::now();
        b.SyncObjects();
        quietNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        quietCmds += token.Commands();
    }
    printf("objects: %zu in the second view\n", ownerB.GetObjList().size());
    printf("writer: %.1f token commands per change (the changed block and the directory)\n",
           double(flushCmds) / rounds);
    printf("sync after one change: %.0f ns, %.2f token commands\n", changedNs / rounds,
           double(changedCmds) / rounds);
    printf("sync after no change:  %.0f ns, %.2f token commands\n", quietNs / rounds,
           double(quietCmds) / rounds);
    printf("ratio changed/unchanged time: %.1f\n", changedNs / (quietNs > 0 ? quietNs : 1));
    return 0;
}
