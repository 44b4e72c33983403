// A process that joins the slots like a loaded module and answers commands on stdin, one line
// each: "list", "wait", "waitex", "startex", "send SLOT CODE PARAM", "lock N", "unlock N",
// "tablelock", "quit". Used by the multi-process slot tests.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "slot/CSlotManager.h"

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CSlotManager manager;
    if (manager.Initialize() != CKR_OK) {
        std::printf("ERR init\n");
        return 1;
    }
    if (manager.StartMonitor() != CKR_OK) {
        std::printf("ERR monitor\n");
        return 1;
    }
    manager.WaitForMonitorFirstRun();
    std::printf("ready\n");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "list") {
            CK_SLOT_ID ids[16];
            CK_ULONG n = 16;
            if (manager.GetSlotList(CK_FALSE, ids, &n) != CKR_OK) n = 0;
            std::string out = "slots";
            for (CK_ULONG i = 0; i < n; ++i)
                out += " " + std::to_string(ids[i]) + ":" + (manager.GetSlot(ids[i])->IsTokenPresent() ? "1" : "0");
            std::printf("%s\n", out.c_str());
        } else if (command == "wait") {
            CK_SLOT_ID s = 0;
            CK_RV rv = manager.WaitForSlotEvent(0, &s);
            std::printf("event %lu %lu\n", static_cast<unsigned long>(rv), static_cast<unsigned long>(s));
        } else if (command == "waitex") {
            CK_SLOT_ID s = 0;
            CK_ULONG code = 0, param = 0;
            CK_RV rv = manager.WaitForSlotEventEx(0, &s, &code, &param, nullptr);
            std::printf("eventex %lu %lu %lu %lu\n", static_cast<unsigned long>(rv),
                        static_cast<unsigned long>(s), static_cast<unsigned long>(code),
                        static_cast<unsigned long>(param));
        } else if (command == "startex") {
            // The extended list collects from the first extended wait on.
            CK_SLOT_ID s;
            CK_ULONG code, param;
            manager.WaitForSlotEventEx(CKF_DONT_BLOCK, &s, &code, &param, nullptr);
            std::printf("ok\n");
        } else if (command == "send") {
            // To every other process, as the slot event guard sends.
            CK_ULONG id = 0, code = 0, param = 0;
            words >> id >> code >> param;
            manager.BroadcastSlotEvent(id, code, param, "", "", 0);
            std::printf("sent\n");
        } else if (command == "lock") {
            CK_SLOT_ID id = 0;
            words >> id;
            CSlot* slot = manager.GetSlot(id);
            std::printf("%s\n", slot != nullptr && slot->Lock() == CKR_OK ? "locked" : "ERR lock");
        } else if (command == "unlock") {
            CK_SLOT_ID id = 0;
            words >> id;
            if (CSlot* slot = manager.GetSlot(id)) slot->Unlock();
            std::printf("unlocked\n");
        } else if (command == "tablelock") {
            std::printf("%s\n", manager.GetShareMemory()->Lock() == 0 ? "tablelocked" : "ERR tablelock");
        } else if (command == "quit") {
            break;
        }
    }
    manager.StopMonitor();
    manager.Finalize();
    return 0;
}
