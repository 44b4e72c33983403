// The library environment and the initialisation bodies: the initialisation-argument check,
// the reference count (never below 0, re-initialisation after the last C_Finalize) and a
// forked child's fresh state.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "p11/CP11Env.h"
#include "p11/P11Bodies.h"
#include "p11/VZCSP11Env.h"
#include "runtime/ModuleConfig.h"

namespace {

// Both callbacks return CKR_OK without touching their argument, so a check that accepts them
// depends only on which of the four pointers are non-null.
CK_RV DummyCreate(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV DummyMutexOp(CK_VOID_PTR) { return CKR_OK; }

// One row of the table: a label printed on failure, the arguments copied into each check, and the
// result CheckInitArgs must give.
struct InitArgsCase {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
    CK_RV expected;
};

// The rows fix the rules: a non-null reserved pointer is refused, and flag bit 4 alone is refused
// but accepted beside CKF_OS_LOCKING_OK. Three of the four callbacks are refused, while all four
// pass with or without OS locking.
TEST(CP11EnvTest, InitialisationArgumentsAreChecked) {
    // Static, so its address is a fixed non-null pointer for the reserved field; the test never
    // reads its value.
    static int reserved;
    const InitArgsCase cases[] = {
        {"all zero", {}, CKR_OK},
        {"reserved set", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"unknown flag only", {nullptr, nullptr, nullptr, nullptr, 4, nullptr}, CKR_ARGUMENTS_BAD},
        {"unknown flag beside OS locking",
         {nullptr, nullptr, nullptr, nullptr, 4 | CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"three callbacks",
         {&DummyCreate, &DummyMutexOp, &DummyMutexOp, nullptr, 0, nullptr}, CKR_ARGUMENTS_BAD},
        {"four callbacks",
         {&DummyCreate, &DummyMutexOp, &DummyMutexOp, &DummyMutexOp, 0, nullptr}, CKR_OK},
        {"four callbacks and OS locking",
         {&DummyCreate, &DummyMutexOp, &DummyMutexOp, &DummyMutexOp, CKF_OS_LOCKING_OK, nullptr},
         CKR_OK},
    };
    // A fresh CP11Env per row keeps an earlier check from changing the result. The row is copied
    // because CheckInitArgs takes a non-const pointer.
    for (const auto& c : cases) {
        CP11Env env;
        CK_C_INITIALIZE_ARGS args = c.args;
        EXPECT_EQ(env.CheckInitArgs(&args), c.expected) << c.name;
    }
    CP11Env env;
    // Null arguments are accepted like the all-zero row.
    EXPECT_EQ(env.CheckInitArgs(nullptr), CKR_OK);
    // This flag alone is accepted, and the environment then reports through MayCreateThreads that
    // it must not start threads.
    CK_C_INITIALIZE_ARGS noThreads{nullptr, nullptr, nullptr, nullptr,
                                   CKF_LIBRARY_CANT_CREATE_OS_THREADS, nullptr};
    EXPECT_EQ(env.CheckInitArgs(&noThreads), CKR_OK);
    EXPECT_FALSE(env.MayCreateThreads());
}

// Traced: release at 0 is refused and the count stays 0. The first AddRef returns CKR_OK, and the
// second returns ALREADY_INITIALIZED yet still counts, giving 2. Releases go to 1, still
// initialised, then to 0, not initialised. A further release is refused, and AddRef from 0
// succeeds again.
TEST(CP11EnvTest, ReferenceCountNeverGoesBelowZero) {
    CP11Env env;
    ASSERT_EQ(env.CreateMutex(), CKR_OK);
    EXPECT_EQ(env.ReleaseRef(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(env.GetRefCount(), 0);
    EXPECT_EQ(env.AddRef(), CKR_OK);
    EXPECT_EQ(env.AddRef(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(env.GetRefCount(), 2);
    EXPECT_EQ(env.ReleaseRef(), CKR_OK);
    EXPECT_TRUE(env.IsInitialized());
    EXPECT_EQ(env.ReleaseRef(), CKR_OK);
    EXPECT_FALSE(env.IsInitialized());
    EXPECT_EQ(env.ReleaseRef(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(env.AddRef(), CKR_OK);
}

// Create with its third callback null is refused, like the three-callback row above. With all four
// given, Lock and Unlock each return CKR_OK.
TEST(P11MutexTest, ApplicationCallbacksMustAllBeGiven) {
    P11Mutex mutex;
    EXPECT_EQ(mutex.Create(&DummyCreate, &DummyMutexOp, nullptr, &DummyMutexOp),
              CKR_ARGUMENTS_BAD);
    P11Mutex complete;
    EXPECT_EQ(complete.Create(&DummyCreate, &DummyMutexOp, &DummyMutexOp, &DummyMutexOp), CKR_OK);
    EXPECT_EQ(complete.Lock(), CKR_OK);
    EXPECT_EQ(complete.Unlock(), CKR_OK);
}

// The initialisation bodies with the real slot layer behind them (no token attached).
class InitBodiesTest : public ::testing::Test {};

// Two C_Initialize calls leave two references even though the second reports ALREADY_INITIALIZED,
// so the first C_Finalize still leaves C_GetInfo working. The third C_Finalize is refused without
// taking the count below 0.
TEST_F(InitBodiesTest, FinalizeThenInitializeWorksLikeTheFirstTime) {
    EXPECT_EQ(p11body::C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11body::C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_INFO info;
    EXPECT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11body::C_GetInfo(&info), CKR_OK);  // one reference left
    EXPECT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11body::C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11body::C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Read through the process-wide singleton that the other tests also inspect.
    EXPECT_EQ(VZCSP11Env::GetInstance()->GetP11Env()->GetRefCount(), 0);
    EXPECT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11body::C_GetInfo(&info), CKR_OK);
}

// A refused C_Initialize leaves the library uninitialised, so the same bad arguments are refused
// again until a null call passes.
TEST_F(InitBodiesTest, RefusedArgumentsAreCheckedAgainUntilOneCallPasses) {
    static int reserved;
    CK_C_INITIALIZE_ARGS bad{nullptr, nullptr, nullptr, nullptr, 0, &reserved};
    EXPECT_EQ(p11body::C_Initialize(&bad), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(VZCSP11Env::GetInstance()->GetP11Env()->IsInitialized());
    EXPECT_EQ(p11body::C_Initialize(&bad), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    // Checked once per process: later calls only count their reference.
    EXPECT_EQ(p11body::C_Initialize(&bad), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(InitBodiesTest, InfoIsBlankPaddedWithoutTerminator) {
    ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // Every byte is filled with 0xAA first, so any byte C_GetInfo leaves unwritten would show in
    // the comparisons below.
    memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(p11body::C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 20);
    EXPECT_EQ(info.flags, 0u);
    // Each field is read as all 32 bytes. The expected strings end in spaces, which shows there is
    // no NUL terminator.
    std::string manufacturer(reinterpret_cast<char*>(info.manufacturerID), 32);
    std::string description(reinterpret_cast<char*>(info.libraryDescription), 32);
    EXPECT_EQ(manufacturer, "Vazazir Ozoruduzaved Ud., Ivu.  ");
    EXPECT_EQ(description, "Quillmark PKCS#11 Library.      ");
}

// The child reports through its exit status: bit 1 if C_Initialize fails, bit 2 if it sees the
// parent's singleton address, bit 4 if C_Finalize fails. For example, a failed initialise with the
// same singleton exits with 3.
TEST_F(InitBodiesTest, ForkedChildStartsWithAFreshLibraryState) {
    ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    VZCSP11Env* parentEnv = VZCSP11Env::GetInstance();
    // The parent already holds a reference, so a child that copied the state would get
    // ALREADY_INITIALIZED and set bit 1.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (p11body::C_Initialize(nullptr) != CKR_OK) code |= 1;
        if (VZCSP11Env::GetInstance() == parentEnv) code |= 2;
        if (p11body::C_Finalize(nullptr) != CKR_OK) code |= 4;
        // _exit skips atexit handlers and static destructors, so the copied process runs no
        // test-framework or library teardown.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to check, so the test stops here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's state is untouched by the child.
    EXPECT_EQ(p11body::C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

}  // namespace
