#include "store/StoreTokenCheck.h"

#include <cstring>

#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "store/StoreMirror.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

namespace {
// The bytes of the information file a write can change and the token keeps: the serial is the
// token's own (a read from offset 0 takes it from the identity answer), and the two marks at the
// record's end are the mirror's, never written to the token.
struct Range {
    size_t from, to;
};
constexpr Range kCompared[] = {{10, 58}, {74, kPrivateStaleMark}, {kPublicDirOffset, kInfoSize}};
}  // namespace

void StoreTokenCheck::Forget() {
    m_matched = false;
    m_moved = false;
    m_infoKnown = false;
    m_infoDue = false;
    m_baseTaken = false;
    m_placed.clear();
    m_checkedBlocks.clear();
}

void StoreTokenCheck::TakeBase(const uint8_t* info) {
    if (m_baseTaken || m_depth == 0 || info == nullptr) return;
    memcpy(m_base, info, kInfoSize);
    m_baseTaken = true;
}

CK_RV StoreTokenCheck::MatchInfo(CTokenBase* token) {
    if (m_moved) return kTokenMoved;
    if (m_matched || m_depth == 0) return CKR_OK;
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const CShareMemory& s0 = m_mirror.Seg(0);
    if (!m_baseTaken) {
        if (!s0.IsOpen() || s0.GetSize() < kInfoSize) return CKR_DEVICE_ERROR;
        TakeBase(s0.GetData());
    }
    const uint16_t fid = token->GetStoreFileID(0);
    CK_RV rv = token->cmdSelectFile(fid);
    if (rv == CKR_OK)
        rv = token->cmdReadBinary(fid, m_tokenInfo + kReadFrom, kReadFrom, kInfoSize - kReadFrom);
    if (rv != CKR_OK) return rv;
    const uint8_t* mirror = m_base;
    for (const Range& r : kCompared) {
        if (memcmp(mirror + r.from, m_tokenInfo + r.from, r.to - r.from) == 0) continue;
        HM_LOG_WARN("store: the token's information file differs from the mirror (bytes %zu..%zu)",
                    r.from, r.to - 1);
        m_moved = true;
        return kTokenMoved;
    }
    // What the read left out is as the mirror has it, the marks as the token keeps them.
    memcpy(m_tokenInfo, mirror, kReadFrom);
    memcpy(m_tokenInfo + 58, mirror + 58, 16);
    m_tokenInfo[kPrivateStaleMark] = m_tokenInfo[kAheadMark] = 0;
    m_matched = true;
    m_infoKnown = true;
    return CKR_OK;
}

CK_RV StoreTokenCheck::MatchBlock(CTokenBase* token, bool isPublic, uint16_t offset,
                                  uint16_t length) {
    if (m_moved) return kTokenMoved;
    const std::pair<bool, uint32_t> key{isPublic, offset};
    if (m_placed.count(key) != 0 || m_checkedBlocks.count(key) != 0 || length == 0 || m_depth == 0)
        return CKR_OK;
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const CShareMemory& seg = m_mirror.SegOf(isPublic);
    if (!seg.IsOpen() || uint64_t{offset} + length > seg.GetSize()) return CKR_DEVICE_ERROR;
    const uint16_t fid = token->GetStoreFileID(isPublic ? 1 : 2);
    SecureBytes onToken(length);
    CK_RV rv = token->cmdSelectFile(fid);
    if (rv == CKR_OK) rv = token->cmdReadBinary(fid, onToken.data(), offset, length);
    if (rv != CKR_OK) return rv;
    if (memcmp(onToken.data(), seg.GetData() + offset, length) != 0) {
        HM_LOG_WARN("store: the token holds another %s block at %u than the mirror",
                    isPublic ? "public" : "private", static_cast<unsigned>(offset));
        m_moved = true;
        return kTokenMoved;
    }
    m_checkedBlocks.insert(key);
    return CKR_OK;
}

void StoreTokenCheck::NoteInfoWritten(size_t offset, const uint8_t* bytes, size_t size) {
    if (!m_infoKnown || offset > kInfoSize || size > kInfoSize - offset) return;
    memcpy(m_tokenInfo + offset, bytes, size);
}

void StoreTokenCheck::NoteChangedUnder(bool isPublic, const BlockCache& before,
                                       const BlockCache& after) {
    for (const auto& b : before) {
        auto now = after.find(b.first);
        if (now == after.end() || now->second != b.second) m_changed.insert({isPublic, b.first});
    }
}
