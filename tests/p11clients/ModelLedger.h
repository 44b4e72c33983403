// The model test's ledger: every call a client thread of the model test makes, one line each, in
// a file of the thread's own in one folder, written at once (one write per line) so that a
// process that dies leaves whole lines. A line:
//
//   <t0> <t1> <epoch0> <epoch1> <op> <rv> <object|-> [name=value ...]
//
// t0, t1: CLOCK_MONOTONIC in microseconds before and after the call (one clock for every process
// of the machine, whatever its namespaces); epoch0, epoch1: the process's module generation
// before and after (odd while a thread of the process has finalized the module and not yet
// initialized it again); rv: the call's answer in hex. A call that changes the token is
// preceded by a line of op "begin" (rv 0, the call's op in its field "call", the fields known
// before the call), so a call its process was killed inside is known: its begin line has no
// answer after it. Each process's part of a file starts with a line "# <side> <pid>" (a
// replacement of a killed worker goes on in its predecessor's files). What the ops and their
// fields mean is the worker's and the checker's business (ModelClient.cpp, ModelCheck.cpp);
// values never hold white space.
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
    // The call never answered: its process was killed inside it (t1 is the kill's time).
    bool cut = false;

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
    // The line before a call that changes the token: what it is about to do.
    void WriteBegin(const Record& r);

private:
    int m_fd = -1;
};

// Every line of every file in the folder, each file's in its order. A begin line is dropped
// where its call's answer follows; one its process's end follows instead comes as its call,
// cut, ending at that process's kill ("kill" lines of the driver's file, field "pid") or at the
// run's last answer.
std::vector<Record> ReadLedger(const std::string& dir);
// The same of one file.
std::vector<Record> ReadLedgerFile(const std::string& path);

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
