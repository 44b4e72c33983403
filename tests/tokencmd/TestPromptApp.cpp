// Stand-in for the external prompt app: answers through the slot's reply FIFO.
//   argv: slot id, state word. Environment: HM_PROMPT_FIRST (the answer to the first prompt,
//   state 2052 or 2053) and HM_PROMPT_RETRY (the answer after a wrong PIN). An answer is a PIN,
//   "cancel" (the verify prompt's enciphered "0xcancel"), "close" (sent bare) or "silent" (no
//   answer at all).
#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/des.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/ModuleConfig.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int slot = std::atoi(argv[1]);
    const int state = std::atoi(argv[2]);
    const char* first = std::getenv("HM_PROMPT_FIRST");
    const char* retry = std::getenv("HM_PROMPT_RETRY");
    std::string answer =
        (state == 2052 || state == 2053) ? (first ? first : "") : (retry ? retry : "");
    if (state == 2048 || state == 2049) return 0;  // nothing to answer
    if (answer == "silent") return 0;
    char path[256];
    std::snprintf(path, sizeof path, GetModuleConfig().promptReplyFifoFormat, slot);
    int fd = open(path, O_WRONLY);
    if (fd < 0) return 1;
    if (answer == "close") {
        ssize_t n = write(fd, "close", 5);
        close(fd);
        return n == 5 ? 0 : 1;
    }
    if (answer == "cancel") answer = "0xcancel";
    unsigned char plain[64] = {}, cipher[64] = {};
    const size_t used = answer.size() < 40 ? answer.size() : 40;
    std::memcpy(plain, answer.data(), used);
    const size_t len = (used / 8 + 1) * 8;  // room for the terminator
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    mbedtls_des3_set3key_enc(&ctx, GetModuleConfig().promptReplyKey);
    for (size_t i = 0; i < len; i += 8) mbedtls_des3_crypt_ecb(&ctx, plain + i, cipher + i);
    mbedtls_des3_free(&ctx);
    ssize_t n = write(fd, cipher, len);
    close(fd);
    return n == static_cast<ssize_t>(len) ? 0 : 1;
}
