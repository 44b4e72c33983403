// The ledger replayed object by object. Each object (a label's id) is changed only by the thread
// that made it (or the thread of a replacement of its killed process), so its calls come in that
// thread's order. A call that answered CKR_OK leaves the object as the call made it. A call
// whose result is in doubt leaves it as before or as the call would have made it, never in
// between: one that answered CKR_DEVICE_ERROR (an exchange broke after a command that changes
// the token went out), one cut off by the kill of its process, an unplug or the module's end
// (C_Finalize by another thread). Any other error means nothing changed. The checker keeps the
// set of states each object may be in, and every look at it (a read through a handle, a search
// by label, a key use, a listing by any thread of either side, the fresh processes at the end)
// must find one of them.
//
// A look is judged only where the ledger line says it was steady: the module stayed initialised
// and its login stayed (a logout drops the private objects from the process's view). A listing
// by another thread is judged against the calls that had answered before it began, or, for the
// other side's calls, before the lister's own last write that placed a block began (that write
// compared the token's whole directory and write serial with its state's view, so from then on
// that view holds what the other side wrote; a destroy compares only the part of the directory
// it frees); an object with a call in between is not judged.
#include "tests/p11clients/ModelCheck.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11_vendor.h"
#include "store/StoreLayout.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"

namespace model {

void Findings::Add(const std::string& kind, const std::string& text) {
    m_byKind[kind].push_back(text);
}

size_t Findings::Count() const {
    size_t n = 0;
    for (const auto& k : m_byKind) n += k.second.size();
    return n;
}

void Findings::Print(FILE* out, size_t shown) const {
    std::fprintf(out, "judged:");
    for (const auto& j : m_judged) std::fprintf(out, " %s %ld", j.first.c_str(), j.second);
    std::fprintf(out, "\n");
    for (const auto& k : m_byKind) {
        std::fprintf(out, "FINDINGS %s: %zu\n", k.first.c_str(), k.second.size());
        for (size_t i = 0; i < k.second.size() && i < shown; ++i)
            std::fprintf(out, "  - %s\n", k.second[i].c_str());
        if (k.second.size() > shown) std::fprintf(out, "  ... %zu more\n", k.second.size() - shown);
    }
}

std::string ObjectOf(const std::string& label) {
    const size_t dot = label.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    const std::string id = label.substr(0, dot);
    // "A01-00042": side, process, thread, count; or one of the unwrapping pairs.
    const bool worker = id.size() == 9 && (id[0] == 'A' || id[0] == 'B') && id[3] == '-';
    return worker || id == "wrap-rsa" || id == "wrap-sm2" ? id : "";
}

namespace {

// An existing part of an object; a value "?" is one the maker did not know.
struct Part {
    std::string label, value, priv;  // priv "-": not judged (keys)
    bool operator<(const Part& o) const {
        return std::tie(label, value, priv) < std::tie(o.label, o.value, o.priv);
    }
    bool operator==(const Part& o) const {
        return label == o.label && value == o.value && priv == o.priv;
    }
};
using State = std::map<std::string, Part>;  // the parts that exist, by name (obj, pub, prv)

bool PartMatches(const Part& expected, const Part& seen) {
    return expected.label == seen.label &&
           (expected.value == "?" || seen.value == "?" || expected.value == seen.value) &&
           (expected.priv == "-" || seen.priv == "-" || expected.priv == seen.priv);
}

bool StateMatches(const State& expected, const State& seen) {
    if (expected.size() != seen.size()) return false;
    for (const auto& p : expected) {
        auto it = seen.find(p.first);
        if (it == seen.end() || !PartMatches(p.second, it->second)) return false;
    }
    return true;
}

std::string Show(const State& s) {
    if (s.empty()) return "gone";
    std::string out;
    for (const auto& p : s)
        out += (out.empty() ? "" : " ") + p.first + "{" + p.second.label + " " + p.second.value +
               (p.second.priv == "-" ? "" : " priv " + p.second.priv) + "}";
    return out;
}

std::string Show(const std::set<State>& states) {
    std::string out;
    for (const State& s : states) out += (out.empty() ? "" : " | ") + Show(s);
    return out;
}

bool IsChange(const Record& r) { return r.op == "make" || r.op == "set" || r.op == "destroy"; }
bool Steady(const Record& r) { return r.Get("steady") == "1"; }
// A handle kept across a logout and login of its process (or another thread's reload since):
// it names its own object or nothing.
bool Kept(const Record& r) { return r.Get("kept") == "1"; }
bool HandleGone(CK_RV rv) {
    return rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID;
}

// The call may have changed the token though it did not answer CKR_OK.
bool InDoubt(const Record& r) {
    return r.cut || r.rv == CKR_DEVICE_ERROR || r.rv == CKR_DEVICE_REMOVED ||
           r.rv == CKR_TOKEN_NOT_PRESENT || !r.SteadyModule();
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, by);)
        if (!word.empty() && word != "-") out.push_back(word);
    return out;
}

