// The token information record on its own: whether one can be trusted, and a fresh one for
// low-level initialisation. None of these needs a store.
#pragma once

#include "runtime/pkcs11.h"
#include "store/StoreLayout.h"

class CTokenBase;

namespace InfoRecord {

// CKR_OK when the record carries the magic and two area sizes that, with the information
// area, fit one block of the shared segment; else CKR_TOKEN_NOT_RECOGNIZED.
CK_RV Check(const TokenInfoRecord& rec);

// Builds a fresh record from a parameter block, with the token's serial number.
CK_RV Build(CTokenBase* token, const LowLevelInitParams* params, TokenInfoRecord* out);

// Reads the token's information file (A001) whole.
CK_RV ReadFile(CTokenBase* token, uint8_t (&info)[StoreLayout::kInfoSize]);

// Makes the token's information file (A001) fit for a store after low-level initialisation:
// a valid record stays, else a fresh one sized by the area files is written.
CK_RV PrepareFile(CTokenBase* token, const LowLevelInitParams& params);

}  // namespace InfoRecord
