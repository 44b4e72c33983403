#include "store/StoreTokenCheck.h"

#include <algorithm>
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

// Reads bytes of a token file to compare them. Where this process left the file selected the
// read goes at once; one the token refuses, or one that finds other bytes than `expected`
// wants, selects the file and reads again before anything is decided: another process may have
// selected another file since, whose bytes are never those expected. An exchange that failed
// fails the compare as before (the hint is gone with it).
template <class Expected>
CK_RV ReadToCompare(CTokenBase* token, uint16_t fid, uint8_t* into, size_t offset, size_t size,
                    const Expected& expected, bool* same) {
    const bool hinted = token->SelectedFileHint() == fid;
    CK_RV rv = hinted ? CKR_OK : token->cmdSelectFile(fid);
    if (rv == CKR_OK) rv = token->cmdReadBinary(fid, into, offset, size);
    *same = rv == CKR_OK && expected();
    if (hinted && !*same && (rv == CKR_OK || token->SelectedFileHint() == fid)) {
        rv = token->cmdSelectFile(fid);
        if (rv == CKR_OK) rv = token->cmdReadBinary(fid, into, offset, size);
        *same = rv == CKR_OK && expected();
    }
    if (rv != CKR_OK) SecureWipe(into, size);
    return rv;
}
}  // namespace

void StoreTokenCheck::Begin(CTokenBase* token) {
    Forget();
    m_renewals = 0;
    // One hold of the token lock keeps the claim of the interface from the compare to the last
    // write. A token that cannot be locked fails the operation's commands itself.
    m_token = token != nullptr && token->Lock() == CKR_OK ? token : nullptr;
    // A pin already in force (a caller checked something of its own under it) stays.
    m_ownPin = m_token != nullptr && m_token->PinClaim(CTokenBase::kFirstClaim) == 0;
}

void StoreTokenCheck::End() {
    if (m_ownPin) m_token->PinClaim(0);
    if (m_token != nullptr) m_token->Unlock();
    m_ownPin = false;
    m_token = nullptr;
    Forget();
}

bool StoreTokenCheck::ClaimLost(const CTokenBase* token) const {
    return m_depth > 0 && token != nullptr && token == m_token && token->PinnedClaimLost();
}

bool StoreTokenCheck::RenewLostClaim(CTokenBase* token) {
    if (!ClaimLost(token) || !m_ownPin || ++m_renewals > kMaxClaimRenewals) return false;
    HM_LOG_WARN("store: the token's interface was claimed again within an operation; its check "
                "runs again on the new claim");
    token->PinClaim(0);
    token->PinClaim(CTokenBase::kFirstClaim);
    return true;
}

CK_RV StoreTokenCheck::CheckOnNewClaim(CTokenBase* token) {
    for (;;) {
        if (!RenewLostClaim(token)) return CKR_DEVICE_ERROR;
        const CK_RV rv = CompareAgain(token);
        if (rv == CKR_OK || !ClaimLost(token)) return rv;
    }
}