struct Model {
    std::string kind;
    std::set<State> allowed{State{}};
    std::string key;                   // a pair's public key in hex, as made or first read
    std::map<std::string, int> slots;  // a pair's key index per half, as first read
    const Record* made = nullptr;      // the first make
    // Each change with the states it left, for the listings.
    std::vector<std::pair<const Record*, std::set<State>>> steps;
    std::vector<const Record*> history;

    bool Always(const std::string& part) const {
        for (const State& s : allowed)
            if (s.count(part) == 0) return false;
        return true;
    }
    bool Allows(const State& seen) const {
        for (const State& s : allowed)
            if (StateMatches(s, seen)) return true;
        return false;
    }
};

class Checker {
public:
    Checker(const std::vector<Record>& ledger, Findings* findings)
        : m_ledger(ledger), m_findings(findings) {}

    void Replay() {
        FindNewRounds();
        // The unwrapping pairs are made before any worker starts.
        for (const bool setup : {true, false})
            for (const Record& r : m_ledger)
                if ((r.thread == "setup") == setup) Replay(r);
    }
    void CheckListings();
    void CheckProbe(const ProbeResult& probe);
    void CheckBlocks(const std::vector<TokenBlock>& blocks, const std::vector<ProbeResult>& probes);

private:
    // Where a side's ids of a range started again from its bottom: a make whose stored id lies
    // far below the highest the side's makes had given in that range.
    void FindNewRounds();
    // Whether the call's handle was listed (made or found) before a new round of its range began
    // on its side, and that round began before the call ended: the process may have listed the
    // object again under a new handle meanwhile (its old one then names nothing), as the module
    // does for an object that outlived a new round's start. A handle listed after the round's
    // start has no such excuse.
    bool OutlivedANewRound(const Model& m, const Record& r) const;
    // The object's last make or find before the call that gave the call's handle; null for none.
    const Record* GiverOf(const Model& m, const Record& r) const;
    void Replay(const Record& r);
    void Apply(Model& m, const Record& r);
    void Look(Model& m, const Record& r);
    // The record's line and the object's last calls before it.
    std::string Story(const Model& m, const Record& r, size_t calls = 6) const;
    std::string Slot(const Model& m) const;

    const std::vector<Record>& m_ledger;
    Findings* m_findings;
    std::map<std::string, Model> m_models;
    // The calls that gave each handle, per process.
    std::map<std::pair<long, std::string>, const Record*> m_handles;
    // The objects whose halves each key index was, in the order they were read.
    std::map<int, std::vector<std::string>> m_slots;
    // The start times of new rounds, by side and range (0 public, 1 private).
    std::map<std::pair<char, int>, std::vector<uint64_t>> m_newRounds;
};

namespace {

constexpr CK_ULONG kPublicTop = 0x8000;
// A stored id this far below the highest given before is a new round, not two makers' order.
constexpr CK_ULONG kRoundDrop = 0x4000;

bool StoredIdOf(const std::string& handle, CK_ULONG* id) {
    if (handle.empty() || handle == "0") return false;
    *id = static_cast<CK_ULONG>(std::stoull(handle, nullptr, 16) & 0xFFFFFFFFull);
    return *id != 0;
}

}  // namespace

void Checker::FindNewRounds() {
    std::map<std::pair<char, int>, std::vector<std::pair<uint64_t, CK_ULONG>>> given;
    for (const Record& r : m_ledger) {
        if (r.op != "make" || r.rv != CKR_OK || r.object.empty()) continue;
        for (const char* h : {"h", "h.pub", "h.prv"}) {
            CK_ULONG id = 0;
            if (StoredIdOf(r.Get(h), &id))
                given[{r.object[0], id > kPublicTop ? 1 : 0}].emplace_back(r.t0, id);
        }
    }
    for (auto& range : given) {
        std::sort(range.second.begin(), range.second.end());
        CK_ULONG highest = 0;
        for (const auto& made : range.second) {
            if (made.second + kRoundDrop < highest) {
                m_newRounds[range.first].push_back(made.first);
                highest = 0;
            }
            highest = std::max(highest, made.second);
        }
    }
}

const Record* Checker::GiverOf(const Model& m, const Record& r) const {
    const std::string handle = r.Get("h");
    for (auto it = m.history.rbegin(); it != m.history.rend(); ++it) {
        const Record& g = **it;
        if (&g == &r || (g.op != "make" && g.op != "find") || g.rv != CKR_OK) continue;
        for (const char* h : {"h", "h.pub", "h.prv"})
            if (g.Get(h) == handle) return &g;
    }
    return nullptr;
}

bool Checker::OutlivedANewRound(const Model& m, const Record& r) const {
    CK_ULONG id = 0;
    if (r.object.empty() || !StoredIdOf(r.Get("h"), &id)) return false;
    const Record* giver = GiverOf(m, r);
    if (giver == nullptr) return false;
    const auto rounds = m_newRounds.find({r.object[0], id > kPublicTop ? 1 : 0});
    if (rounds == m_newRounds.end()) return false;
    for (const uint64_t start : rounds->second)
        if (giver->t0 < start && start < r.t1) return true;
    return false;
}

