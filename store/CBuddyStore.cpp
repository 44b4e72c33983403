// Construction, handles, token information and the small operations of the buddy store.
#include "store/CBuddyStore.h"

#include <cstring>
#include <set>

#include "object/CP11ObjBase.h"
#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11_vendor.h"
#include "store/CStoreOwner.h"
#include "store/InfoRecord.h"
#include "token/CTokenBase.h"
#include "token/PinInfoRecord.h"

CBuddyStore::CBuddyStore(CTokenBase* token, CStoreOwner* owner, bool firstProcess)
    : CStoreBase(token, owner), m_mirror(owner, firstProcess) {}

// The segments detach through their own destructors; they stay for the other processes. The
// private values go when this process was the last logged in.
CBuddyStore::~CBuddyStore() { m_login.Leave(); }

bool CBuddyStore::SlotLocked() const {
    if (m_pOwner != nullptr && m_pOwner->IsLockedByCaller()) return true;
    HM_LOG_ERROR("store operation without the slot lock");
    return false;
}

CK_RV CBuddyStore::AssignObjectHandle(CP11ObjBase* obj) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    if (obj->GetObjId() != 0) return CKR_OK;
    if (m_pOwner == nullptr) return CKR_GENERAL_ERROR;
    const bool isPrivate = obj->IsPrivate();
    // The private range stops below 0xFFFF, which a token object's id can never take.
    const CK_ULONG low = isPrivate ? 0x8001 : 1;
    const CK_ULONG high = isPrivate ? 0xFFFE : 0x8000;
    // Taken: the ids listed and those of every block of either area, loaded or not.
    std::set<CK_ULONG> taken;
    auto take = [&](CK_ULONG id) {
        if (id >= low && id <= high) taken.insert(id);
    };
    for (const auto& entry : m_pOwner->GetObjList()) take(StoredIdOf(entry.first));
    for (const bool pub : {true, false})
        for (const auto& b : GetBlockCache(pub)) {
            CK_ULONG id = 0;
            if (GetObjIdFromBlock(b.second.data(), b.second.size(), &id)) take(id);
        }
    // After the highest id given so far in this round of the range, not only the highest still
    // in use: a process may still hold the handle of an object that went. A public object made
    // private kept its id, which a process not logged in cannot see in the private area.
    CK_ULONG highest = taken.empty() ? 0 : *taken.rbegin();
    // The record's mark as the check found it on the token (this write's own placements in).
    CK_ULONG movedMark = 0;
    if (!isPrivate) {
        CShareMemory& s0 = m_mirror.Seg(0);
        movedMark = m_infoRecord.movedIdMark;
        if (s0.IsOpen() && s0.GetSize() >= StoreLayout::kInfoSize && s0.Lock() == 0) {
            movedMark = reinterpret_cast<const TokenInfoRecord*>(s0.GetData())->movedIdMark;
            s0.Unlock();
        }
    }
    if (movedMark > highest) highest = movedMark;
    // A process that does not see the private blocks cannot tell which ids at or below the mark
    // objects made private still carry: it gives none of them, in any round.
    const bool blind = !isPrivate && !PrivateBlocksInView();
    const CK_ULONG lowest = blind && movedMark >= low ? movedMark + 1 : low;
    const HandleMark before = m_pOwner->RaiseHandleMark(isPrivate, HandleMark{0, highest});
    auto freeFrom = [&](CK_ULONG from) -> CK_ULONG {
        for (CK_ULONG c = from; c <= high; ++c)
            if (taken.count(c) == 0) return c;
        return 0;
    };
    HandleMark next = before;
    const CK_ULONG from = next.mark < low ? low : next.mark + 1;
    CK_ULONG id = freeFrom(from < lowest ? lowest : from);
    if (id == 0) {
        // The range's top is reached: its ids start again from the bottom, in a new round whose
        // objects get handles no process gave before (HandleBook).
        if (next.wraps >= HandleBook::kMaxWraps) {
            HM_LOG_ERROR("store: the %s handle range is used up", isPrivate ? "private" : "public");
            return CKR_GENERAL_ERROR;
        }
        ++next.wraps;
        id = lowest <= high ? freeFrom(lowest) : 0;
        if (id == 0 && blind && freeFrom(low) != 0) {
            HM_LOG_WARN("store: the public ids left are at or below those of objects made "
                        "private, which only a logged-in process can tell apart");
            return CKR_USER_NOT_LOGGED_IN;
        }
        if (id == 0) return CKR_GENERAL_ERROR;
        HM_LOG_INFO("store: the %s handle range starts again (round %u)",
                    isPrivate ? "private" : "public", static_cast<unsigned>(next.wraps));
    }
    next.mark = id;
    const HandleMark after = m_pOwner->RaiseHandleMark(isPrivate, next);
    HandleBook& book = m_pOwner->GetHandleBook();
    // This process's list still agrees with the marks when no other process gave an id since
    // it last loaded the range.
    if (book.HasSeen(isPrivate) && book.Seen(isPrivate) == before)
        book.SetSeen(isPrivate, after);
    else
        book.NoteOwn(id, after);
    return obj->SetObjId(book.ForNew(id));
}

bool CBuddyStore::PrivateViewCurrent() const {
    return m_pOwner == nullptr || m_pOwner->IsUserLoggedIn();
}

