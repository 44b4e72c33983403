// A store for the object and session tests: records public-key writes.
#pragma once

#include <vector>

#include "store/CStoreBase.h"

class FakeStore : public CStoreBase {
public:
    std::vector<CK_BYTE> writtenIndexes;

    CK_RV AssignObjectHandle(CP11ObjBase*) override { return CKR_OK; }
    CK_RV FlushToToken(CK_ULONG) override { return CKR_OK; }
    CK_RV WritePublicKey(CK_BYTE keyIndex, const CK_BYTE*, CK_ULONG, const CK_BYTE*,
                         CK_ULONG) override {
        writtenIndexes.push_back(keyIndex);
        return CKR_OK;
    }
};