CK_RV StoreTokenCheck::CompareAgain(CTokenBase* token) {
    // A key slot the records will name: the interface was free meanwhile, and another shared
    // state may have put a key there that no record names yet. That state wrote the token: the
    // operation is settled (or made again) as after any other write of another state.
    for (const KeyToConfirm& key : m_keys) {
        const CK_RV rv = token->ConfirmKey(key.kind, key.keyIndex, key.half.data(), key.half.size());
        if (rv == CKR_KEY_HANDLE_INVALID) {
            HM_LOG_WARN("store: key index %u was filled anew while the interface was let go: no record of this operation names it",
                        static_cast<unsigned>(key.keyIndex));
            m_moved = true;
            return kTokenMoved;
        }
        if (rv != CKR_OK) return rv;
    }
    // A block compared under the old claim: another process may have freed it and put a block
    // of the same length in its entry meanwhile, which the directories do not show. Its bytes
    // are the ones compared, or the mirror's now where this operation's own block went over it.
    for (const auto& [key, then] : m_checkedBlocks) {
        const CShareMemory& seg = m_mirror.SegOf(key.first);
        const size_t length = then.size();
        if (!seg.IsOpen() || key.second + length > seg.GetSize()) return CKR_DEVICE_ERROR;
        SecureBytes now(length);
        bool same = false;
        const CK_RV rv = ReadToCompare(
            token, token->GetStoreFileID(key.first ? 1 : 2), now.data(), key.second, length,
            [&] {
                return memcmp(now.data(), then.data(), length) == 0 ||
                       memcmp(now.data(), seg.GetData() + key.second, length) == 0;
            },
            &same);
        if (rv != CKR_OK) return rv;
        if (!same) {
            HM_LOG_WARN("store: the token holds another %s block at %u than this operation compared",
                        key.first ? "public" : "private", static_cast<unsigned>(key.second));
            m_moved = true;
            return kTokenMoved;
        }
    }
    if (!m_matched) return CKR_OK;
    // The information file as this operation read it and wrote it since; a write whose outcome
    // is not known leaves nothing to compare against.
    uint8_t known[kInfoSize];
    memcpy(known, m_tokenInfo, kInfoSize);
    bool same = false;
    const CK_RV rv = m_infoKnown ? ReadToCompare(token, token->GetStoreFileID(0),
                                                 m_tokenInfo + m_readFrom, m_readFrom,
                                                 m_readTo - m_readFrom,
                                                 [&] { return InfoAs(known, m_readFrom, m_readTo, false); },
                                                 &same)
                                 : CKR_OK;
    memcpy(m_tokenInfo, known, kInfoSize);
    if (rv != CKR_OK) return rv;
    if (!same) {
        if (m_infoKnown) {
            InfoAs(known, m_readFrom, m_readTo, true);
        } else {
            HM_LOG_WARN("store: what the token's information file holds is not known; the mirror "
                        "follows the token");
        }
        m_moved = true;
        return kTokenMoved;
    }
    return CKR_OK;
}

void StoreTokenCheck::Forget() {
    m_matched = false;
    m_moved = false;
    m_infoKnown = false;
    m_infoDue = false;
    m_baseTaken = false;
    m_placed.clear();
    m_checkedBlocks.clear();
    m_keys.clear();
}

void StoreTokenCheck::TakeBase(const uint8_t* info) {
    if (m_baseTaken || m_depth == 0 || info == nullptr) return;
    memcpy(m_base, info, kInfoSize);
    m_baseTaken = true;
}

CK_RV StoreTokenCheck::MatchInfo(CTokenBase* token) {
    return MatchInfoIn(token, kReadFrom, kInfoSize);
}

CK_RV StoreTokenCheck::MatchWrittenInfo(CTokenBase* token) {
    if (m_moved) return kTokenMoved;
    if (m_matched || m_depth == 0 || !m_baseTaken) return MatchInfo(token);
    CShareMemory& s0 = m_mirror.Seg(0);
    if (!s0.IsOpen() || s0.GetSize() < kInfoSize) return CKR_DEVICE_ERROR;
    uint8_t now[kInfoSize];
    {
        if (s0.Lock() != 0) return CKR_CANT_LOCK;
        ShareMemoryLockHolder hold(&s0);
        memcpy(now, s0.GetData(), kInfoSize);
    }
    size_t first = kInfoSize, last = 0;
    for (const Range& r : kCompared)
        for (size_t i = r.from; i < r.to; ++i)
            if (now[i] != m_base[i]) {
                first = std::min(first, i);
                last = i + 1;
            }
    // A directory's own window where it fits one: the public one's first 58 entries or its
    // last 58, the private one with the public one's end; else the record's.
    if (first < last)
        for (const size_t from :
             {kPublicDirOffset, kPublicDirOffset + 8, kInfoSize - kChunk, kReadFrom})
            if (from <= first && last <= from + kChunk) return MatchInfoIn(token, from, from + kChunk);
    return MatchInfo(token);
}