CK_RV CBuddyStore::RefreshPublicArea() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    return AttachPublicArea(false);
}

CK_RV CBuddyStore::AttachArea(CK_BYTE isPublic) {
    return isPublic ? AttachPublicArea(false) : AttachPrivateArea();
}

CK_RV CBuddyStore::OnLogoff() {
    m_mirror.SetReloadDue(false, true);
    m_login.Leave();
    m_login.ForgetPrivateView();
    return CKR_OK;
}

void CBuddyStore::OnObjectsDropped() {
    m_mirror.SetReloadDue(true, true);
}

CK_RV CBuddyStore::SyncObjects() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    CK_RV rv = LoadObjects();
    // A claim of the interface met under the token lock was a process outside this shared
    // state (or a holder that died): it may have changed the token behind the mirror.
    const uint64_t claims = m_pToken->OtherClaimsSeen();
    if (rv != CKR_OK || claims == m_otherClaimsFollowed) return rv;
    m_otherClaimsFollowed = claims;
    FollowTheToken();
    return LoadObjects();
}

void CBuddyStore::FollowToken() {
    if (m_pToken == nullptr || !SlotLocked()) return;
    FollowTheToken();
}

namespace {
void CopyPadded(CK_UTF8CHAR* out, size_t room, const char* text, size_t length) {
    memset(out, ' ', room);
    memcpy(out, text, length < room ? length : room);
}
}  // namespace

void CBuddyStore::FillTokenInfo(bool askToken) {
    m_tokenInfo = CK_TOKEN_INFO{};
    const TokenInfoRecord& r = m_infoRecord;
    CK_FLAGS flags = 0;
    if (askToken && m_pToken != nullptr) {
        PinInfoRecord pin{};
        m_pToken->GetPinInfo(&pin);
        flags = pin.flags | (r.flags & (CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_TO_BE_CHANGED));
    }
    flags |= r.flags | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    if (InfoRecord::Check(r) != CKR_OK) flags = 0;
    m_tokenInfo.flags = flags;
    memcpy(m_tokenInfo.label, r.label, sizeof(r.label));
    memcpy(m_tokenInfo.model, r.model, sizeof(r.model));
    memcpy(m_tokenInfo.serialNumber, r.serial, sizeof(r.serial));
    m_tokenInfo.ulMaxPinLen = r.maxPinLen;
    m_tokenInfo.ulMinPinLen = r.minPinLen;
    m_tokenInfo.ulTotalPublicMemory = r.publicSize;
    m_tokenInfo.ulTotalPrivateMemory = r.privateSize;
    m_tokenInfo.ulFreePublicMemory = m_pub.freeBytes;
    m_tokenInfo.ulFreePrivateMemory = m_prv.freeBytes;
    m_tokenInfo.hardwareVersion = CK_VERSION{r.hardwareVersion[0], r.hardwareVersion[1]};
    m_tokenInfo.firmwareVersion = CK_VERSION{r.firmwareVersion[0], r.firmwareVersion[1]};
    const char* maker = GetModuleConfig().manufacturerId;
    CopyPadded(m_tokenInfo.manufacturerID, sizeof(m_tokenInfo.manufacturerID), maker,
               strlen(maker));
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    FillTokenInfo(true);
    if (!IsAttached()) return CKR_TOKEN_NOT_RECOGNIZED;
    *info = m_tokenInfo;
    return CKR_OK;
}

CK_RV CBuddyStore::GetFreeMemory(bool isPrivate, CK_ULONG* bytes) {
    if (bytes == nullptr) return CKR_ARGUMENTS_BAD;
    FillTokenInfo(false);
    if (!IsAttached()) return CKR_TOKEN_NOT_RECOGNIZED;
    *bytes = isPrivate ? m_tokenInfo.ulFreePrivateMemory : m_tokenInfo.ulFreePublicMemory;
    return CKR_OK;
}

CK_RV CBuddyStore::GetTimeout(CK_ULONG* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = m_infoRecord.timeoutMs;
    return CKR_OK;
}

CK_BYTE CBuddyStore::GetMaxKeyIndex(CK_MECHANISM_TYPE mechanism) {
    CK_BYTE count = 0;
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) count = m_infoRecord.rsaKeyCount;
    else if (mechanism == CKM_SM2_KEY_PAIR_GEN) count = m_infoRecord.sm2KeyCount;
    return count > StoreLayout::kMaxKeyIndexCount ? StoreLayout::kMaxKeyIndexCount : count;
}

CK_RV CBuddyStore::ReadPublicKey(CK_BYTE keyIndex, CK_BYTE* modulus, CK_ULONG* modulusLength,
                                 CK_BYTE* exponent, CK_ULONG* exponentLength, CK_BYTE flag) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = m_pToken->CheckAccess(0x20000);
    if (rv != CKR_OK) return rv;
    return m_pToken->RSAReadPubKey(keyIndex, modulus, modulusLength, exponent, exponentLength,
                                   flag);
}

CK_RV CBuddyStore::WritePublicKey(CK_BYTE keyIndex, const CK_BYTE* modulus,
                                  CK_ULONG modulusLength, const CK_BYTE* exponent,
                                  CK_ULONG exponentLength) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = m_pToken->CheckAccess(0x20000);
    if (rv != CKR_OK) return rv;
    return m_pToken->RSAWritePubKey(keyIndex, modulus, modulusLength, exponent, exponentLength);
}
