// Settings every dialog test program starts with, before any thread exists.
#include <cstdlib>

namespace {

struct TestEnvironment {
    TestEnvironment() { setenv("HOLLOWMERE_RODEZOZ_RESOURCES", RODEZOZ_TEST_RESOURCES, 1); }
} const g_environment;

}  // namespace

// fontconfig keeps caches for the life of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