std::string Checker::Story(const Model& m, const Record& r, size_t calls) const {
    std::string out = r.Text();
    size_t from = m.history.size() > calls ? m.history.size() - calls : 0;
    for (size_t i = from; i < m.history.size(); ++i)
        if (m.history[i] != &r) out += "\n      before: " + m.history[i]->Text();
    return out + Slot(m);
}

// For a pair, the other objects made into its key slots after it.
std::string Checker::Slot(const Model& m) const {
    std::set<int> slots;
    for (const auto& s : m.slots) slots.insert(s.second);
    std::string out;
    for (const int slot : slots) {
        int shown = 0;
        for (const std::string& other : m_slots.at(slot)) {
            const Model& o = m_models.at(other);
            if (&o != &m && o.made != nullptr && m.made != nullptr && o.made->t1 > m.made->t0 &&
                ++shown <= 3)
                out += "\n      key index " + std::to_string(slot) + " then: " + o.made->Text();
        }
    }
    return out;
}

void Checker::Replay(const Record& r) {
    if (r.thread != "setup" && r.thread != "driver") m_findings->Judged("calls");
    if (r.object == "-" || ObjectOf(r.object + ".0").empty()) return;
    Model& m = m_models[r.object];
    if (r.op == "make" && m.kind.empty()) {
        m.kind = r.Get("kind");
        m.made = &r;
    }
    if (r.op == "read" && r.rv == CKR_OK && !r.Get("slot").empty() &&
        ObjectOf(r.Get("label")) == r.object && m.slots.count(r.Get("part")) == 0) {
        const int slot = std::stoi(r.Get("slot"));
        m.slots[r.Get("part")] = slot;
        m_slots[slot].push_back(r.object);
        // A generated pair's halves name its one key slot (an import takes one per half).
        if (m.slots.size() == 2 && m.slots["pub"] != m.slots["prv"] &&
            (m.kind == "rsa" || m.kind == "sm2"))
            m_findings->Add("pair in two key slots",
                            r.object + " " + r.Get("part") + " names key index " + r.Get("slot") +
                                ", its other half another\n    " + Story(m, r));
    }
    for (const char* h : {"h", "h.pub", "h.prv"}) {
        const std::string handle = r.Get(h);
        if ((r.op == "make" || r.op == "find") && r.rv == CKR_OK && !handle.empty() &&
            handle != "0")
            m_handles[{r.pid, handle}] = &r;
    }
    if (r.op == "make" && r.Get("kind") != "data" && r.Get("kind") != "cert" &&
        r.Get("kind") != "secret" && r.Get("kind") != "genkey" && r.Get("kind") != "unwrap") {
        m_findings->Judged("pair makes");
        if (r.rv == CKR_DEVICE_MEMORY) m_findings->Judged("pair makes without a free key slot");
        if (r.rv != CKR_OK && InDoubt(r)) m_findings->Judged("pair makes in doubt");
    }
    if (IsChange(r)) {
        if (r.rv != CKR_OK)
            m_findings->Judged(r.cut      ? "changes cut by a kill"
                               : InDoubt(r) ? "changes in doubt"
                                            : "changes refused");
        // A change answered that the object is gone while the ledger holds it.
        const std::string part = r.Get("part");
        if (r.op != "make" && Steady(r) && HandleGone(r.rv) && m.Always(part) &&
            !OutlivedANewRound(m, r))
            m_findings->Add("lost object", "the call answered that " + r.object + " " + part +
                                               " is gone; ledger: " + Show(m.allowed) + "\n    " +
                                               Story(m, r));
        Apply(m, r);
        m.steps.emplace_back(&r, m.allowed);
    } else {
        Look(m, r);
    }
    m.history.push_back(&r);
}

void Checker::Apply(Model& m, const Record& r) {
    const std::vector<std::string> parts = Split(r.Get("parts", r.Get("part")), ',');
    std::set<State> changed;
    for (State s : m.allowed) {
        bool applies = true;
        for (const std::string& part : parts) {
            if (r.op == "make") {
                s[part] = Part{r.Get("label"), r.Get("value", "?"),
                               part == "obj" && (m.kind == "data" || m.kind == "cert")
                                   ? r.Get("priv", "-")
                                   : "-"};
            } else if (s.count(part) == 0) {
                applies = false;
            } else if (r.op == "destroy") {
                s.erase(part);
            } else if (r.Get("attr") == "label") {
                s[part].label = r.Get("label");
            } else if (r.Get("attr") == "value") {
                s[part].value = r.Get("value");
            } else if (r.Get("attr") == "priv") {
                s[part].priv = "1";
            }
        }
        if (applies) changed.insert(s);
    }
    // A pair's generation or unwrap whose process was killed inside it may leave one half: no
    // process settles the write of a dead one (the half is listed and can be destroyed).
    if (r.cut && r.op == "make" && parts.size() > 1)
        for (State s : m.allowed)
            for (const std::string& part : parts) {
                State half = s;
                half[part] = Part{r.Get("label"), r.Get("value", "?"), "-"};
                changed.insert(half);
            }
    if (r.rv != CKR_OK) {
        // Refused: nothing changed.
        if (InDoubt(r)) m.allowed.insert(changed.begin(), changed.end());
    } else if (changed.empty()) {
        m_findings->Add(
            "ok for a gone object",
            "the call answered CKR_OK for a part the ledger holds gone\n    " + Story(m, r));
    } else {
        m.allowed = changed;
    }
}

