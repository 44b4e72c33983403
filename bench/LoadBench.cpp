// What loading costs a program: our module against SoftHSM2, each loaded in a fresh process
// (this program run again as a child), rounds interleaved. Per module: the time of dlopen and
// of C_Initialize, and the process's resident memory (VmRSS) after each; min and median of the
// rounds, and our/SoftHSM ratios of the medians. Twice: a process that is the first to load
// the module (ours creates the shared segments), and a process that starts while another
// process holds the module, loaded and initialised (ours attaches to what that one made).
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

// A process that holds the module, loaded and initialised, until its standard input closes;
// it answers "ready" on its standard output once it does.
int Holder(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
        printf("error: cannot hold %s\n", path);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char scrap[64];
    while (read(STDIN_FILENO, scrap, sizeof scrap) > 0) {
    }
    f->C_Finalize(nullptr);
    return 0;
}

// This program run as a Holder of `module` for the lifetime of the object.
class HeldModule {
public:
    explicit HeldModule(const char* module) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], devNull}) close(fd);
            execl("/proc/self/exe", "hm_bench_load", "--hold", module, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        char answer[16] = {};
        m_ready = m_pid > 0 && read(out[0], answer, 6) == 6 && strncmp(answer, "ready\n", 6) == 0;
        close(out[0]);
        if (!m_ready) fprintf(stderr, "the process holding %s did not get ready\n", module);
    }
    ~HeldModule() {
        if (m_input >= 0) close(m_input);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    HeldModule(const HeldModule&) = delete;
    HeldModule& operator=(const HeldModule&) = delete;
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_ready = false;
};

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

// Interleaved rounds of a fresh process loading each module; false when one failed.
bool Rounds(const char* const modules[2], int rounds, std::vector<Sample> samples[2]) {
    for (int round = 0; round < rounds; ++round) {
        // Alternate which module goes first, so neither always finds the caches warmer.
        for (int k = 0; k < 2; ++k) {
            const int which = (round + k) % 2;
            Sample s;
            if (!RunChild(modules[which], &s)) return false;
            samples[which].push_back(s);
        }
    }
    return true;
}

const Figure kFigures[] = {
    {"dlopen", "ms", &Sample::dlopenMs},
    {"C_Initialize", "ms", &Sample::initMs},
    {"dlopen + C_Initialize", "ms", nullptr},
    {"VmRSS after dlopen", "MB", &Sample::rssDlopenMb},
    {"VmRSS after C_Initialize", "MB", &Sample::rssInitMb},
    {"dlopen CPU", "ms", &Sample::dlopenCpuMs},
    {"C_Initialize CPU", "ms", &Sample::initCpuMs},
};
constexpr size_t kFigureCount = sizeof kFigures / sizeof kFigures[0];

// Prints the figures of the rounds; medians[figure][module] out.
void Table(const char* title, const std::vector<Sample> samples[2], int rounds,
           double medians[kFigureCount][2]) {
    printf("%s, %d rounds interleaved\n", title, rounds);
    printf("%-28s %21s %21s %14s\n", "", "ours min / median", "SoftHSM2 min / median",
           "ratio (median)");
    for (size_t i = 0; i < kFigureCount; ++i) {
        const Figure& f = kFigures[i];
        std::vector<double> values[2];
        for (int m = 0; m < 2; ++m) {
            for (const Sample& s : samples[m]) values[m].push_back(Value(s, f));
            medians[i][m] = hmbench::MedianOf(values[m]);
        }
        printf("%-25s %2s %10.2f / %8.2f %10.2f / %8.2f %14.2f\n", f.name, f.unit, Min(values[0]),
               medians[i][0], Min(values[1]), medians[i][1], medians[i][0] / medians[i][1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return Child(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--hold") == 0) return Holder(argv[2]);
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: hm_bench_load <libHollowmere.so> <libsofthsm2.so> [rounds]\n");
        return 64;
    }
    const int rounds = argc == 4 ? std::max(1, atoi(argv[3])) : 15;
    const char* const modules[2] = {argv[1], argv[2]};
    std::vector<Sample> first[2], beside[2];
    if (!Rounds(modules, rounds, first)) return 1;
    {
        // Each module held by a process of its own while the rounds load it again.
        HeldModule heldOurs(modules[0]), heldHsm(modules[1]);
        if (!heldOurs.Ready() || !heldHsm.Ready() || !Rounds(modules, rounds, beside)) return 1;
    }
    double medians[kFigureCount][2];
    Table("each module loaded in a fresh process, the first to load it", first, rounds, medians);
    const double loadRatio = medians[2][0] / medians[2][1];
    const double rss = medians[3][0];
    printf("goal dlopen + C_Initialize <= 2x SoftHSM2: %.2fx %s\n", loadRatio,
           loadRatio <= 2 ? "met" : "NOT met");
    printf("goal VmRSS after dlopen <= 8 MB: %.2f MB %s\n", rss, rss <= 8 ? "met" : "NOT met");
    printf("\n");
    Table("each module loaded in a fresh process while another process holds it", beside, rounds,
          medians);
    printf("dlopen + C_Initialize beside a holder: %.2fx SoftHSM2\n",
           medians[2][0] / medians[2][1]);
    return 0;
}
