// A fresh process that logs for the log's tests with many writers: its threads log calls of
// several records each, "w <writer> <sequence> <padding>", once a line comes on standard input.
// Usage: test_runtime_log_writer <first writer> <threads> <calls> <records a call> <bound>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/LogHoldScope.h"
#include "runtime/MessageLogger.h"

int main(int argc, char** argv) {
    if (argc != 6) return 64;
    const int first = atoi(argv[1]), threads = atoi(argv[2]), calls = atoi(argv[3]),
              perCall = atoi(argv[4]);
    MessageLogger::Instance().SetLogLimit(strtoull(argv[5], nullptr, 10));
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    char go[8];
    if (read(STDIN_FILENO, go, sizeof go) <= 0) return 1;
    const std::string padding(40, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, writer = first + t] {
            for (int c = 0; c < calls; ++c) {
                LogHoldScope call;
                for (int r = 0; r < perCall; ++r) {
                    HM_LOG_INFO("w %d %d %s", writer, c * perCall + r, padding.c_str());
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    return 0;
}