void Checker::Look(Model& m, const Record& r) {
    if (!Steady(r)) return;
    if (Kept(r)) {
        // A handle kept across a logout and login: its own object or nothing, never another.
        m_findings->Judged("reads through kept handles");
        const std::string label = r.Get("label");
        if (r.rv == CKR_OK && ObjectOf(label) != r.object)
            m_findings->Add("handle names another object",
                            "handle " + r.Get("h") + " of " + r.object + " " + r.Get("part") +
                                ", kept across a logout, reads as '" + label + "'\n    " +
                                Story(m, r, 3));
        if (r.rv != CKR_OK || ObjectOf(label) != r.object) return;
    }
    m_findings->Judged(r.op + "s");
    const std::string part = r.Get("part");
    if (r.op == "read" && r.rv == CKR_OK) {
        const std::string label = r.Get("label");
        const auto from = m_handles.find({r.pid, r.Get("h")});
        if (ObjectOf(label) != r.object) {
            m_findings->Add(
                "handle names another object",
                "handle " + r.Get("h") + " of " + r.object + " " + part + " reads as '" + label +
                    "'" +
                    (from != m_handles.end() ? "\n      handle from: " + from->second->Text()
                                             : "") +
                    "\n    " + Story(m, r, 3));
            return;
        }
        const Part seen{label, r.Get("value"),
                        m.kind == "data" || m.kind == "cert" ? r.Get("priv") : "-"};
        bool matched = false;
        for (const State& s : m.allowed) {
            auto it = s.find(part);
            matched = matched || (it != s.end() && PartMatches(it->second, seen));
        }
        if (!matched) {
            m_findings->Add("read not as the ledger has it",
                            r.object + " " + part + " read as " + label + " " + seen.value +
                                "; ledger: " + Show(m.allowed) + "\n    " + Story(m, r));
            return;
        }
        // A value the maker did not know (a generated key) is known from its first read.
        std::set<State> bound;
        for (State s : m.allowed) {
            auto it = s.find(part);
            if (it != s.end() && it->second.value == "?" && it->second.label == label)
                it->second.value = seen.value;
            bound.insert(s);
        }
        m.allowed = bound;
        if (m.key.empty() && !r.Get("key").empty()) m.key = r.Get("key");
    } else if ((r.op == "read" || r.op == "use") && HandleGone(r.rv) && m.Always(part)) {
        if (!OutlivedANewRound(m, r))
            m_findings->Add("lost object", "the call answered that " + r.object + " " + part +
                                               " is gone; ledger: " + Show(m.allowed) +
                                               "\n    " + Story(m, r));
    } else if (r.op == "use" && r.Get("result") == "wrong") {
        m_findings->Add(
            "key use with another key",
            "the result of " + r.object + "'s key is not its key's\n    " + Story(m, r));
    } else if (r.op == "use" && r.rv != CKR_OK && r.rv != CKR_DEVICE_ERROR && m.Always(part)) {
        m_findings->Add(
            "key use refused",
            r.object + "'s key, which the ledger holds, is refused\n    " + Story(m, r));
    } else if (r.op == "find" && r.rv == CKR_OK) {
        const std::string label = r.Get("label");
        const long n = std::stol(r.Get("n", "0"));
        bool always = true, ever = false;
        for (const State& s : m.allowed) {
            auto it = s.find(part);
            const bool has = it != s.end() && it->second.label == label;
            always = always && has;
            ever = ever || has;
        }
        if (n > 1)
            m_findings->Add("listed twice", label + " " + part + " found " + std::to_string(n) +
                                                " times\n    " + Story(m, r));
        else if (n == 0 && always)
            m_findings->Add("lost object", label + " " + part + " not found; ledger: " +
                                               Show(m.allowed) + "\n    " + Story(m, r));
        else if (n == 1 && !ever)
            m_findings->Add("found a gone object", label + " " + part + " found; ledger: " +
                                                       Show(m.allowed) + "\n    " + Story(m, r));
    }
}

