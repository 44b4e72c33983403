#include "token/StatusWords.h"

namespace {
struct StatusWordRow {
    uint16_t statusWord;
    CK_RV rv;
};
// Words with the same meaning for every token command; the rest are each command's business.
constexpr StatusWordRow kCommonStatusWords[] = {
    {sw::kSuccess, CKR_OK},
    {sw::kVendorError, kVendorErrorRv},
    // The lock shared by the token's users was not to be had (its set removed, another user's
    // object at its key): the command never went out.
    {sw::kLockFailed, CKR_CANT_LOCK},
};
}  // namespace

CK_RV StatusWordToRv(uint16_t statusWord, CK_RV otherwise) {
    for (const StatusWordRow& row : kCommonStatusWords) {
        if (row.statusWord == statusWord) return row.rv;
    }
    return otherwise;
}
