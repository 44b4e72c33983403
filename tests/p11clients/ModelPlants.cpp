// The judge against itself (ModelCheck.h, CheckThePlants): a run's own ledger with one entry
// planted at a time, each abusing one thing the judge forgives only within its bounds, which
// the judge must find; beside each, the same entry kept within the bounds, which it must not.
//
//   a refused write left its object     a make that answered CKR_DEVICE_MEMORY,
//                                        CKR_USER_NOT_LOGGED_IN or CKR_OBJECT_HANDLE_INVALID
//                                        whose object is there all the same (kept within:
//                                        CKR_DEVICE_ERROR, or cut off by a kill)
//   a pair left by halves                a generated pair's public half gone while its private
//                                        half is there, its generation answered
//                                        CKR_DEVICE_ERROR (kept within: cut off by a kill)
//   a destroy that named nothing         the last destroy of an object answered
//                                        CKR_OBJECT_HANDLE_INVALID, the object gone all the same
//                                        (kept within: CKR_DEVICE_ERROR)
//   a handle after a new round           a destroy answered CKR_OBJECT_HANDLE_INVALID through a
//                                        handle found after a new round of its ids began (kept
//                                        within: the round began after the find)
//   a listing short of more objects      two objects left out of a listing that met one handle
//   than handles it met gone             naming nothing (kept within: one left out)
//   an id taken outside its write        a record of a block skipped as "id taken" a second
//                                        after a write of that id whose result is in doubt
//                                        ended (kept within: made while the write ran)
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p11clients/ModelCheck.h"

namespace model {

namespace {

constexpr uint64_t kSecond = 1000000;

bool Steady(const Record& r) { return r.Get("steady") == "1"; }
bool IsChange(const Record& r) { return r.op == "make" || r.op == "set" || r.op == "destroy"; }

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, by);)
        if (!word.empty() && word != "-") out.push_back(word);
    return out;
}

std::string Join(const std::vector<std::string>& words, char by) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : std::string(1, by)) + w;
    return out;
}

// The objects with a change whose result is in doubt: the judge allows them more than one state,
// so a plant on them may be allowed too.
std::set<std::string> EverInDoubt(const Run& run) {
    std::set<std::string> out;
    for (const Record& r : run.ledger)
        if (IsChange(r) && r.rv != CKR_OK &&
            (r.cut || r.rv == CKR_DEVICE_ERROR || r.rv == CKR_DEVICE_REMOVED ||
             r.rv == CKR_TOKEN_NOT_PRESENT || !r.SteadyModule()))
            out.insert(r.object);
    return out;
}

// The objects a fresh process of either side lists at the end.
std::set<std::string> ListedAtTheEnd(const Run& run) {
    std::set<std::string> out;
    for (const ProbeResult& p : run.probes)
        for (const ProbeItem& item : p.items)
            if (!ObjectOf(item.label).empty()) out.insert(ObjectOf(item.label));
    return out;
}

// The index of the object's last change in the ledger; npos for none.
std::map<std::string, size_t> LastChanges(const Run& run) {
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < run.ledger.size(); ++i)
        if (IsChange(run.ledger[i])) last[run.ledger[i].object] = i;
    return last;
}

// A plant: a place for it in the run (false where the run has none) and what it changes there.
struct Plant {
    std::string what;
    bool within;  // kept within the bounds: the judge must find nothing more
    std::function<bool(Run*)> apply;
};

// A make of a data object that answered CKR_OK and whose object is there at the end, the
// n-th such (each plant takes another).
Record* MadeAndKept(Run* run, size_t n) {
    const std::set<std::string> listed = ListedAtTheEnd(*run);
    for (Record& r : run->ledger)
        if (r.op == "make" && r.rv == CKR_OK && r.Get("kind") == "data" && Steady(r) &&
            r.SteadyModule() && listed.count(r.object) != 0 && n-- == 0)
            return &r;
    return nullptr;
}