// The listings in the order they began, each beside the data objects made before it ended and
// not known gone before it began (kept in a window that moves on with the listings, so a long
// run costs what its live objects do), and the objects it listed.
void Checker::CheckListings() {
    // Each judged listing with its lister's last write that placed a block and answered CKR_OK
    // before it.
    std::vector<std::pair<const Record*, const Record*>> listings;
    std::map<std::string, const Record*> lastWrite;  // per thread
    for (const Record& l : m_ledger) {
        if ((l.op == "make" || l.op == "set") && l.rv == CKR_OK) lastWrite[l.thread] = &l;
        auto w = lastWrite.find(l.thread);
        if (l.op == "list" && l.rv == CKR_OK && l.SteadyModule() && w != lastWrite.end() &&
            w->second->e1 == l.e0)
            listings.emplace_back(&l, w->second);
    }
    std::sort(listings.begin(), listings.end(),
              [](const auto& a, const auto& b) { return a.first->t0 < b.first->t0; });
    std::vector<const std::pair<const std::string, Model>*> data;
    for (const auto& entry : m_models)
        if (entry.second.kind == "data" && !entry.second.steps.empty()) data.push_back(&entry);
    std::sort(data.begin(), data.end(), [](const auto* a, const auto* b) {
        return a->second.steps[0].first->t0 < b->second.steps[0].first->t0;
    });
    const std::set<State> none{State{}};
    std::vector<const std::pair<const std::string, Model>*> window;
    size_t next = 0;
    // One finding per object and listing side: the first listing in full, with how many more.
    std::map<std::pair<std::string, std::string>, std::pair<std::string, int>> found;
    for (const auto& [l, w] : listings) {
        while (next < data.size() && data[next]->second.steps[0].first->t0 < l->t1)
            window.push_back(data[next++]);
        window.erase(std::remove_if(window.begin(), window.end(),
                                    [&](const auto* e) {
                                        const auto& last = e->second.steps.back();
                                        return last.second == none && last.first->t1 < l->t0;
                                    }),
                     window.end());
        m_findings->Judged("listings");
        // Logged in throughout, the listing holds the private objects too; an object whose handle
        // went while it was read is not known to be listed.
        const bool all = Steady(*l);
        const long gone = std::stol(l->Get("gone", "0"));
        // The objects the listing misses that only its vanished handles explain: each vanished
        // handle explains one of them at most.
        std::vector<std::string> missed;
        std::map<std::string, std::vector<Part>> seen;  // object -> its listed parts
        for (const std::string& item : Split(l->Get("items"), ',')) {
            const std::vector<std::string> f = Split(item, ':');
            const std::string object = f.size() == 3 ? ObjectOf(f[0]) : "";
            if (object.empty() || (!all && f[2] != "0")) continue;
            if (m_models.count(object) == 0) {
                m_findings->Add("unknown object",
                                "listed " + item + " that no call made\n    " + l->Text());
                continue;
            }
            seen[object].push_back(Part{f[0], f[1], f[2]});
        }
        std::set<const std::pair<const std::string, Model>*> judged(window.begin(), window.end());
        for (const auto& s : seen) judged.insert(&*m_models.find(s.first));
        for (const auto* entry : judged) {
            const Model& m = entry->second;
            if (m.kind != "data" || m.steps.empty()) continue;
            const auto& steps = m.steps;
            const uint64_t cutoff = steps[0].first->side == l->side ? l->t0 : w->t0;
            size_t settled = 0;
            while (settled < steps.size() && steps[settled].first->t1 < cutoff) ++settled;
            if (settled < steps.size() && steps[settled].first->t0 < l->t1) continue;
            m_findings->Judged("listed objects");
            const std::set<State>& allowed = settled == 0 ? none : steps[settled - 1].second;
            auto it = seen.find(entry->first);
            const std::vector<Part> items = it == seen.end() ? std::vector<Part>() : it->second;
            bool matched = false, missedWhileGone = false;
            for (const State& s : allowed) {
                auto obj = s.find("obj");
                const bool listedHere = obj != s.end() && (all || obj->second.priv == "0");
                if (!listedHere) {
                    matched = matched || items.empty();
                } else {
                    matched = matched || (items.size() == 1 && PartMatches(obj->second, items[0]));
                    missedWhileGone = missedWhileGone || (items.empty() && gone > 0);
                }
            }
            if (!matched && missedWhileGone) {
                missed.push_back(entry->first);
                continue;
            }
            if (matched) continue;
            auto& f = found[{entry->first, l->side}];
            if (f.second++ != 0) continue;
            std::string story =
                l->Text().substr(0, 200) + " ...\n      lister's last write: " + w->Text();
            for (size_t i = 0; i < settled; ++i) story += "\n      call: " + steps[i].first->Text();
            std::string shown;
            for (const Part& p : items) shown += " " + Show(State{{"obj", p}});
            f.first = entry->first + " (made by side " + steps[0].first->side +
                      ") listed by side " + l->side + " as" + (shown.empty() ? " nothing" : shown) +
                      "; ledger: " + Show(allowed) + "\n    " + story;
        }
        if (static_cast<long>(missed.size()) > gone) {
            std::string objects;
            for (const std::string& o : missed) objects += " " + o;
            m_findings->Add("listing misses more objects than handles it met gone",
                            "a listing of side " + l->side + " met " + std::to_string(gone) +
                                " handle(s) naming nothing and misses " +
                                std::to_string(missed.size()) + " objects:" + objects + "\n    " +
                                l->Text().substr(0, 300) + " ...");
        }
    }
    for (const auto& f : found)
        m_findings->Add(
            "listing not as the ledger has it",
            f.second.first +
                (f.second.second > 1
                     ? "\n      (and in " + std::to_string(f.second.second - 1) + " later listings)"
                     : ""));
}

