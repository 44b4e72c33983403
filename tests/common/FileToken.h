// A token whose three store files are byte vectors. The k-th write or read can fail, apply
// and then fail, or apply only its first chunk; or the writer stops at the k-th write, which
// and every later one never reach the token. Every file command is counted.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <map>
#include <vector>

#include "store/StoreLayout.h"
#include "tests/common/FakeToken.h"

// Simulates the token's storage in memory: the files map holds file A001 (the info record), A002
// (the public store) and A003 (the private store), and GetStoreFileID maps store areas 0..2 to
// them. The file commands read and write these vectors, count each select, read and write, and
// inject the fault set in writeFault or failReadAt. When dir is set, every file is reloaded from
// disk before each read or write and saved after each successful write, so several processes can
// share one token. Format builds the initial layout, and Record decodes A001 back into a struct.
class FileToken : public FakeToken {
public:
    // Fail leaves the file untouched, and ApplyThenFail writes everything but still reports an
    // error. FirstChunk keeps only the first kChunk bytes: a 40-byte write hit at failWriteAt
    // keeps bytes 0-15. Stop makes the chosen write and every later one fail.
    enum class Fault { None, Fail, ApplyThenFail, FirstChunk, Stop };
    static constexpr CK_ULONG kChunk = 16;

    std::map<uint16_t, std::vector<CK_BYTE>> files;
    Fault writeFault = Fault::None;
    // With -1 no fault fires, because the counters start at 0 and only grow.
    int failWriteAt = -1;  // 0-based index among writes
    int failReadAt = -1;
    int writes = 0;
    int reads = 0;
    int selects = 0;
    // Reads of A003 then answer CKR_USER_NOT_LOGGED_IN.
    bool refusePrivateRead = false;
    CK_BYTE serial[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    int pinResets = 0;

    FileToken(uint32_t pub = 2048, uint32_t prv = 1024) { Format(pub, prv); }

    // Files kept on disk under `dir` (shared by processes): loaded before each command,
    // written back after each write. The callers serialise through the slot lock.
    std::string dir;
    void Save() const {
        for (const auto& f : files) {
            std::ofstream out(PathOf(f.first), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(f.second.data()), f.second.size());
        }
    }
    // Only files already in the map are reloaded. An empty read, from a missing or unsaved file,
    // keeps the in-memory bytes.
    void Load() {
        if (dir.empty()) return;
        for (auto& f : files) {
            std::ifstream in(PathOf(f.first), std::ios::binary);
            std::vector<CK_BYTE> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            if (!bytes.empty()) f.second = bytes;
        }
    }
    std::string PathOf(uint16_t fid) const {
        char name[16];
        // Fid 0xA002, for example, becomes dir + "/A002".
        snprintf(name, sizeof(name), "/%04X", fid);
        return dir + name;
    }

    // A formatted token: a valid record and empty directories.
    void Format(uint32_t pub, uint32_t prv) {
        // The record fills the start of a zeroed kInfoSize buffer, and the bytes after it stay
        // zero.
        std::vector<CK_BYTE> a001(StoreLayout::kInfoSize, 0);
        TokenInfoRecord r{};
        memcpy(r.magic, "VZFS", 4);
        r.version[0] = 1;
        memset(r.label, ' ', 32);
        memcpy(r.label, "file token", 10);
        memset(r.model, ' ', 16);
        memcpy(r.serial, "123456789ABCDEF0", 16);
        r.maxPinLen = 16;
        r.minPinLen = 4;
        r.publicSize = pub;
        r.privateSize = prv;
        r.publicDirCount = 60;
        r.privateDirCount = 30;
        r.rsaKeyCount = 8;
        r.sm2KeyCount = 4;
        memcpy(a001.data(), &r, sizeof(r));
        files[0xA001] = a001;
        // The public and private stores start filled with 0xEE, so bytes that were never written
        // can be told apart.
        files[0xA002].assign(pub, 0xEE);
        files[0xA003].assign(prv, 0xEE);
    }
    TokenInfoRecord Record() const {
        TokenInfoRecord r;
        memcpy(&r, files.at(0xA001).data(), sizeof(r));
        return r;
    }
    // GetFileSize is not counted as a command.
    int Commands() const { return writes + reads + selects; }
    void ResetCounts() { writes = reads = selects = 0; }

    // Area 0 maps to A001 and area 2 to A003. Any higher area maps to 0xFFFF, which cmdSelectFile
    // rejects because no such file exists.
    uint16_t GetStoreFileID(CK_ULONG area) override {
        return area <= 2 ? static_cast<uint16_t>(0xA001 + area) : 0xFFFF;
    }
    CK_RV cmdSelectFile(uint16_t fid) override {
        ++selects;
        return files.count(fid) ? CKR_OK : CKR_DEVICE_ERROR;
    }
    CK_RV cmdGetFileSize(uint16_t fid, CK_ULONG* size) override {
        if (!files.count(fid)) return CKR_DEVICE_ERROR;
        *size = files[fid].size();
        return CKR_OK;
    }
    CK_RV cmdReadBinary(uint16_t fid, CK_BYTE* out, CK_ULONG offset, CK_ULONG size) override {
        Load();
        // The count advances even when the read then fails, so failReadAt indexes attempts rather
        // than successful reads.
        int k = reads++;
        if (k == failReadAt) return CKR_DEVICE_ERROR;
        if (fid == 0xA003 && refusePrivateRead) return CKR_USER_NOT_LOGGED_IN;
        auto& f = files[fid];
        if (offset + size > f.size()) return CKR_DEVICE_ERROR;
        memcpy(out, f.data() + offset, size);
        return CKR_OK;
    }
    CK_RV cmdWriteBinary(uint16_t fid, CK_ULONG offset, const CK_BYTE* in,
                         CK_ULONG size) override {
        Load();
        // The index is taken before the bounds check, so an out-of-range write still uses up a
        // position.
        int k = writes++;
        auto& f = files[fid];
        if (offset + size > f.size()) return CKR_DEVICE_ERROR;
        if (writeFault == Fault::Stop && failWriteAt >= 0 && k >= failWriteAt) return CKR_DEVICE_ERROR;
        if (k == failWriteAt) {
            switch (writeFault) {
                case Fault::None:
                case Fault::Stop: break;
                case Fault::Fail: return CKR_DEVICE_ERROR;
                case Fault::ApplyThenFail:
                    memcpy(f.data() + offset, in, size);
                    return CKR_DEVICE_ERROR;
                case Fault::FirstChunk:
                    memcpy(f.data() + offset, in, std::min(size, kChunk));
                    return CKR_DEVICE_ERROR;
            }
        }
        memcpy(f.data() + offset, in, size);
        // Only successful writes reach disk. A partial write from ApplyThenFail or FirstChunk
        // changes memory only, until a later write saves it.
        if (!dir.empty()) Save();
        return CKR_OK;
    }
    CK_RV GetSerialNumber(CK_BYTE* out) override {
        memcpy(out, serial, 8);
        return CKR_OK;
    }
    CK_RV VerifyPIN(bool, CK_USER_TYPE, const CK_BYTE*, CK_ULONG, uint16_t*) override {
        return CKR_OK;
    }
    CK_RV ReloadUserPin(void*, const CK_BYTE*, CK_ULONG) override {
        ++pinResets;
        return CKR_OK;
    }
    CK_RV GetPinInfo(PinInfoRecord*) override { return CKR_OK; }
    CK_RV CheckAccess(CK_ULONG) override { return CKR_OK; }
    CK_RV LowLevelPKIInit(LowLevelInitParams*, void*) override {
        // Only the info record is cleared. The two store files keep their bytes.
        files[0xA001].assign(StoreLayout::kInfoSize, 0);
        return CKR_OK;
    }
};
