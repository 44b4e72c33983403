// Another process of the user: told to go by a line on standard input, it prints the System V
// key it derives for the name given as its argument ("%08x"), then stays, using the user's
// value as a process of the module does (counted among the user's live processes), until its
// standard input ends.
#include <cstdio>

#include "runtime/CRC32.h"
#include "runtime/IpcNames.h"
#include "runtime/ProcessCount.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char line[16];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return 3;
    const int32_t key = MakeIpcKey(argv[1]);
    CProcessCount live;
    if (key != -1 && live.OpenOrCreate(IpcNames::Make(IpcNames::kProcessCount)) == 0) live.Join();
    std::printf("%08x\n", static_cast<unsigned>(key));
    if (std::fflush(stdout) != 0) return 4;
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    }
    return 0;
}
