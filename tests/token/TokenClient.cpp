// A second client process for the transport tests:
//   test_token_client <location> <rounds> <marker>
// Connects to the token, prints "connected", waits for one byte on standard input, then runs
// <rounds> turns of
// Lock, three echo exchanges carrying <marker>, Unlock. Prints "ok <rounds>" and exits 0;
// any failure exits non-zero with the reason on standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    CTokenc7kVAZO token(nullptr, argv[1], 0);
    const int rounds = atoi(argv[2]);
    const uint8_t marker = static_cast<uint8_t>(atoi(argv[3]));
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
