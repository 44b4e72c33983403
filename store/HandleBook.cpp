#include "store/HandleBook.h"

#include "crypto/MbedCrypto.h"

bool DigestOfObjectBlock(CP11ObjBase* obj, BlockDigest* out) {
    *out = BlockDigest{};
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    if (obj == nullptr || !obj->BuildObjBlock(&block, &size, true) || block == nullptr || size == 0)
        return false;
    // Parked by the slots' static destructors too, as the process ends.
    MbedDigest::Sha256WithoutOpenSsl(block, size, out->data());
    return true;
}
