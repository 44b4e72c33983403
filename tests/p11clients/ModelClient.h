// The model test's client processes (ModelClient.cpp): "setup", "worker" and "probe", each with
// the module's path and the ledger folder; a worker also with its side, index, threads and seed.
#pragma once

#include <string>
#include <vector>

namespace model {

// args: ROLE MODULE LEDGER-DIR SIDE [INDEX THREADS SEED]; the process's exit code.
int RunClient(const std::vector<std::string>& args);

}  // namespace model
