/*
 * Checks, builds and installs the token information record. PrepareFile reads the information file
 * through ReadFile and keeps it when Check accepts it. Otherwise it sizes a new record from the
 * sizes of the public and private area files, fills it through Build and writes the whole file
 * back. Check bounds the two area sizes so that they, the information area and the block overhead
 * fit one shared-segment block.
 */
#include "store/InfoRecord.h"

#include <cstdio>
#include <cstring>

#include "runtime/ModuleConfig.h"
#include "runtime/ShareAreaLayout.h"
#include "store/TokenLabel.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

namespace {
// Everything a slot's three areas need inside one block of the shared segment.
constexpr uint64_t kBlockOverhead = sizeof(ShareAreaDirectory) + 3 * sizeof(ShareAreaHeader);
}  // namespace

CK_RV InfoRecord::Check(const TokenInfoRecord& rec) {
    if (memcmp(rec.magic, "VZFS", 4) != 0) return CKR_TOKEN_NOT_RECOGNIZED;
    if (rec.publicSize == 0 || rec.publicSize > kMaxAreaSize) return CKR_TOKEN_NOT_RECOGNIZED;
    if (rec.privateSize == 0 || rec.privateSize > kMaxAreaSize) return CKR_TOKEN_NOT_RECOGNIZED;
    // Widened to 64 bits so two sizes near kMaxAreaSize cannot wrap the sum; each size is non-zero
    // and at most kMaxAreaSize by this point.
    uint64_t need = kInfoSize + uint64_t{rec.publicSize} + rec.privateSize + kBlockOverhead;
    if (need > ShareLayout::kBlockSize) return CKR_TOKEN_NOT_RECOGNIZED;
    return CKR_OK;
}

CK_RV InfoRecord::Build(CTokenBase* token, const LowLevelInitParams* params, TokenInfoRecord* out) {
    if (params == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const ModuleConfig& cfg = GetModuleConfig();
    TokenInfoRecord r{};
    memcpy(r.magic, "VZFS", 4);
    r.version[0] = 1;
    r.reserved = cfg.storeRecordReserved;
    TokenLabel::Form(reinterpret_cast<const char*>(static_cast<uintptr_t>(params->label)), r.label);
    memset(r.model, ' ', sizeof(r.model));
    memcpy(r.model, cfg.storeModelText, strnlen(cfg.storeModelText, sizeof(r.model)));
    r.maxPinLen = 16;
    r.minPinLen = 4;
    r.publicSize = static_cast<uint32_t>(params->publicSize);
    r.privateSize = static_cast<uint32_t>(params->privateSize);
    r.publicDirCount = kPublicEntries;
    r.privateDirCount = kPrivateEntries;
    r.rsaKeyCount = params->rsaKeyCount;
    r.sm2KeyCount = params->sm2KeyCount;
    r.timeoutMs = static_cast<uint32_t>(params->timeoutMs);
    r.hardwareVersion[0] = r.firmwareVersion[0] = 1;
    CK_BYTE serial[8];
    CK_RV rv = token->GetSerialNumber(serial);
    if (rv != CKR_OK) return rv;
    char hex[17];
    // Each serial byte becomes two uppercase hex digits, 16 in all; hex holds 17 bytes because
    // snprintf writes a terminator after the last pair, which the memcpy below leaves out.
    for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02X", serial[i]);
    memcpy(r.serial, hex, 16);
    *out = r;
    return CKR_OK;
}

CK_RV InfoRecord::ReadFile(CTokenBase* token, uint8_t (&info)[StoreLayout::kInfoSize]) {
    const uint16_t fid = token->GetStoreFileID(0);
    CK_RV rv = token->cmdSelectFile(fid);
    return rv == CKR_OK ? token->cmdReadBinary(fid, info, 0, kInfoSize) : rv;
}

// A001 after low-level initialisation: the token's record when it has a valid one, else a
// fresh one written first. The directories are always empty.
CK_RV InfoRecord::PrepareFile(CTokenBase* token, const LowLevelInitParams& params) {
    uint8_t info[kInfoSize] = {};
    CK_RV rv = ReadFile(token, info);
    if (rv != CKR_OK) return rv;
    TokenInfoRecord rec;
    memcpy(&rec, info, sizeof(rec));
    // A record that passes Check is kept as it is, directories included; only an unrecognised one
    // is replaced.
    if (Check(rec) == CKR_OK) return CKR_OK;
    LowLevelInitParams sized = params;
    CK_ULONG pub = 0, prv = 0;
    uint16_t f1 = token->GetStoreFileID(1), f2 = token->GetStoreFileID(2);
    if ((rv = token->cmdSelectFile(f1)) != CKR_OK) return rv;
    if ((rv = token->cmdGetFileSize(f1, &pub)) != CKR_OK) return rv;
    if ((rv = token->cmdSelectFile(f2)) != CKR_OK) return rv;
    if ((rv = token->cmdGetFileSize(f2, &prv)) != CKR_OK) return rv;
    // The area sizes come from the files actually on the token, overriding those in params, so the
    // Check below tests the real layout.
    sized.publicSize = pub;
    sized.privateSize = prv;
    rv = Build(token, &sized, &rec);
    if (rv != CKR_OK) return rv;
    // A rebuilt record that still does not fit is reported without writing anything.
    if (Check(rec) != CKR_OK) return CKR_TOKEN_NOT_RECOGNIZED;
    // Zeroing first leaves the bytes after the record, the directories, empty in the written file.
    memset(info, 0, sizeof(info));
    memcpy(info, &rec, sizeof(rec));
    const uint16_t fid = token->GetStoreFileID(0);
    if ((rv = token->cmdSelectFile(fid)) != CKR_OK) return rv;
    return token->cmdWriteBinary(fid, 0, info, kInfoSize);
}
