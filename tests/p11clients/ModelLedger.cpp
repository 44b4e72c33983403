/*
 * Writes and reads the ledger. Each LedgerWriter appends to its thread's own file, first a "# side
 * pid" line for its process, then one line per call. WriteBegin puts a begin line before a
 * token-changing call. The readers parse files in name order into Records and drop each begin line
 * its answer follows. A begin line with no answer becomes a cut record, and EndCutCalls then gives
 * each cut record its end time.
 */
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
    // Seconds and nanoseconds become microseconds: 2 s plus 500000 ns gives 2000500.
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
    if (cut) text += " (cut off: its process was killed inside it)";
    if (object != "-") text += " " + object;
    for (const auto& f : fields) text += " " + f.first + "=" + f.second;
    return text;
}

LedgerWriter::LedgerWriter(const std::string& dir, const std::string& thread,
                           const std::string& side) {
    const std::string path = dir + "/ledger-" + thread;
    // O_APPEND lets a later process keep adding to the same file. If open fails, m_fd stays
    // negative and Write does nothing.
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string head = "# " + side + " " + std::to_string(getpid()) + "\n";
    // If the header cannot be written, the writer closes the file and stays silent rather than
    // write lines with no owner.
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
    // An empty object is written as "-" so every line keeps its seven leading words, which
    // ReadFileInto needs.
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

void LedgerWriter::WriteBegin(const Record& r) {
    // The begin line copies the record's fields but moves the op into field "call", sets both ends
    // to the start and sets rv 0.
    Record begin = r;
    begin.fields["call"] = r.op;
    begin.op = "begin";
    begin.t1 = begin.t0;
    begin.e1 = begin.e0;
    begin.rv = CKR_OK;
    Write(begin);
}

namespace {

void ReadFileInto(const std::string& path, const std::string& thread, std::vector<Record>* out) {
    std::ifstream in(path);
    std::string line, side;
    long pid = 0;
    size_t seq = 0;
    bool pending = false;
    Record begun;
    // A begin line whose answer never came: the call, cut off.
    auto cut = [&] {
        if (!pending) return;
        pending = false;
        begun.op = begun.fields["call"];
        begun.fields.erase("call");
        begun.fields["steady"] = "0";
        begun.rv = CKR_FUNCTION_FAILED;
        begun.cut = true;
        out->push_back(begun);
    };
    while (std::getline(in, line)) {
        std::istringstream words(line);
        // A header means a new process. A begin still pending belonged to the previous process,
        // which died inside that call.
        if (line.rfind("# ", 0) == 0) {
            cut();
            std::string hash;
            words >> hash >> side >> pid;
            continue;
        }
        Record r;
        r.thread = thread;
        r.side = side;
        r.pid = pid;
        // Numbering comes before the parse check, so begin lines and malformed lines also use up a
        // number.
        r.seq = ++seq;
        std::string rv;
        // A line missing any of its seven leading words is skipped whole.
        if (!(words >> r.t0 >> r.t1 >> r.e0 >> r.e1 >> r.op >> rv >> r.object)) continue;
        r.rv = std::stoul(rv, nullptr, 16);
        for (std::string field; words >> field;) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) r.fields[field.substr(0, eq)] = field.substr(eq + 1);
        }
        // An answer with the pending begin's op and object settles it. Otherwise cut() emits the
        // begin as cut, ahead of this line.
        if (pending && r.op == begun.fields["call"] && r.object == begun.object) pending = false;
        cut();
        if (r.op == "begin") {
            begun = r;
            pending = true;
            continue;
        }
        out->push_back(r);
    }
    cut();
}

// A cut call ends when its process was killed, else with the run.
void EndCutCalls(std::vector<Record>* records) {
    std::map<long, uint64_t> kills;
    uint64_t last = 0;
    for (const Record& r : *records) {
        if (r.op == "kill") kills[std::stol(r.Get("pid", "0"))] = r.t1;
        last = std::max(last, r.t1);
    }
    for (Record& r : *records) {
        if (!r.cut) continue;
        auto kill = kills.find(r.pid);
        // The kill's time counts only if it is not before the call's start. Otherwise the latest
        // t1 of all records is used.
        r.t1 = kill != kills.end() && kill->second >= r.t0 ? kill->second : last;
    }
}

}  // namespace

std::vector<Record> ReadLedgerFile(const std::string& path) {
    std::vector<Record> out;
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // The thread is the file name without its "ledger-" prefix, which is seven characters.
    ReadFileInto(path, name.rfind("ledger-", 0) == 0 ? name.substr(7) : name, &out);
    EndCutCalls(&out);
    return out;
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
    // Sorting fixes the order of files. Each file's records keep their order, and seq restarts for
    // each file.
    std::sort(files.begin(), files.end());
    std::vector<Record> out;
    for (const std::string& file : files) ReadFileInto(dir + "/" + file, file.substr(7), &out);
    EndCutCalls(&out);
    return out;
}

}  // namespace model
