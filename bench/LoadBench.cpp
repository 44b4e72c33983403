// What loading costs a program: our module against SoftHSM2, each loaded in a fresh process
// (this program run again as a child), rounds interleaved. Per module: the time of dlopen and
// of C_Initialize, and the process's resident memory (VmRSS) after each; min and median of the
// rounds, and our/SoftHSM ratios of the medians.
// Usage (run-load-bench.sh sets up the virtual token and SoftHSM's configuration):
//   hm_bench_load <libHollowmere.so> <libsofthsm2.so> [rounds]
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BestTime.h"
#include "bench/ForkedRun.h"
#include "runtime/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;

// One fresh process's figures. The CPU times (all threads of the process) tell work from
// waiting: on a loaded machine the wall times are mostly waits for a processor.
struct Sample {
    double dlopenMs = 0, initMs = 0;
    double rssDlopenMb = 0, rssInitMb = 0;
    double dlopenCpuMs = 0, initCpuMs = 0;
};

double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double VmRssMb() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
    }
    fclose(status);
    return kb / 1024.0;
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The child: loads the module as a PKCS#11 client does and prints one line of figures.
int Child(const char* path) {
    const double loadCpu = ProcessCpuMs();
    const auto loadStart = Clock::now();
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    Sample s;
    s.dlopenMs = MsSince(loadStart);
    s.dlopenCpuMs = ProcessCpuMs() - loadCpu;
    s.rssDlopenMb = VmRssMb();
    if (!lib) {
        printf("error: dlopen %s: %s\n", path, dlerror());
        return 1;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!get || get(&f) != CKR_OK) {
        printf("error: C_GetFunctionList of %s\n", path);
        return 1;
    }
    const double initCpu = ProcessCpuMs();
    const auto initStart = Clock::now();
    const CK_RV rv = f->C_Initialize(nullptr);
    s.initMs = MsSince(initStart);
    s.initCpuMs = ProcessCpuMs() - initCpu;
    s.rssInitMb = VmRssMb();
    if (rv != CKR_OK) {
        printf("error: C_Initialize of %s: 0x%lx\n", path, rv);
        return 1;
    }
    printf("%.4f %.4f %.3f %.3f %.4f %.4f\n", s.dlopenMs, s.initMs, s.rssDlopenMb, s.rssInitMb,
           s.dlopenCpuMs, s.initCpuMs);
    fflush(stdout);
    f->C_Finalize(nullptr);
    return 0;
}

// Runs this program as a child that loads `module`; false (reported) when it failed.
bool RunChild(const char* module, Sample* out) {
    auto child = [module](int fd) {
        dup2(fd, STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDERR_FILENO);  // the modules' own messages
        close(fd);
        execl("/proc/self/exe", "hm_bench_load", "--child", module, static_cast<char*>(nullptr));
        return 127;
    };
    std::string text;
    auto readAll = [&text](int fd) {
        char buffer[512];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        return true;
    };
    if (!hmbench::RunForked(child, readAll) ||
        sscanf(text.c_str(), "%lf %lf %lf %lf %lf %lf", &out->dlopenMs, &out->initMs,
               &out->rssDlopenMb, &out->rssInitMb, &out->dlopenCpuMs, &out->initCpuMs) != 6) {
        fprintf(stderr, "child for %s failed: %s\n", module, text.c_str());
        return false;
    }
    return true;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Figure {
    const char* name;
    const char* unit;
    double Sample::*field;  // null: dlopen + C_Initialize
};

double Value(const Sample& s, const Figure& f) {
    return f.field ? s.*f.field : s.dlopenMs + s.initMs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return Child(argv[2]);
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: hm_bench_load <libHollowmere.so> <libsofthsm2.so> [rounds]\n");
        return 64;
    }
    const int rounds = argc == 4 ? std::max(1, atoi(argv[3])) : 15;
    const char* modules[2] = {argv[1], argv[2]};
    std::vector<Sample> samples[2];
    for (int round = 0; round < rounds; ++round) {
        // Alternate which module goes first, so neither always finds the caches warmer.
        for (int k = 0; k < 2; ++k) {
            const int which = (round + k) % 2;
            Sample s;
            if (!RunChild(modules[which], &s)) return 1;
            samples[which].push_back(s);
        }
    }
    const Figure figures[] = {
        {"dlopen", "ms", &Sample::dlopenMs},
        {"C_Initialize", "ms", &Sample::initMs},
        {"dlopen + C_Initialize", "ms", nullptr},
        {"VmRSS after dlopen", "MB", &Sample::rssDlopenMb},
        {"VmRSS after C_Initialize", "MB", &Sample::rssInitMb},
        {"dlopen CPU", "ms", &Sample::dlopenCpuMs},
        {"C_Initialize CPU", "ms", &Sample::initCpuMs},
    };
    constexpr size_t kFigures = sizeof figures / sizeof figures[0];
    printf("each module loaded in a fresh process, %d rounds interleaved\n", rounds);
    printf("%-28s %21s %21s %14s\n", "", "ours min / median", "SoftHSM2 min / median",
           "ratio (median)");
    double medians[kFigures][2];
    for (size_t i = 0; i < kFigures; ++i) {
        const Figure& f = figures[i];
        std::vector<double> values[2];
        for (int m = 0; m < 2; ++m) {
            for (const Sample& s : samples[m]) values[m].push_back(Value(s, f));
            medians[i][m] = hmbench::MedianOf(values[m]);
        }
        printf("%-25s %2s %10.2f / %8.2f %10.2f / %8.2f %14.2f\n", f.name, f.unit, Min(values[0]),
               medians[i][0], Min(values[1]), medians[i][1], medians[i][0] / medians[i][1]);
    }
    const double loadRatio = medians[2][0] / medians[2][1];
    const double rss = medians[3][0];
    printf("goal dlopen + C_Initialize <= 2x SoftHSM2: %.2fx %s\n", loadRatio,
           loadRatio <= 2 ? "met" : "NOT met");
    printf("goal VmRSS after dlopen <= 8 MB: %.2f MB %s\n", rss, rss <= 8 ? "met" : "NOT met");
    return 0;
}
