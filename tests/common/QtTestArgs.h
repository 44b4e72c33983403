// The command line a test program hands to QApplication. Qt keeps references to argc and argv
// for as long as the application lives, so both last to the end of the process; the program
// name is the one given first.
#pragma once

#include <string>

namespace hmtest {

inline int& QtArgc() {
    static int argc = 1;
    return argc;
}

inline char** QtArgv(const char* program) {
    static std::string name = program;
    static char* argv[] = {&name[0], nullptr};
    return argv;
}

}  // namespace hmtest
