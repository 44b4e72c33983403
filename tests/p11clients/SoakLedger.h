// What the soak's roles did to token objects, each role in a file of its own in one folder: a
// line before each change ("tried") and one after it succeeded ("done"). Files only grow, one
// line written at once, so a reader of the folder knows for each label what any process may
// find on the token now: the state the label's last done line left, or a state one of the
// lines after it names (a change under way, or one whose process died or failed). Victims share
// one file: they run one after the other.
//
// Line: "<kind> <0 tried|1 done> <label> <value or ->", kinds "create", "set" and "destroy" for
// data objects (value: the client's "length.digest" of CKA_VALUE), "genkey" and "destroykey"
// for key pairs.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace soak {

// A label's state on the token: there with a value (data objects) or as a whole pair (keys),
// or gone.
struct LedgerState {
    bool exists = false;
    std::string value;
    bool operator==(const LedgerState& o) const { return exists == o.exists && value == o.value; }
};

struct LedgerEntry {
    bool done = false;
    LedgerState state;
};

class LedgerWriter {
public:
    LedgerWriter() = default;
    // Appends to <dir>/ledger-<name>; no folder: keeps nothing.
    LedgerWriter(const std::string& dir, const std::string& name);
    ~LedgerWriter();
    LedgerWriter(const LedgerWriter&) = delete;
    LedgerWriter& operator=(const LedgerWriter&) = delete;

    void Tried(const std::string& kind, const std::string& label, const std::string& value = "-");
    void Done(const std::string& kind, const std::string& label, const std::string& value = "-");

private:
    void Line(const std::string& kind, bool done, const std::string& label,
              const std::string& value);
    int m_fd = -1;
};

// The folder's files as far as they were read: each call of Update reads what they gained.
class Ledger {
public:
    using History = std::vector<LedgerEntry>;

    explicit Ledger(std::string dir) : m_dir(std::move(dir)) {}

    void Update();
    // Forgets the labels whose last entry is a done destruction: a label is never used again,
    // so whoever lists one of them later lists something gone.
    void ForgetGone();

    const std::map<std::string, History>& Data() const { return m_data; }
    const std::map<std::string, History>& Keys() const { return m_keys; }
    static const History* Find(const std::map<std::string, History>& of, const std::string& label);

    // The states a label may show to a look made after the first `knownBefore` entries of its
    // history were read and before the rest were: the state of the last done entry among those
    // (gone when none), and that of every entry after it.
    static std::vector<LedgerState> Allowed(const History* history, size_t knownBefore);
    static bool Allows(const History* history, size_t knownBefore, const LedgerState& seen);

private:
    void Apply(const std::string& line);

    std::string m_dir;
    std::map<std::string, size_t> m_read;  // bytes read of each file
    std::map<std::string, History> m_data;
    std::map<std::string, History> m_keys;
};

}  // namespace soak