bool StoreTokenCheck::InfoAs(const uint8_t* expected, size_t from, size_t to, bool log) const {
    for (const Range& r : kCompared) {
        const size_t a = std::max(r.from, from), b = std::min(r.to, to);
        if (a >= b || memcmp(expected + a, m_tokenInfo + a, b - a) == 0) continue;
        if (log)
            HM_LOG_WARN("store: the token's information file differs from the mirror (bytes %zu..%zu)",
                        a, b - 1);
        return false;
    }
    return true;
}

CK_RV StoreTokenCheck::MatchInfoIn(CTokenBase* token, size_t from, size_t to) {
    if (m_moved) return kTokenMoved;
    if (m_matched || m_depth == 0) return CKR_OK;
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const CShareMemory& s0 = m_mirror.Seg(0);
    if (!m_baseTaken) {
        if (!s0.IsOpen() || s0.GetSize() < kInfoSize) return CKR_DEVICE_ERROR;
        TakeBase(s0.GetData());
    }
    const uint16_t fid = token->GetStoreFileID(0);
    bool same = false;
    const CK_RV rv = ReadToCompare(token, fid, m_tokenInfo + from, from, to - from,
                                   [&] { return InfoAs(m_base, from, to, false); }, &same);
    if (rv != CKR_OK) return rv;
    if (!same) {
        InfoAs(m_base, from, to, true);
        m_moved = true;
        return kTokenMoved;
    }
    m_readFrom = from;
    m_readTo = to;
    // What the read left out is as the mirror has it, the marks as the token keeps them.
    memcpy(m_tokenInfo, m_base, from);
    memcpy(m_tokenInfo + to, m_base + to, kInfoSize - to);
    memcpy(m_tokenInfo + 58, m_base + 58, 16);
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
    bool same = false;
    const CK_RV rv = ReadToCompare(
        token, fid, onToken.data(), offset, length,
        [&] { return memcmp(onToken.data(), seg.GetData() + offset, length) == 0; }, &same);
    if (rv != CKR_OK) return rv;
    if (!same) {
        HM_LOG_WARN("store: the token holds another %s block at %u than the mirror",
                    isPublic ? "public" : "private", static_cast<unsigned>(offset));
        m_moved = true;
        return kTokenMoved;
    }
    m_checkedBlocks.emplace(key, std::move(onToken));
    return CKR_OK;
}

bool StoreTokenCheck::MayChangeListed(bool isPublic, uint16_t offset, uint16_t length) const {
    if (m_depth == 0 || !m_baseTaken) return true;
    for (size_t i = 0; i < DirCount(isPublic); ++i) {
        const DirEntry e = ReadDirEntry(m_base, isPublic, i);
        if (e.length != 0 && offset < uint32_t{e.offset} + e.length &&
            e.offset < uint32_t{offset} + length)
            return true;
    }
    return false;
}

void StoreTokenCheck::AddListedOnToken(bool isPublic, ExtentMap* used) const {
    const uint8_t* info = TokenInfo();
    if (info == nullptr && m_depth > 0 && m_baseTaken) info = m_base;
    if (info == nullptr || used == nullptr) return;
    for (size_t i = 0; i < DirCount(isPublic); ++i) {
        const DirEntry e = ReadDirEntry(info, isPublic, i);
        if (e.length == 0) continue;
        uint16_t& length = (*used)[e.offset];
        if (e.length > length) length = e.length;
    }
}

void StoreTokenCheck::NoteInfoWritten(size_t offset, const uint8_t* bytes, size_t size) {
    if (!m_infoKnown || offset > kInfoSize || size > kInfoSize - offset) return;
    memcpy(m_tokenInfo + offset, bytes, size);
}
