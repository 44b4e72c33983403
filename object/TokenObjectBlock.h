// The token object block: how one token object is stored in the public or private area.
//
//   offset 0, 2 bytes: object id (low 16 bits), host byte order
//   offset 2: attribute records to the end of the block, each
//             u32 type, u32 value length n, n value bytes (host byte order)
//
// CK_ULONG attributes are stored in 4 bytes. CP11ObjBase builds and reads blocks; these two
// functions read a block without an object.
#pragma once

#include <cstddef>

#include "runtime/pkcs11.h"

constexpr CK_ULONG kBlockIdSize = 2;
constexpr CK_ULONG kBlockRecordHeader = 8;
constexpr CK_ULONG kBlockMaxSize = 0x10000;  // a block is always shorter
constexpr size_t kBlockMaxAttrs = 0xFF;      // a block holds fewer attributes

// The u16 id at the start of the block; false for a null block or out pointer or size < 2.
bool GetObjIdFromBlock(const CK_BYTE* block, CK_ULONG size, CK_ULONG* id);
// Finds the record of the type; out gets {type, pointer into the block or null, length}.
// A record running past the block ends the search. Not found: out zeroed, false.
bool FindAttrInBlock(const CK_BYTE* block, CK_ULONG size, CK_ATTRIBUTE_TYPE type,
                     CK_ATTRIBUTE* out);
// True when the records from offset `start` to `size` each fit in the block.
bool BlockRecordsWellFormed(const CK_BYTE* block, CK_ULONG start, CK_ULONG size);