std::string PartOf(CK_ULONG cls) {
    return cls == CKO_PUBLIC_KEY ? "pub" : cls == CKO_PRIVATE_KEY ? "prv" : "obj";
}

bool ListedKind(CK_ULONG cls) {
    return cls == CKO_DATA || cls == CKO_CERTIFICATE || cls == CKO_SECRET_KEY ||
           cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

void Checker::CheckProbe(const ProbeResult& probe) {
    const std::string who = "a fresh process of side " + probe.side;
    if (!probe.complete) {
        m_findings->Add("fresh process failed", who + " did not list the token: " + probe.failure);
        return;
    }
    std::map<std::string, State> seen;
    std::map<std::string, std::string> keys;  // object -> its public half's key, as listed
    for (const ProbeItem& item : probe.items) {
        if (!ListedKind(item.cls)) continue;
        const std::string object = ObjectOf(item.label);
        if (object.empty()) continue;
        auto model = m_models.find(object);
        if (model == m_models.end()) {
            m_findings->Add("unknown object", who + " lists " + item.label + " that no call made");
            continue;
        }
        const std::string part = PartOf(item.cls);
        const bool judged = model->second.kind == "data" || model->second.kind == "cert";
        Part p{item.label, item.value, judged ? std::to_string(item.priv) : "-"};
        if (seen[object].count(part) != 0)
            m_findings->Add("listed twice", who + " lists " + object + " " + part + " twice: " +
                                                Show(State{{part, seen[object][part]}}) + " and " +
                                                Show(State{{part, p}}));
        seen[object][part] = p;
        if (item.cls == CKO_PUBLIC_KEY) keys[object] = item.key;
    }
    for (const auto& entry : m_models) {
        m_findings->Judged("objects at the end");
        const State& listed = seen[entry.first];
        if (entry.second.Allows(listed)) continue;
        const Model& m = entry.second;
        std::string story;
        const size_t from = m.history.size() > 8 ? m.history.size() - 8 : 0;
        for (size_t i = from; i < m.history.size(); ++i)
            if (IsChange(*m.history[i]) || m.history[i]->rv != CKR_OK)
                story += "\n      call: " + m.history[i]->Text();
        m_findings->Add("token not as the ledger has it",
                        who + " lists " + entry.first + " as " + Show(listed) +
                            "; ledger: " + Show(m.allowed) + story + Slot(m));
    }
    // A private key signs with its pair's key; one whose public half is gone (destroyed, as the
    // ledger may allow) cannot make an SM2 signature, whose hash takes the public key in.
    for (const ProbeSignature& sig : probe.signatures) {
        const std::string object = ObjectOf(sig.label);
        if (object.empty() || seen[object].count("pub") == 0) continue;
        auto model = m_models.find(object);
        std::string key = model != m_models.end() ? model->second.key : "";
        if (key.empty()) key = keys[object];
        const hmtest::Bytes message = hmtest::Str("probe " + sig.label);
        hmtest::Pkey pub(sig.type == "rsa" ? hmtest::RsaPublic(hmtest::Hex(key), {1, 0, 1})
                                           : hmtest::Sm2Public(hmtest::Hex(key)));
        const bool ok =
            sig.rv == CKR_OK && pub &&
            (sig.type == "rsa" ? hmtest::RsaVerify(pub.get(), EVP_sha256(), message, sig.signature)
                               : hmtest::Sm2VerifyMessage(pub.get(), message, sig.signature));
        if (!ok) {
            char rv[24];
            std::snprintf(rv, sizeof rv, "0x%lX", static_cast<unsigned long>(sig.rv));
            m_findings->Add("private key does not sign with its key",
                            who + ": " + sig.label + " signs with answer " + rv +
                                (sig.rv == CKR_OK ? ", not verified by its public key " +
                                                        key.substr(0, 16) + "..."
                                                  : ""));
        }
    }
}

void Checker::CheckBlocks(const std::vector<TokenBlock>& blocks,
                          const std::vector<ProbeResult>& probes) {
    for (const bool pub : {true, false}) {
        std::vector<const TokenBlock*> area;
        for (const TokenBlock& b : blocks)
            if (b.isPublic == pub) area.push_back(&b);
        std::sort(area.begin(), area.end(),
                  [](const TokenBlock* a, const TokenBlock* b) { return a->offset < b->offset; });
        for (size_t i = 1; i < area.size(); ++i)
            if (area[i]->offset < area[i - 1]->offset + area[i - 1]->length)
                m_findings->Add("blocks overlap",
                                std::string(pub ? "public" : "private") + " blocks at " +
                                    std::to_string(area[i - 1]->offset) + " (" +
                                    area[i - 1]->label + ", " +
                                    std::to_string(area[i - 1]->length) + " bytes) and " +
                                    std::to_string(area[i]->offset) + " (" + area[i]->label + ")");
    }
    std::map<int, std::set<std::string>> slots;
    for (const TokenBlock& b : blocks)
        if ((b.cls == CKO_PUBLIC_KEY || b.cls == CKO_PRIVATE_KEY) && b.keyIndex >= 0 &&
            b.keyIndex != 0xFF)
            slots[b.keyIndex].insert(b.label);
    for (const auto& slot : slots) {
        std::set<std::string> objects;
        std::string labels;
        for (const std::string& label : slot.second) {
            objects.insert(ObjectOf(label).empty() ? label : ObjectOf(label));
            labels += " " + label;
        }
        if (objects.size() > 1)
            m_findings->Add("key slot named twice", "key index " + std::to_string(slot.first) +
                                                        " is named by the key blocks of" + labels);
    }
    // Every block of a kind the module lists is listed by each fresh process: one that is not
    // was skipped by its loader.
    for (const ProbeResult& probe : probes) {
        if (!probe.complete) continue;
        std::map<std::pair<CK_ULONG, std::string>, int> listed;
        for (const ProbeItem& item : probe.items) ++listed[{item.cls, item.label}];
        for (const TokenBlock& b : blocks) {
            if (!ListedKind(b.cls) || ObjectOf(b.label).empty()) continue;
            if (--listed[{b.cls, b.label}] >= 0) continue;
            char cls[24];
            std::snprintf(cls, sizeof cls, "0x%lX", static_cast<unsigned long>(b.cls));
            m_findings->Add("block skipped",
                            std::string("a fresh process of side ") + probe.side +
                                " does not list the " + (b.isPublic ? "public" : "private") +
                                " block at " + std::to_string(b.offset) + " (class " + cls + ", " +
                                b.label + ", key index " + std::to_string(b.keyIndex) + ")");
        }
    }
}

}  // namespace

