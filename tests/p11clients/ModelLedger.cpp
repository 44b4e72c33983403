#include "tests/p11clients/ModelLedger.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace model {

uint64_t NowMicros() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

std::string Record::Get(const std::string& name, const std::string& otherwise) const {
    auto it = fields.find(name);
    return it == fields.end() ? otherwise : it->second;
}

std::string Record::Text() const {
    char head[160];
    std::snprintf(head, sizeof head, "%s pid %ld #%zu [%llu..%llu us, module %d..%d] %s -> 0x%lX",
                  thread.c_str(), pid, seq, static_cast<unsigned long long>(t0),
                  static_cast<unsigned long long>(t1), e0, e1, op.c_str(),
                  static_cast<unsigned long>(rv));
    std::string text = head;
    if (object != "-") text += " " + object;
    for (const auto& f : fields) text += " " + f.first + "=" + f.second;
    return text;
}

LedgerWriter::LedgerWriter(const std::string& dir, const std::string& thread,
                           const std::string& side) {
    const std::string path = dir + "/ledger-" + thread;
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string head = "# " + side + " " + std::to_string(getpid()) + "\n";
    if (m_fd >= 0 && write(m_fd, head.data(), head.size()) < 0) {
        close(m_fd);
        m_fd = -1;
    }
}

LedgerWriter::~LedgerWriter() {
    if (m_fd >= 0) close(m_fd);
}

void LedgerWriter::Write(const Record& r) {
    if (m_fd < 0) return;
    char head[128];
    std::snprintf(head, sizeof head, "%llu %llu %d %d %s %lX %s",
                  static_cast<unsigned long long>(r.t0), static_cast<unsigned long long>(r.t1),
                  r.e0, r.e1, r.op.c_str(), static_cast<unsigned long>(r.rv),
                  r.object.empty() ? "-" : r.object.c_str());
    std::string line = head;
    for (const auto& f : r.fields)
        line += " " + f.first + "=" + (f.second.empty() ? "-" : f.second);
    line += "\n";
    // One write per line: a process killed meanwhile leaves a whole line or none.
    ssize_t written = write(m_fd, line.data(), line.size());
    (void)written;
}

std::vector<Record> ReadLedger(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("ledger-", 0) == 0) files.push_back(name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<Record> out;
    for (const std::string& file : files) {
        std::ifstream in(dir + "/" + file);
        std::string line, side;
        long pid = 0;
        size_t seq = 0;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            if (line.rfind("# ", 0) == 0) {
                std::string hash;
                words >> hash >> side >> pid;
                continue;
            }
            Record r;
            r.thread = file.substr(7);
            r.side = side;
            r.pid = pid;
            r.seq = ++seq;
            std::string rv;
            if (!(words >> r.t0 >> r.t1 >> r.e0 >> r.e1 >> r.op >> rv >> r.object)) continue;
            r.rv = std::stoul(rv, nullptr, 16);
            for (std::string field; words >> field;) {
                const size_t eq = field.find('=');
                if (eq != std::string::npos) r.fields[field.substr(0, eq)] = field.substr(eq + 1);
            }
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace model