std::vector<Plant> Plants() {
    std::vector<Plant> plants;
    const std::pair<CK_RV, const char*> refusals[] = {
        {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
        {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
        {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"}};
    size_t n = 0;
    for (const auto& [rv, name] : refusals)
        plants.push_back({std::string("a make refused with ") + name + " whose object is there",
                          false, [rv = rv, n = n++](Run* run) {
                              Record* r = MadeAndKept(run, n);
                              if (r != nullptr) r->rv = rv;
                              return r != nullptr;
                          }});
    plants.push_back({"a make answered CKR_DEVICE_ERROR whose object is there", true, [](Run* run) {
                          Record* r = MadeAndKept(run, 3);
                          if (r != nullptr) r->rv = CKR_DEVICE_ERROR;
                          return r != nullptr;
                      }});
    plants.push_back({"a make cut off by a kill whose object is there", true, [](Run* run) {
                          Record* r = MadeAndKept(run, 4);
                          if (r == nullptr) return false;
                          r->rv = CKR_FUNCTION_FAILED;
                          r->cut = true;
                          r->fields["steady"] = "0";
                          return true;
                      }});

    // A generated pair both of whose halves are there at the end, made by a call that answered
    // CKR_DEVICE_ERROR (abused: such a write is settled whole) or was cut off by a kill (kept
    // within: nobody settles a dead process's write), with its public half gone from the token.
    for (const bool within : {false, true})
        plants.push_back(
            {within ? "a pair generation cut off by a kill that left its private half alone"
                    : "a pair generation answered CKR_DEVICE_ERROR that left its private half alone",
             within, [within](Run* run) {
                 const std::set<std::string> listed = ListedAtTheEnd(*run);
                 const std::set<std::string> doubted = EverInDoubt(*run);
                 // A pair changed after its make (a label set on its public half) tells by that
                 // change that the half was there: the plant takes a pair left as it was made.
                 const std::map<std::string, size_t> last = LastChanges(*run);
                 for (size_t i = 0; i < run->ledger.size(); ++i) {
                     Record& r = run->ledger[i];
                     if (r.op != "make" || r.rv != CKR_OK || (r.Get("kind") != "rsa" && r.Get("kind") != "sm2") ||
                         r.thread == "setup" || listed.count(r.object) == 0 || doubted.count(r.object) != 0 ||
                         last.at(r.object) != i)
                         continue;
                     const std::string label = r.object;
                     bool both = false;
                     for (const ProbeResult& p : run->probes) {
                         int halves = 0;
                         for (const ProbeItem& item : p.items)
                             halves += ObjectOf(item.label) == label &&
                                       (item.cls == CKO_PUBLIC_KEY || item.cls == CKO_PRIVATE_KEY);
                         both = halves == 2;
                         if (!both) break;
                     }
                     if (!both) continue;
                     if (within) {
                         r.cut = true;
                         r.rv = CKR_FUNCTION_FAILED;
                     } else {
                         r.rv = CKR_DEVICE_ERROR;
                     }
                     r.fields["steady"] = "0";
                     for (ProbeResult& p : run->probes)
                         p.items.erase(std::remove_if(p.items.begin(), p.items.end(),
                                                      [&](const ProbeItem& item) {
                                                          return ObjectOf(item.label) == label &&
                                                                 item.cls == CKO_PUBLIC_KEY;
                                                      }),
                                       p.items.end());
                     run->blocks.erase(std::remove_if(run->blocks.begin(), run->blocks.end(),
                                                      [&](const TokenBlock& b) {
                                                          return ObjectOf(b.label) == label &&
                                                                 b.cls == CKO_PUBLIC_KEY;
                                                      }),
                                       run->blocks.end());
                     return true;
                 }
                 return false;
             }});

    // The last call of an object that is gone at the end: its destroy.
    for (const bool within : {false, true})
        plants.push_back(
            {within ? "the last destroy of an object answered CKR_DEVICE_ERROR, the object gone"
                    : "the last destroy of an object answered CKR_OBJECT_HANDLE_INVALID, the "
                      "object gone",
             within, [within](Run* run) {
                 const std::set<std::string> listed = ListedAtTheEnd(*run);
                 const std::set<std::string> doubted = EverInDoubt(*run);
                 for (const auto& [object, i] : LastChanges(*run)) {
                     Record& r = run->ledger[i];
                     if (r.op != "destroy" || r.rv != CKR_OK || listed.count(object) != 0 ||
                         doubted.count(object) != 0 ||
                         ObjectOf(object + ".0").empty() || r.Get("part") != "obj")
                         continue;
                     r.rv = within ? CKR_DEVICE_ERROR : CKR_OBJECT_HANDLE_INVALID;
                     // Not judged as a call: only what it leaves is.
                     r.fields["steady"] = "0";
                     return true;
                 }
                 return false;
             }});

    // A find that gave a handle, later than the object's make; a new round of the handle's range
    // begins before the find (abused) or within it (kept within), and a destroy through the
    // handle right after the find answers that it names nothing.
    for (const bool within : {false, true})
        plants.push_back(
            {within ? "a destroy naming nothing through a handle found before a new round began"
                    : "a destroy naming nothing through a handle found after a new round began",
             within, [within](Run* run) {
                 std::map<std::string, uint64_t> made;
                 const std::set<std::string> doubted = EverInDoubt(*run);
                 for (size_t i = 0; i + 1 < run->ledger.size(); ++i) {
                     const Record& r = run->ledger[i];
                     if (r.op == "make" && r.rv == CKR_OK && made.count(r.object) == 0)
                         made[r.object] = r.t1;
                     if (r.op != "find" || r.rv != CKR_OK || r.Get("n") != "1" ||
                         doubted.count(r.object) != 0 ||
                         r.Get("h").empty() || !Steady(r) || made.count(r.object) == 0 ||
                         r.t0 < made[r.object] + 10 || ObjectOf(r.object + ".0").empty() ||
                         r.object.rfind("wrap-", 0) == 0)
                         continue;
                     const Record find = r;
                     const CK_ULONG id = std::stoull(find.Get("h"), nullptr, 16) & 0xFFFFFFFFull;
                     const bool priv = id > 0x8000;
                     const uint64_t start = within ? find.t1 : find.t0 - 1;
                     Record destroy = find;
                     destroy.op = "destroy";
                     destroy.rv = CKR_OBJECT_HANDLE_INVALID;
                     destroy.t0 = find.t1;
                     destroy.t1 = find.t1 + 1;
                     destroy.fields = {{"part", find.Get("part")},
                                       {"h", find.Get("h")},
                                       {"steady", "1"}};
                     // The round: a make high in the range, one at its bottom at `start`, both
                     // destroyed again at once.
                     std::vector<Record> round;
                     const char side = find.object[0];
                     for (int k = 0; k < 2; ++k) {
                         Record m;
                         m.thread = "planted";
                         m.side = std::string(1, side);
                         m.pid = 1;
                         m.op = "make";
                         m.object = std::string(1, side) + "99-0000" + std::to_string(k + 1);
                         m.t0 = m.t1 = k == 0 ? start - 2 : start;
                         char h[16];
                         std::snprintf(h, sizeof h, "%lX",
                                       static_cast<unsigned long>((priv ? 0x8000 : 0) +
                                                                  (k == 0 ? 0x7000 : 0x10)));
                         m.fields = {{"kind", "genkey"}, {"label", m.object + ".0"},
                                     {"parts", "obj"},   {"value", "?"},
                                     {"h", h},           {"steady", "1"}};
                         round.push_back(m);
                         Record d = m;
                         d.op = "destroy";
                         d.t0 = d.t1 = start + 1;
                         d.fields = {{"part", "obj"}, {"h", h}, {"steady", "1"}};
                         round.push_back(d);
                     }
                     run->ledger.insert(run->ledger.begin() + long(i) + 1, destroy);
                     run->ledger.insert(run->ledger.end(), round.begin(), round.end());
                     return true;
                 }
                 return false;
             }});

    // A judged listing of data objects of its own side none of whose calls falls in it: two
    // (abused) or one (kept within) of them left out, with one handle it met naming nothing.
    for (const bool within : {false, true})
        plants.push_back(
            {within ? "a listing that met one handle naming nothing, one object left out"
                    : "a listing that met one handle naming nothing, two objects left out",
             within, [within](Run* run) {
                 std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> calls;
                 std::map<std::string, std::string> kinds;
                 const std::set<std::string> doubted = EverInDoubt(*run);
                 for (const Record& r : run->ledger) {
                     if (IsChange(r)) calls[r.object].emplace_back(r.t0, r.t1);
                     if (r.op == "make") kinds[r.object] = r.Get("kind");
                 }
                 // Per thread: its last make or set that answered CKR_OK (a listing is judged
                 // after one in the same module generation).
                 std::map<std::string, int> wrote;
                 for (Record& l : run->ledger) {
                     if ((l.op == "make" || l.op == "set") && l.rv == CKR_OK) wrote[l.thread] = l.e1 + 1;
                     if (l.op != "list" || l.rv != CKR_OK || !Steady(l) || !l.SteadyModule() ||
                         l.Get("gone", "0") != "0" || wrote[l.thread] != l.e0 + 1)
                         continue;
                     std::vector<std::string> items = Split(l.Get("items"), ','), quiet;
                     for (const std::string& item : items) {
                         const std::vector<std::string> f = Split(item, ':');
                         const std::string object = f.size() == 3 ? ObjectOf(f[0]) : "";
                         if (object.empty() || object[0] != l.side[0] || f[2] != "0" ||
                             kinds[object] != "data" || doubted.count(object) != 0)
                             continue;
                         bool near = false;
                         for (const auto& c : calls[object])
                             near = near || (c.second >= l.t0 && c.first < l.t1);
                         if (!near) quiet.push_back(item);
                     }
                     if (quiet.size() < 2) continue;
                     for (size_t k = 0; k < (within ? 1u : 2u); ++k)
                         items.erase(std::find(items.begin(), items.end(), quiet[k]));
                     l.fields["items"] = Join(items, ',');
                     l.fields["gone"] = "1";
                     return true;
                 }
                 return false;
             }});

    // A write of a stored id whose result is in doubt (a change that answered CKR_OK planted as
    // answering CKR_DEVICE_ERROR where the run has none), and a worker's record of a block of
    // that id skipped as "id taken", made while it ran (kept within) or a second after every
    // write of that id that answered an error ended.
    for (const bool within : {false, true})
        plants.push_back(
            {within ? "a block skipped as id taken while a write of the id was in doubt"
                    : "a block skipped as id taken a second after a write of the id was in doubt",
             within, [within](Run* run) {
                 Record* write = nullptr;
                 for (Record& r : run->ledger)
                     if (IsChange(r) && !r.Get("h").empty() && (r.cut || r.rv == CKR_DEVICE_ERROR) &&
                         r.SteadyModule())
                         write = &r;
                 if (write == nullptr)
                     for (Record& r : run->ledger)
                         if (r.op == "set" && r.Get("attr") == "label" && r.rv == CKR_OK &&
                             r.SteadyModule() && !r.Get("h").empty())
                             write = &r;
                 if (write == nullptr) return false;
                 if (!write->cut) write->rv = CKR_DEVICE_ERROR;
                 const unsigned long id = std::stoul(write->Get("h"), nullptr, 16) & 0xFFFFFFFFUL;
                 // A second after every write of the id that may be in doubt.
                 uint64_t after = write->t1;
                 for (const Record& r : run->ledger)
                     if (IsChange(r) && r.rv != CKR_OK)
                         for (const char* field : {"h", "h.pub", "h.prv"})
                             if (!r.Get(field).empty() &&
                                 (std::stoul(r.Get(field), nullptr, 16) & 0xFFFFFFFFUL) == id)
                                 after = std::max(after, r.t1);
                 const uint64_t from = within ? write->t0 : after + kSecond;
                 const uint64_t to = within ? write->t1 : after + 2 * kSecond;
                 char line[256];
                 std::snprintf(line, sizeof line,
                               "@%llu-%llu 2026-12-01 00:00:00 [1-1] WRN: store: private block at "
                               "0 (id %lu) not loaded: 0x5 (id taken); left as it is",
                               static_cast<unsigned long long>(from),
                               static_cast<unsigned long long>(to), id);
                 run->warnings["worker-" + write->side + "0"].push_back(line);
                 return true;
             }});
    return plants;
}

}  // namespace

size_t CheckThePlants(const Run& run, FILE* out) {
    Findings base;
    JudgeRun(run, &base);
    size_t misjudged = 0;
    for (const Plant& plant : Plants()) {
        Run planted = run;
        if (!plant.apply(&planted)) {
            std::fprintf(out, "judge: no place in this run for: %s\n", plant.what.c_str());
            continue;
        }
        Findings findings;
        JudgeRun(planted, &findings);
        const bool found = findings.Count() > base.Count();
        const bool right = found != plant.within;
        misjudged += right ? 0 : 1;
        std::fprintf(out, "judge: %s, %s: %s\n", plant.within ? "kept within" : "abused",
                     plant.what.c_str(),
                     found ? (right ? "found" : "FOUND, WRONGLY") : (right ? "passed" : "FORGIVEN"));
        if (!right) findings.Print(out, 3);
    }
    return misjudged;
}

}  // namespace model
