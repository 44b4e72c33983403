// Another process of the user: told to go by a line on standard input, it prints the System V
// key it derives for the name given as its argument ("%08x").
#include <cstdio>

#include "runtime/CRC32.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char go[16];
    if (std::fgets(go, sizeof(go), stdin) == nullptr) return 3;
    std::printf("%08x\n", static_cast<unsigned>(MakeIpcKey(argv[1])));
    return std::fflush(stdout) == 0 ? 0 : 4;
}
