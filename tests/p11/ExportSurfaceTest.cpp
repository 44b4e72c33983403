// The module as a client sees it after dlopen: every entry of the function list is the
// exported function of the same name, the auxiliary list has its fixed layout, and both lists
// can be fetched from many threads while other threads call into the module.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"

namespace {

// Each test loads the module afresh. RTLD_NOW makes an unresolved symbol fail in dlopen, and
// RTLD_LOCAL keeps the module's symbols out of the global namespace.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_module = dlopen(HM_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << dlerror();
        m_getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_module, "C_GetFunctionList"));
        m_getAux = reinterpret_cast<E_GETAUXFUNCTIONLIST>(dlsym(m_module, "E_GetAuxFunctionList"));
        ASSERT_NE(m_getList, nullptr);
        ASSERT_NE(m_getAux, nullptr);
    }
    // Guarded because a failed ASSERT in SetUp returns with the handle still null.
    void TearDown() override {
        if (m_module != nullptr) dlclose(m_module);
    }
    // Looks the name up in this module's handle only.
    void* Symbol(const char* name) { return dlsym(m_module, name); }

    void* m_module = nullptr;
    CK_C_GetFunctionList m_getList = nullptr;
    E_GETAUXFUNCTIONLIST m_getAux = nullptr;
};

// The macro expands once per function that CK_PKCS11_FUNCTIONS lists. Each expansion compares the
// list entry with the export of the stringified name and bumps count, so count checks that the
// whole list was visited.
TEST_F(ModuleTest, EveryListEntryIsTheExportOfItsName) {
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(m_getList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    int count = 0;
// The non-null check is needed because a missing export and a null entry would both be null and
// pass the equality.
#define HM_CHECK_ENTRY_(name, params)                                            \
    EXPECT_EQ(reinterpret_cast<void*>(list->name), Symbol(#name)) << #name;      \
    EXPECT_NE(reinterpret_cast<void*>(list->name), nullptr) << #name;            \
    ++count;
    CK_PKCS11_FUNCTIONS(HM_CHECK_ENTRY_)
#undef HM_CHECK_ENTRY_
    EXPECT_EQ(count, 68);
}

// A null output pointer is refused. Two fetches return the same address for each list.
TEST_F(ModuleTest, ListsAreHandedOutAtOneAddressAndNullIsRefused) {
    CK_FUNCTION_LIST *first = nullptr, *second = nullptr;
    EXPECT_EQ(m_getList(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(m_getList(&first), CKR_OK);
    ASSERT_EQ(m_getList(&second), CKR_OK);
    EXPECT_EQ(first, second);

    _AUX_FUNC_LIST *aux1 = nullptr, *aux2 = nullptr;
    EXPECT_EQ(m_getAux(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(m_getAux(&aux1), CKR_OK);
    ASSERT_EQ(m_getAux(&aux2), CKR_OK);
    EXPECT_EQ(aux1, aux2);
}

// Traced layout: version bytes 1 then 0, then 20 pointer slots from byte 2, 8 bytes apart, so slot
// 19 starts at byte 154. memcpy reads them because byte 2 is not pointer-aligned. Slots 10 to 13,
// 17 and 19 must be null, and every other slot non-null.
TEST_F(ModuleTest, AuxiliaryListHasItsVersionAndNullSlotsAtTheirOffsets) {
    _AUX_FUNC_LIST* aux = nullptr;
    ASSERT_EQ(m_getAux(&aux), CKR_OK);
    const auto* bytes = reinterpret_cast<const unsigned char*>(aux);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0);
    for (int slot = 0; slot < 20; ++slot) {
        void* entry = nullptr;
        std::memcpy(&entry, bytes + 2 + 8 * slot, sizeof(entry));
        bool unused = (slot >= 10 && slot <= 13) || slot == 17 || slot == 19;
        EXPECT_EQ(entry == nullptr, unused) << "slot " << slot;
    }
    EXPECT_EQ(aux->E_NotSupported(0, 0, 0, 0, 0, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

// Calls that need no token, before C_Initialize.
TEST_F(ModuleTest, UninitialisedAndUnsupportedAnswers) {
    // Null arguments are refused before the missing initialisation, for C_GetInfo and for
    // C_Finalize's reserved pointer. C_SeedRandom answers CKR_OK even before initialisation.
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(m_getList(&f), CKR_OK);
    CK_INFO info;
    CK_BYTE seed[4] = {};
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Finalize(&info), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SeedRandom(1, seed, sizeof(seed)), CKR_OK);
    // These unsupported calls answer CKR_FUNCTION_NOT_SUPPORTED whatever their arguments.
    EXPECT_EQ(f->C_CopyObject(1, 2, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_GetObjectSize(1, 2, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_DigestKey(1, 2), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_DeriveKey(1, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_CancelFunction(1), CKR_FUNCTION_NOT_SUPPORTED);
}

// Four even threads fetch both lists 2000 times each while four odd threads call C_GetInfo through
// the list. Any mismatch or unexpected result adds to wrong.
TEST_F(ModuleTest, ListsFetchedFromEightThreadsWhileOthersCall) {
    CK_FUNCTION_LIST* expected = nullptr;
    ASSERT_EQ(m_getList(&expected), CKR_OK);
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    CK_FUNCTION_LIST* list = nullptr;
                    _AUX_FUNC_LIST* aux = nullptr;
                    if (m_getList(&list) != CKR_OK || list != expected) ++wrong;
                    if (m_getAux(&aux) != CKR_OK || aux->versionMajor != 1) ++wrong;
                } else {
                    CK_INFO info;
                    if (expected->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) ++wrong;
                }
            }
        });
    }
    // Released together so that the calls overlap.
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A call holds its log records to its end, except one that may wait without bound: a blocking
// slot-event wait writes them before it waits. Read from the echo on standard error.
TEST_F(ModuleTest, BlockingSlotEventWaitWritesItsRecordsBeforeWaiting) {
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(m_getList(&f), CKR_OK);
    char path[] = "/tmp/p11_echo_XXXXXX";
    int echo = mkstemp(path);
    ASSERT_GE(echo, 0);
    // Flushing before dup2 sends already-buffered text to the real stream. The saved descriptor
    // restores it at the end.
    fflush(stderr);
    int savedErr = dup(STDERR_FILENO);
    dup2(echo, STDERR_FILENO);
    // stderr now holds the file, so this descriptor is no longer needed.
    close(echo);
    // Rereads the whole file on each call.
    auto echoed = [&] {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::atomic<bool> returned{false};
    // Flags 0 ask for a blocking wait.
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        f->C_WaitForSlotEvent(0, &slot, nullptr);
        returned = true;
    });
    bool written = false;
    // Polls up to 500 times, 10 ms apart, about 5 s, for the logged flags value of the waiting
    // call.
    for (int i = 0; i < 500 && !written; ++i) {
        written = echoed().find("flags = 0") != std::string::npos;
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written);
    // Still waiting, so the record was written before the call returned.
    EXPECT_FALSE(returned);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);  // ends the wait
    // Joined only after C_Finalize; otherwise the join would wait forever.
    waiter.join();
    // Restores stderr and removes the temporary file.
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    unlink(path);
}

}  // namespace
