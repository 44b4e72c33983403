// Another process of the user: told to go by a line on standard input, it prints the System V
// key it derives for the name given as its argument ("%08x"), then stays, using the user's
// value as a process of the module does (counted among the user's live processes), until its
// standard input ends. Meanwhile it answers questions about its own decision, for the tests
// that need one made fresh in a process where nothing else was decided before:
//   recording   -> "1" when it notes the keys it uses in the user's record, else "0"
//   ours ID     -> "1" when it takes the semaphore set ID as its own set of the name, else "0"
#include <cstdio>
#include <string>

#include "runtime/CRC32.h"
#include "runtime/IpcKeyRecord.h"
#include "runtime/IpcNames.h"
#include "runtime/IpcOwnership.h"
#include "runtime/ProcessCount.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char line[64];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return 3;
    const int32_t key = MakeIpcKey(argv[1], IpcKind::kSemaphoreSet);
    CProcessCount live;
    if (key != -1 && live.OpenOrCreate(IpcNames::Make(IpcNames::kProcessCount)) == 0) live.Join();
    std::printf("%08x\n", static_cast<unsigned>(key));
    if (std::fflush(stdout) != 0) return 4;
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        int id = -1;
        bool yes = false;
        if (std::sscanf(line, "ours %d", &id) == 1) {
            yes = SemSetIsOurs(id, argv[1]);
        } else if (std::string(line) == "recording\n") {
            yes = IpcKeyRecord::Recording();
        } else {
            continue;
        }
        std::printf("%d\n", yes ? 1 : 0);
        if (std::fflush(stdout) != 0) return 4;
    }
    return 0;
}
