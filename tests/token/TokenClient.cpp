// A second client process for the transport tests.
//   test_token_client <location> <rounds> <marker>
// Connects to the token, prints "connected", waits for one byte on standard input, then runs
// <rounds> turns of Lock, three echo exchanges carrying <marker>, Unlock. Prints "ok <rounds>"
// and exits 0; any failure exits non-zero with the reason on standard error.
//   test_token_client <location> claim|half
// Plays a holder of the token that dies: claims the token's interface ("claim"), and also
// sends the command wrapper of a 64-byte command but not the command ("half"); prints what it
// did, then exits at the first line or end of its standard input, or is killed meanwhile.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/token/TokenInterfaceClaim.h"
#include "token/BulkOnlyWrappers.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

int Echoes(const char* location, int rounds, uint8_t marker) {
    CTokenc7kVAZO token(nullptr, location, 0);
    if (token.ConnectToken() != CKR_OK) {
        fprintf(stderr, "connect failed\n");
        return 2;
    }
    printf("connected\n");
    fflush(stdout);
    char go = 0;
    if (read(0, &go, 1) != 1) return 3;
    for (int round = 0; round < rounds; ++round) {
        if (token.Lock() != CKR_OK) {
            fprintf(stderr, "lock failed\n");
            return 4;
        }
        for (int k = 0; k < 3; ++k) {
            std::vector<uint8_t> data(32, marker);
            data[0] = static_cast<uint8_t>(round);
            ApduCommand echo(0x80, 0xE0, 0, 0, data.size(), data.data(), 0);
            uint8_t answer[64];
            CK_ULONG length = sizeof(answer);
            uint16_t statusWord = token.Transmit(echo, answer, &length, nullptr, 0, 0, 100000);
            if (statusWord != sw::kSuccess || length != data.size() ||
                !std::equal(data.begin(), data.end(), answer)) {
                fprintf(stderr, "exchange failed: %04X\n", statusWord);
                token.Unlock();
                return 5;
            }
        }
        token.Unlock();
    }
    printf("ok %d\n", rounds);
    return 0;
}

int DyingHolder(const char* location, bool half) {
    auto usbInterface = tokentest::ClaimTokenInterface(strtoul(location, nullptr, 16));
    if (!usbInterface) return 2;
    if (half) {
        const CommandBlockWrapper cbw = MakeCommandBlockWrapper(kCbwDataOut, 64);
        if (usbInterface->WritePipeTO(tokentest::BulkOutPipe(*usbInterface), &cbw, sizeof(cbw),
                                      1000, 1000) != hmplat::kIOReturnSuccess) {
            return 3;
        }
    }
    printf("%s\n", half ? "half" : "claimed");
    fflush(stdout);
    char line = 0;
    // The claim ends with the process, as a dead holder's does.
    return read(0, &line, 1) >= 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (strcmp(argv[2], "claim") == 0 || strcmp(argv[2], "half") == 0)) {
        return DyingHolder(argv[1], strcmp(argv[2], "half") == 0);
    }
    if (argc != 4) return 64;
    return Echoes(argv[1], atoi(argv[2]), static_cast<uint8_t>(atoi(argv[3])));
}
