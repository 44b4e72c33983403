// Another local user beside the user's processes: the system lists every System V object with
// its key and owner to every user (/proc/sysvipc), so another user can note the user's keys and
// take each one whose object is gone.
#pragma once

#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace slottest {

struct Listed {
    std::vector<int32_t> semaphores, segments;
};

// The keys of one user's objects in one of the system's lists (/proc/sysvipc/sem or shm), which
// every user may read: the columns are found by their names in the header line.
inline std::vector<int32_t> KeysOfUser(const char* list, uid_t uid) {
    std::ifstream in(list);
    std::string header;
    std::getline(in, header);
    std::istringstream names(header);
    int keyColumn = -1, uidColumn = -1, column = 0;
    for (std::string name; names >> name; ++column) {
        if (name == "key") keyColumn = column;
        if (name == "uid") uidColumn = column;
    }
    std::vector<int32_t> keys;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (keyColumn < 0 || uidColumn < 0 || fields.size() <= static_cast<size_t>(uidColumn) ||
            fields.size() <= static_cast<size_t>(keyColumn)) {
            continue;
        }
        if (std::stoul(fields[uidColumn]) == uid)
            keys.push_back(static_cast<int32_t>(std::stol(fields[keyColumn])));
    }
    return keys;
}

inline Listed ObjectsOf(uid_t uid) {
    return {KeysOfUser("/proc/sysvipc/sem", uid), KeysOfUser("/proc/sysvipc/shm", uid)};
}

// Another user (uid `as`, without groups or capabilities, forked from this process, which must
// be a real root): notes the first user's keys when made, and takes every one of them that is
// free when told to (or only the semaphore set at `only`, where given; or only the sets and
// segments `objects` lists, at whatever key of the user, of either kind), as objects of its own
// with the mode `mode`.
class OtherUser {
public:
    OtherUser(uid_t victim, uid_t as, mode_t mode = 0600, int32_t only = 0)
        : OtherUser(victim, as, mode, only != 0 ? Listed{{only}, {}} : Listed{}, only != 0) {}
    OtherUser(uid_t victim, uid_t as, mode_t mode, const Listed& objects, bool onlyThose = true) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(down[1]);
            close(up[0]);
            if (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(as) != 0) _exit(2);
            Listed noted = ObjectsOf(victim);
            if (onlyThose) noted = objects;
            Tell(up[1], std::to_string(noted.semaphores.size() + noted.segments.size()));
            char go;
            if (read(down[0], &go, 1) != 1) _exit(3);
            const int flags = IPC_CREAT | IPC_EXCL | static_cast<int>(mode & 0777);
            int taken = 0;
            for (int32_t key : noted.semaphores) taken += semget(key, 1, flags) >= 0;
            for (int32_t key : noted.segments) taken += shmget(key, 4096, flags) >= 0;
            Tell(up[1], std::to_string(taken));
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        m_go = down[1];
        m_answers = up[0];
    }
    ~OtherUser() {
        if (m_go >= 0) close(m_go);
        if (m_answers >= 0) close(m_answers);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // How many keys it noted; -1 where it could not become the other user.
    int Noted() { return Answer(); }
    // How many keys it took.
    int Take() {
        if (write(m_go, "g", 1) != 1) return -1;
        return Answer();
    }

private:
    static void Tell(int fd, const std::string& text) {
        const std::string line = text + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
    int Answer() {
        std::string text;
        char c;
        while (read(m_answers, &c, 1) == 1 && c != '\n') text += c;
        return text.empty() ? -1 : std::stoi(text);
    }

    pid_t m_pid = -1;
    int m_go = -1, m_answers = -1;
};

}  // namespace slottest