void CheckRun(const std::vector<Record>& ledger, const std::vector<ProbeResult>& probes,
              const std::vector<TokenBlock>& blocks, Findings* findings) {
    Checker checker(ledger, findings);
    checker.Replay();
    checker.CheckListings();
    for (const ProbeResult& probe : probes) checker.CheckProbe(probe);
    checker.CheckBlocks(blocks, probes);
}

}  // namespace model

namespace model {

ProbeResult ParseProbe(const std::string& side, const std::vector<std::string>& lines) {
    ProbeResult result;
    result.side = side;
    result.failure = "EOF";
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "obj") {
            ProbeItem item;
            std::string cls;
            words >> cls >> item.label >> item.priv >> item.value >> item.keyIndex >> item.key;
            item.cls = std::stoul(cls, nullptr, 16);
            result.items.push_back(item);
        } else if (what == "sig") {
            ProbeSignature sig;
            std::string rv, signature;
            words >> sig.label >> rv >> signature >> sig.type;
            sig.rv = std::stoul(rv, nullptr, 16);
            sig.signature = hmtest::Hex(signature == "-" ? "" : signature);
            result.signatures.push_back(sig);
        } else {
            result.complete = what == "end";
            result.failure = line;
            break;
        }
    }
    return result;
}

void ParseTokenBlocks(const std::vector<uint8_t>& info, const std::vector<uint8_t>& publicArea,
                      const std::vector<uint8_t>& privateArea, Run* run) {
    if (info.size() < StoreLayout::kInfoSize) {
        run->tokenFaults.push_back("the information file could not be read");
        return;
    }
    for (const bool pub : {true, false}) {
        const std::vector<uint8_t>& area = pub ? publicArea : privateArea;
        const size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
        for (size_t i = 0; i < count; ++i) {
            const DirEntry e = StoreLayout::ReadDirEntry(info.data(), pub, i);
            if (e.length == 0) continue;
            if (size_t{e.offset} + e.length > area.size()) {
                run->tokenFaults.push_back(std::string(pub ? "public" : "private") + " entry " +
                                           std::to_string(i) + " reaches past its area");
                continue;
            }
            TokenBlock b;
            b.isPublic = pub;
            b.entry = i;
            b.offset = e.offset;
            b.length = e.length;
            const CK_BYTE* bytes = area.data() + e.offset;
            CK_ATTRIBUTE a{};
            if (FindAttrInBlock(bytes, e.length, CKA_CLASS, &a) && a.ulValueLen >= 4) {
                uint32_t cls = 0;
                std::memcpy(&cls, a.pValue, 4);
                b.cls = cls;
            }
            if (FindAttrInBlock(bytes, e.length, CKA_LABEL, &a) && a.pValue != nullptr)
                b.label.assign(static_cast<const char*>(a.pValue),
                               strnlen(static_cast<const char*>(a.pValue), a.ulValueLen));
            if (FindAttrInBlock(bytes, e.length, CKA_KEY_INDEX, &a) && a.ulValueLen >= 1 &&
                a.pValue != nullptr)
                b.keyIndex = *static_cast<const CK_BYTE*>(a.pValue);
            run->blocks.push_back(b);
        }
    }
}

