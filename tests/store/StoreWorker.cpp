// One process of the multi-process store tests: attaches a store to slot 1 of a file token on
// disk and runs the commands read from stdin, one per line, under the real slot lock.
//   sync                      -> "<rv> <handle>:<label> ..."
//   create <label> <size> <p> -> "<rv> <handle>"
//   delete <handle>           -> "<rv>"
//   burst <prefix> <n>        -> "<rv> <created> <handle>:<label> ..."   (n creates, each
//                                synced first; the handles they answered)
//   mkkey <container>         -> "<rv> <handle>"   (a private key filed in that container)
//   rmkey <handle>            -> "<rv>"            (deletes a key this process made)
//   diewrite <n>              -> "armed"           (SIGKILL before the n-th next token write)
//   rewrite <handle> <size> <fill> -> "<rv>"      (a new value of that size, as C_SetAttributeValue)
//   value <handle>            -> "<rv> <first byte> <length>"   (the value this process lists)
//   logout | login            -> "0"               (the user's login of this process)
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "object/CP11Obj_Data.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "runtime/IpcNames.h"
#include "runtime/ProcessMutex.h"
#include "runtime/ShareMemory.h"
#include "runtime/pkcs11_vendor.h"
#include "store/CBuddyPath.h"
#include "store/CBuddyStore.h"
#include "tests/common/FileToken.h"
#include "tests/common/TestOwner.h"

namespace {

std::unique_ptr<CP11Obj_Data> MakeData(const std::string& label, size_t size, bool priv) {
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_BYTE> value(size, static_cast<CK_BYTE>(label.size()));
    auto obj = std::make_unique<CP11Obj_Data>(1);
    obj->InitDefaultAttrs();
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, priv ? &yes : &no, 1},
                        {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()},
                        {CKA_VALUE, value.data(), (CK_ULONG)value.size()}};
    obj->ApplyTemplate(t, 4);
    return obj;
}

// Dies like a process killed with -9 at a chosen write: the write is never applied.
struct DyingToken : FileToken {
    int dieAt = -1;
    CK_RV cmdWriteBinary(uint16_t fid, CK_ULONG offset, const CK_BYTE* in,
                         CK_ULONG size) override {
        if (dieAt >= 0 && writes >= dieAt) kill(getpid(), SIGKILL);
        return FileToken::cmdWriteBinary(fid, offset, in, size);
    }
};

struct Worker {
    DyingToken token;
    TestOwner owner;
    CBuddyStore store;
    CProcessMutex slotLock;

    explicit Worker(const std::string& dir) : owner(1), store(&token, &owner, false) {
        token.dir = dir;
        token.Load();
        owner.store = &store;
        slotLock.OpenOrCreate(IpcNames::SlotMutex(1));
    }

    CK_RV Create(const std::string& label, size_t size, bool priv, CK_ULONG* handle) {
        CK_RV rv = store.SyncObjects();
        if (rv != CKR_OK) return rv;
        auto obj = MakeData(label, size, priv);
        rv = store.CreateObject(obj.get());
        *handle = rv == CKR_OK ? obj.release()->GetObjId() : 0;
        return rv;
    }

