// The one guard of every exported function: no exception leaves the module. Running out of
// memory answers CKR_HOST_MEMORY, any other exception CKR_GENERAL_ERROR.
#pragma once

#include <new>

#include "runtime/CallClock.h"
#include "runtime/LogHoldScope.h"
#include "runtime/pkcs11.h"

template <typename Body>
CK_RV P11Guard(Body&& body) noexcept {
    // The call's log records, its traces included, are written together when it returns.
    LogHoldScope holdRecords;
    // Every wait of the call that is bounded from its start counts from here.
    CallClock::Scope start;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}