namespace {

std::vector<std::string> Lines(const std::string& path, bool* found = nullptr) {
    std::ifstream in(path);
    if (found != nullptr) *found = in.good();
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

bool LoadRun(const std::string& dir, Run* run, std::string* error) {
    *run = Run{};
    run->ledger = ReadLedger(dir);
    if (run->ledger.empty()) {
        *error = "no ledger in " + dir;
        return false;
    }
    for (const char* side : {"A", "B"}) {
        bool found = false;
        const std::vector<std::string> lines = Lines(dir + "/probe-" + side, &found);
        if (!found) {
            *error = std::string("no probe-") + side + " in " + dir;
            return false;
        }
        run->probes.push_back(ParseProbe(side, lines));
    }
    std::vector<uint8_t> files[3];
    const char* names[3] = {"a001", "a002", "a003"};
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::string> hex = Lines(dir + "/token-" + names[i]);
        files[i] = hmtest::Hex(hex.empty() ? "" : hex[0]);
    }
    ParseTokenBlocks(files[0], files[1], files[2], run);
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("warnings-", 0) == 0) run->warnings[name.substr(9)] = Lines(dir + "/" + name);
        }
        closedir(d);
    }
    return true;
}

namespace {

// The span a kept warning was made in, from its "@<from>-<to> " lead; false without one.
bool WarningSpan(const std::string& line, uint64_t* from, uint64_t* to) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "@%llu-%llu ", &a, &b) != 2) return false;
    *from = a;
    *to = b;
    return true;
}

// Each write of a stored id whose result is in doubt, with its span.
std::multimap<unsigned long, std::pair<uint64_t, uint64_t>> WritesInDoubt(
    const std::vector<Record>& ledger) {
    std::multimap<unsigned long, std::pair<uint64_t, uint64_t>> writes;
    for (const Record& r : ledger) {
        if (r.rv == CKR_OK || !IsChange(r) || !InDoubt(r)) continue;
        for (const char* field : {"h", "h.pub", "h.prv"}) {
            const std::string h = r.Get(field);
            if (!h.empty())
                writes.emplace(std::strtoul(h.c_str(), nullptr, 16) & 0xFFFFFFFFUL,
                               std::make_pair(r.t0, r.t1));
        }
    }
    return writes;
}

void CheckModuleRecords(const Run& run, Findings* findings) {
    const auto inDoubt = WritesInDoubt(run.ledger);
    const std::regex who("\\[[0-9]+-[0-9]+\\]");
    const std::regex idOf("\\(id ([0-9]+)\\)");
    for (const auto& [name, lines] : run.warnings) {
        const bool worker = name.rfind("worker-", 0) == 0;
        if (!worker && name.rfind("probe-", 0) != 0) continue;
        std::map<std::string, int> seen;
        std::map<std::string, std::string> last;  // per thread: its record before
        for (const std::string& line : lines) {
            std::smatch thread;  // "[pid-thread]"
            if (!std::regex_search(line, thread, who)) continue;
            const size_t close = size_t(thread.position()) + thread.length();
            const std::string before = last[thread.str()];
            last[thread.str()] = line;
            const char* kind = nullptr;
            if (line.find("not loaded:") != std::string::npos)
                kind = "block skipped";
            else if (line.find("holds another key than") != std::string::npos)
                kind = "key slot holds another key";
            else if (line.find("not read from the token") != std::string::npos &&
                     before.find("rv = 0x6A88") != std::string::npos)
                kind = "key block names an empty key slot";
            if (kind == nullptr || seen[line.substr(close + 1)]++ != 0) continue;
            findings->Judged("module records");
            std::smatch id;
            uint64_t from = 0, to = 0;
            if (worker && line.find("(id taken)") != std::string::npos &&
                std::regex_search(line, id, idOf) && WarningSpan(line, &from, &to)) {
                const auto writes = inDoubt.equal_range(std::stoul(id[1].str()));
                bool during = false;
                for (auto w = writes.first; w != writes.second && !during; ++w)
                    during = from <= w->second.second && w->second.first <= to;
                if (during) continue;
            }
            findings->Add(kind, name + " recorded: " + line);
        }
    }
}

}  // namespace

void JudgeRun(const Run& run, Findings* findings) {
    CheckRun(run.ledger, run.probes, run.blocks, findings);
    for (const std::string& fault : run.tokenFaults) findings->Add("token files", fault);
    CheckModuleRecords(run, findings);
}

}  // namespace model
