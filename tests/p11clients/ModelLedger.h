// The model test's ledger: every call a client thread of the model test makes, one line each, in
// a file of the thread's own in one folder, written at once (one write per line) so that a
// process that dies leaves whole lines. A line:
//
//   <t0> <t1> <epoch0> <epoch1> <op> <rv> <object|-> [name=value ...]
//
// t0, t1: CLOCK_MONOTONIC in microseconds before and after the call (one clock for every process
// of the machine, whatever its namespaces); epoch0, epoch1: the process's module generation
// before and after (odd while a thread of the process has finalized the module and not yet
// initialized it again); rv: the call's answer in hex. The file starts with a line
// "# <side> <pid>". What the ops and their fields mean is the worker's and the checker's
// business (ModelClient.cpp, ModelCheck.cpp); values never hold white space.
#pragma once

#include <cstdint>
#include <map>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"

namespace model {

uint64_t NowMicros();

struct Record {
    std::string thread;  // the file's name without "ledger-"
    std::string side;
    long pid = 0;
    size_t seq = 0;  // its place in the thread's file
    uint64_t t0 = 0, t1 = 0;
    int e0 = 0, e1 = 0;
    std::string op;
    CK_RV rv = CKR_OK;
    std::string object;
    std::map<std::string, std::string> fields;

    // The field's value; `otherwise` when it has none.
    std::string Get(const std::string& name, const std::string& otherwise = "") const;
    // The process's module stayed initialised, and the same, from the call's start to its end.
    bool SteadyModule() const { return e0 == e1 && e0 % 2 == 0; }
    // The line again, for a finding.
    std::string Text() const;
};

class LedgerWriter {
public:
    LedgerWriter(const std::string& dir, const std::string& thread, const std::string& side);
    ~LedgerWriter();
    LedgerWriter(const LedgerWriter&) = delete;
    LedgerWriter& operator=(const LedgerWriter&) = delete;

    void Write(const Record& r);

private:
    int m_fd = -1;
};

// Every line of every file in the folder, each file's in its order.
std::vector<Record> ReadLedger(const std::string& dir);

// A row of a table picked at random by the rows' weights.
template <class Row, size_t N>
const Row& PickRow(const Row (&rows)[N], std::mt19937_64& random) {
    unsigned total = 0;
    for (const Row& row : rows) total += row.weight;
    unsigned roll = std::uniform_int_distribution<unsigned>(0, total - 1)(random);
    size_t i = 0;
    while (roll >= rows[i].weight) roll -= rows[i++].weight;
    return rows[i];
}

}  // namespace model
