#include "runtime/IpcKeyRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "runtime/IpcOwnership.h"
#include "runtime/NoDestructor.h"
#include "runtime/UniqueFd.h"

namespace IpcKeyRecord {

namespace {

struct Entry {
    uint32_t key;
};
static_assert(sizeof(Entry) == 4, "a record entry is one 32-bit key");

// The keys this process knows to be in the record, and the folder it is in (empty while the
// user has no value: nothing is recorded then).
struct Known {
    std::mutex lock;
    std::string folder;
    std::unordered_set<int32_t> keys;
};

Known& State() {
    static NoDestructor<Known> known;
    return known.Get();
}

std::string PathIn(const std::string& folder) { return folder + "/" + kFileName; }

// Only the user's own regular file counts; a part entry at its end (a write cut short) does not.
std::vector<int32_t> Read(const std::string& folder) {
    UniqueFd file(open(PathIn(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
        return {};
    }
    std::vector<Entry> entries(kMaxKeys);
    size_t done = 0;
    const size_t wanted = entries.size() * sizeof(Entry);
    while (done < wanted) {
        const ssize_t n = pread(file.Get(), reinterpret_cast<char*>(entries.data()) + done,
                                wanted - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::vector<int32_t> keys;
    for (size_t i = 0; i < done / sizeof(Entry); ++i) {
        keys.push_back(static_cast<int32_t>(entries[i].key));
    }
    return keys;
}

}  // namespace

bool FindForeign(const std::string& folder, std::string* what) {
    const std::vector<int32_t> keys = Read(folder);
    {
        Known& known = State();
        std::lock_guard<std::mutex> guard(known.lock);
        known.folder = folder;
        known.keys.clear();
        known.keys.insert(keys.begin(), keys.end());
    }
    for (const int32_t key : keys) {
        if (ForeignObjectAtKey(key, what)) return true;
    }
    return false;
}

void Note(int32_t key) {
    std::string folder;
    {
        Known& known = State();
        std::lock_guard<std::mutex> guard(known.lock);
        if (known.folder.empty() || known.keys.size() >= kMaxKeys ||
            !known.keys.insert(key).second) {
            return;
        }
        folder = known.folder;
    }
    // One write of a whole entry in append mode: entries of processes writing at once never mix.
    UniqueFd file(open(PathIn(folder).c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
        return;
    }
    const Entry entry{static_cast<uint32_t>(key)};
    if (write(file.Get(), &entry, sizeof(entry)) != static_cast<ssize_t>(sizeof(entry))) return;
}

void Clear(const std::string& folder) {
    unlink(PathIn(folder).c_str());
    Known& known = State();
    std::lock_guard<std::mutex> guard(known.lock);
    known.folder = folder;
    known.keys.clear();
}

}  // namespace IpcKeyRecord
