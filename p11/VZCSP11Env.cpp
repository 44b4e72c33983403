#include "p11/VZCSP11Env.h"

VZCSP11Env* VZCSP11Env::GetInstance() {
    // Thread-safe on first use; lives until the process exits.
    static VZCSP11Env env;
    return &env;
}