    CK_RV CreateKey(const std::string& container, CK_ULONG* handle) {
        static CK_BBOOL yes = CK_TRUE;
        // Keys of earlier creates do not load without a slot here: that error is not this
        // create's.
        store.SyncObjects();
        auto key = std::make_unique<CP11Obj_RSAPrvKey>(1);
        key->InitDefaultAttrs();
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &yes, 1},
                            {CKA_LABEL, (void*)container.data(), (CK_ULONG)container.size()}};
        CK_RV rv = key->ApplyTemplate(t, 3);
        if (rv == CKR_OK)
            rv = key->SetAttr(CKA_CONTAINER_NAME, container.data(), container.size());
        if (rv == CKR_OK) rv = store.CreateObject(key.get());
        *handle = rv == CKR_OK ? key.release()->GetObjId() : 0;
        return rv;
    }

    std::string Run(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        slotLock.Lock();
        if (cmd == "sync") {
            CK_RV rv = store.SyncObjects();
            out << rv;
            for (auto& e : owner.GetObjList()) {
                const CP11ObjAttr* l = e.second->GetAttr(CKA_LABEL);
                out << ' ' << e.first << ':'
                    << (l ? std::string((const char*)l->Value(), l->Length()) : "");
            }
        } else if (cmd == "create") {
            std::string label;
            size_t size = 0;
            int priv = 0;
            in >> label >> size >> priv;
            CK_ULONG h = 0;
            CK_RV rv = Create(label, size, priv != 0, &h);
            out << rv << ' ' << h;
        } else if (cmd == "delete") {
            CK_ULONG h = 0;
            in >> h;
            CK_RV rv = store.SyncObjects();
            auto it = owner.GetObjList().find(h);
            if (rv == CKR_OK) rv = it == owner.GetObjList().end() ? CKR_OBJECT_HANDLE_INVALID
                                                                   : store.DeleteObject(it->second);
            if (rv == CKR_OK) {
                delete it->second;
                owner.GetObjList().erase(it);
            }
            out << rv;
        } else if (cmd == "burst") {
            std::string prefix;
            int n = 0, made = 0;
            in >> prefix >> n;
            CK_RV rv = CKR_OK;
            std::ostringstream given;
            for (int i = 0; i < n && rv == CKR_OK; ++i) {
                slotLock.Unlock();  // let the other processes in between creates
                slotLock.Lock();
                CK_ULONG h = 0;
                const std::string label = prefix + std::to_string(i);
                rv = Create(label, 20 + i, i % 3 == 0, &h);
                if (rv == CKR_OK) {
                    ++made;
                    given << ' ' << h << ':' << label;
                }
            }
            out << rv << ' ' << made << given.str();
        } else if (cmd == "mkkey") {
            std::string container;
            in >> container;
            CK_ULONG h = 0;
            CK_RV rv = CreateKey(container, &h);
            out << rv << ' ' << h;
        } else if (cmd == "rmkey") {
            CK_ULONG h = 0;
            in >> h;
            store.SyncObjects();  // keys do not load without a slot here
            auto it = owner.GetObjList().find(h);
            CK_RV rv = it == owner.GetObjList().end() ? CKR_OBJECT_HANDLE_INVALID
                                                      : store.DeleteObject(it->second);
            if (rv == CKR_OK) {
                delete it->second;
                owner.GetObjList().erase(it);
            }
            out << rv;
        } else if (cmd == "rewrite") {
            CK_ULONG h = 0;
            size_t size = 0;
            int fill = 0;
            in >> h >> size >> fill;
            CK_RV rv = store.SyncObjects();
            auto it = owner.GetObjList().find(h);
            if (rv == CKR_OK && it == owner.GetObjList().end()) rv = CKR_OBJECT_HANDLE_INVALID;
            if (rv == CKR_OK) {
                std::vector<CK_BYTE> value(size, static_cast<CK_BYTE>(fill));
                rv = it->second->SetAttr(CKA_VALUE, value.data(), value.size());
                if (rv == CKR_OK) rv = store.RewriteObject(it->second);
            }
            out << rv;
        } else if (cmd == "value") {
            CK_ULONG h = 0;
            in >> h;
            CK_RV rv = store.SyncObjects();
            auto it = owner.GetObjList().find(h);
            const CP11ObjAttr* v = it == owner.GetObjList().end() ? nullptr
                                                                   : it->second->GetAttr(CKA_VALUE);
            if (rv == CKR_OK && v == nullptr) rv = CKR_OBJECT_HANDLE_INVALID;
            out << rv;
            if (v != nullptr && v->Length() > 0)
                out << ' ' << static_cast<int>(v->Value()[0]) << ' ' << v->Length();
        } else if (cmd == "logout") {
            owner.loggedIn = false;
            store.OnLogoff();
            out << 0;
        } else if (cmd == "login") {
            owner.loggedIn = true;
            out << 0;
        } else if (cmd == "diewrite") {
            int n = 0;
            in >> n;
            token.dieAt = token.writes + n;
            out << "armed";
        } else {
            out << "unknown";
        }
        slotLock.Unlock();
        return out.str();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    CShareMemory base;
    if (base.Create(IpcNames::Make(IpcNames::kSlotManager), 4096, 0) != 0) return 3;
    Worker w(argv[1]);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        std::cout << w.Run(line) << std::endl;
    }
    return 0;
}
