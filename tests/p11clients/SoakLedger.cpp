/*
 * Writes and reads the soak's ledger files. LedgerWriter appends one "tried" or "done" line per
 * token change to its own file. Ledger rescans the folder on each Update, reads only the bytes
 * each file gained since the last call, and files every whole line as an entry in a per-label
 * history, with data objects kept apart from key pairs. Allowed and Allows then turn a history,
 * and how much of it was known before a look, into the states that look may show.
 */
#include "tests/p11clients/SoakLedger.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace soak {

LedgerWriter::LedgerWriter(const std::string& dir, const std::string& name) {
    // With no folder, m_fd stays -1 and Line drops every entry.
    if (dir.empty()) return;
    const std::string path = dir + "/ledger-" + name;
    // O_APPEND puts each write at the file's current end, so the victims, which share one file,
    // add their lines one after another. A failed open also leaves m_fd negative.
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

LedgerWriter::~LedgerWriter() {
    if (m_fd >= 0) close(m_fd);
}

void LedgerWriter::Tried(const std::string& kind, const std::string& label,
                         const std::string& value) {
    Line(kind, false, label, value);
}

void LedgerWriter::Done(const std::string& kind, const std::string& label,
                        const std::string& value) {
    Line(kind, true, label, value);
}

// One write per line: a process killed meanwhile leaves a whole line or none.
void LedgerWriter::Line(const std::string& kind, bool done, const std::string& label,
                        const std::string& value) {
    if (m_fd < 0) return;
    // For example, Tried("destroy", "vi-7-3") gives "destroy 0 vi-7-3 -\n", because the value
    // defaults to "-".
    const std::string line = kind + (done ? " 1 " : " 0 ") + label + " " + value + "\n";
    // The result is dropped, so a failed write only means a missing line.
    ssize_t written = write(m_fd, line.data(), line.size());
    (void)written;
}

void Ledger::Update() {
    DIR* d = opendir(m_dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // rfind at position 0 is a prefix test, so other files in the folder are skipped.
        if (name.rfind("ledger-", 0) == 0) files.push_back(m_dir + "/" + name);
    }
    closedir(d);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        // operator[] starts a file seen for the first time at offset 0.
        size_t& read = m_read[file];
        in.seekg(static_cast<std::streamoff>(read));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // For example, if a file gained "set 0 a x\nset 1", the newline is at 9, so 10 bytes count
        // as read and "set 1" is read again on the next Update.
        const size_t whole = text.rfind('\n');  // a line still being written waits
        if (whole == std::string::npos) continue;
        read += whole + 1;
        std::istringstream lines(text.substr(0, whole + 1));
        std::string line;
        while (std::getline(lines, line)) Apply(line);
    }
}

void Ledger::Apply(const std::string& line) {
    std::istringstream words(line);
    std::string kind, label, value;
    int done = 0;
    // A line with fewer than four words, or a non-numeric flag, is ignored.
    if (!(words >> kind >> done >> label >> value)) return;
    LedgerEntry entry;
    entry.done = done != 0;
    // Only create, set and genkey leave the label present; destroy and destroykey mean gone. A "-"
    // value leaves the string empty, as it does for key pairs.
    entry.state.exists = kind == "create" || kind == "set" || kind == "genkey";
    if (entry.state.exists && value != "-") entry.state.value = value;
    const bool isKey = kind == "genkey" || kind == "destroykey";
    (isKey ? m_keys : m_data)[label].push_back(entry);
}

void Ledger::ForgetGone() {
    for (auto* of : {&m_data, &m_keys}) {
        for (auto it = of->begin(); it != of->end();) {
            const LedgerEntry& last = it->second.back();
            // Every history has at least one entry, since Apply creates one only by pushing an
            // entry into it. erase returns the next iterator.
            it = last.done && !last.state.exists ? of->erase(it) : std::next(it);
        }
    }
}

const Ledger::History* Ledger::Find(const std::map<std::string, History>& of,
                                    const std::string& label) {
    auto it = of.find(label);
    return it == of.end() ? nullptr : &it->second;
}

std::vector<LedgerState> Ledger::Allowed(const History* history, size_t knownBefore) {
    std::vector<LedgerState> allowed(1);  // gone, until a done entry says otherwise
    if (history == nullptr) return allowed;
    // Example: for entries {tried create A, done create A, tried set B} and knownBefore 2, the
    // last done entry among the first two is index 1. allowed becomes {A}, and the loop below adds
    // B. With knownBefore 0, the result is {gone, A, A, B}.
    size_t from = 0;
    for (size_t i = 0; i < knownBefore && i < history->size(); ++i) {
        if (!(*history)[i].done) continue;
        allowed[0] = (*history)[i].state;
        from = i + 1;
    }
    for (size_t i = from; i < history->size(); ++i) allowed.push_back((*history)[i].state);
    return allowed;
}

bool Ledger::Allows(const History* history, size_t knownBefore, const LedgerState& seen) {
    // A linear scan over the allowed list, comparing both presence and value.
    for (const LedgerState& s : Allowed(history, knownBefore))
        if (s == seen) return true;
    return false;
}

}  // namespace soak
