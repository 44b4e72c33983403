// The key slots the key blocks on the token name, for the choice of a free one: every block
// counts, listed by the owner or not (the user logged out, a block the loader skipped), so a
// key slot whose key a block still names is never written over.
#include <cstring>
#include <vector>

#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

namespace {

// The slot a block names, whatever else its bytes hold.
void NoteKeySlot(const uint8_t* block, size_t size, std::set<CK_BYTE>* slots) {
    CK_ATTRIBUTE index{};
    if (FindAttrInBlock(block, size, CKA_KEY_INDEX, &index) && index.ulValueLen != 0 &&
        index.pValue != nullptr) {
        const CK_BYTE slot = *static_cast<const CK_BYTE*>(index.pValue);
        if (slot != 0xFF) slots->insert(slot);
    }
}

}  // namespace

bool CBuddyStore::PrivateBlocksInView() const {
    return m_pOwner != nullptr && m_pOwner->IsUserLoggedIn() && m_login.IsJoined() &&
           m_prv.loaded && m_mirror.SeenCurrent(2) && !m_mirror.PrivateStaleMarked();
}

CK_RV CBuddyStore::KeySlotsNamed(std::set<CK_BYTE>* slots) {
    if (slots == nullptr) return CKR_ARGUMENTS_BAD;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked() || !m_pub.loaded) return CKR_GENERAL_ERROR;
    for (const auto& b : m_pub.blocks) NoteKeySlot(b.second.data(), b.second.size(), slots);
    if (PrivateBlocksInView()) {
        for (const auto& b : m_prv.blocks) NoteKeySlot(b.second.data(), b.second.size(), slots);
        return CKR_OK;
    }
    return PrivateKeySlotsFromToken(slots);
}

// A mirror that failed to follow the token (marked ahead, stale) may lack the block: not known.
CK_RV CBuddyStore::KeySlotNamedOnToken(CK_BYTE keyIndex, bool* named) {
    if (named == nullptr) return CKR_ARGUMENTS_BAD;
    *named = true;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked() || m_mirror.IsStale() || m_flush.MirrorAheadOfToken())
        return CKR_DEVICE_ERROR;
    std::set<CK_BYTE> slots;
    const CK_RV rv = KeySlotsNamed(&slots);
    if (rv != CKR_OK) return rv;
    *named = slots.count(keyIndex) != 0;
    return CKR_OK;
}

// The private blocks this process does not hold are read from the token, by the directory the
// token check confirmed; their bytes never reach the mirror and are wiped after use.
CK_RV CBuddyStore::PrivateKeySlotsFromToken(std::set<CK_BYTE>* slots) {
    std::vector<DirEntry> dir(kPrivateEntries);
    {
        CShareMemory& s0 = m_mirror.Seg(0);
        if (!s0.IsOpen() || s0.GetSize() < kInfoSize || s0.Lock() != 0) return CKR_CANT_LOCK;
        ShareMemoryLockHolder hold(&s0);
        memcpy(dir.data(), s0.GetData() + kPrivateDirOffset, kPrivateDirSize);
    }
    const uint16_t fid = m_pToken->GetStoreFileID(2);
    bool selected = false;
    for (const DirEntry& e : dir) {
        if (e.length == 0 || uint32_t{e.offset} + e.length > m_infoRecord.privateSize) continue;
        SecureBytes block(e.length);
        CK_RV rv = selected ? CKR_OK : m_pToken->cmdSelectFile(fid);
        selected = true;
        if (rv == CKR_OK) rv = m_pToken->cmdReadBinary(fid, block.data(), e.offset, e.length);
        if (rv != CKR_OK) {
            // Only a login lets the token's private area be read.
            const bool loggedIn = m_pOwner != nullptr && m_pOwner->IsUserLoggedIn();
            HM_LOG_WARN("store: the private blocks' key slots could not be read: 0x%lX",
                        static_cast<unsigned long>(rv));
            return loggedIn ? rv : CKR_USER_NOT_LOGGED_IN;
        }
        NoteKeySlot(block.data(), block.size(), slots);
    }
    return CKR_OK;
}
