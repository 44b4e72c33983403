/*
 * Serializes the list of device states into the little-endian layout, parses it back with a
 * bounds-checked cursor, and moves the bytes to and from disk. A write goes through a fsynced
 * temporary file that is then renamed, and a read is size-capped and decoded as a whole, so a
 * failed decode leaves the caller's list unchanged.
 */
#include "vtoken/StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vtoken {
namespace {

constexpr char kMagic[8] = {'H', 'M', 'V', 'T', 'S', 'T', 'A', 'T'};
constexpr uint32_t kVersion = 1;
// Files over 64 MiB are refused before anything is allocated for them.
constexpr size_t kMaxFileSize = 64u << 20;

// Writes the least significant byte first, e.g. 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The cursor never moves past the end, so size minus position cannot wrap, and every read fails
// without moving when too few bytes remain.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& b) : m_b(b) {}
    bool U32(uint32_t* v) {
        if (m_b.size() - m_pos < 4) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) *v |= uint32_t(m_b[m_pos + i]) << (8 * i);
        m_pos += 4;
        return true;
    }
    bool U8(uint8_t* v) {
        if (m_b.size() - m_pos < 1) return false;
        *v = m_b[m_pos++];
        return true;
    }
    bool Bytes(size_t n, std::vector<uint8_t>* out) {
        if (m_b.size() - m_pos < n) return false;
        out->assign(m_b.begin() + m_pos, m_b.begin() + m_pos + n);
        m_pos += n;
        return true;
    }
    bool AtEnd() const { return m_pos == m_b.size(); }

private:
    const std::vector<uint8_t>& m_b;
    size_t m_pos = 0;
};

}  // namespace

std::vector<uint8_t> EncodeStateFile(const std::vector<DeviceState>& devices) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    PutU32(out, kVersion);
    PutU32(out, static_cast<uint32_t>(devices.size()));
    for (const DeviceState& d : devices) {
        PutU32(out, d.locationId);
        out.push_back(d.plugged ? 1 : 0);
        out.push_back(d.encryption ? 1 : 0);
        PutU32(out, static_cast<uint32_t>(d.appletState.size()));
        out.insert(out.end(), d.appletState.begin(), d.appletState.end());
    }
    return out;
}

bool DecodeStateFile(const std::vector<uint8_t>& bytes, std::vector<DeviceState>* devices) {
    if (bytes.size() < sizeof(kMagic) || memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
        return false;
    }
    // The magic is already checked, so the reader starts at the version field.
    std::vector<uint8_t> rest(bytes.begin() + sizeof(kMagic), bytes.end());
    Reader r(rest);
    uint32_t version = 0, count = 0;
    if (!r.U32(&version) || version != kVersion || !r.U32(&count)) return false;
    std::vector<DeviceState> out;
    // The count comes from the file. A count larger than the entries present fails on the first
    // short read rather than producing a partial list.
    for (uint32_t i = 0; i < count; ++i) {
        DeviceState d;
        uint8_t plugged = 0, encryption = 0;
        uint32_t length = 0;
        if (!r.U32(&d.locationId) || !r.U8(&plugged) || !r.U8(&encryption) || !r.U32(&length) ||
            !r.Bytes(length, &d.appletState)) {
            return false;
        }
        d.plugged = plugged != 0;
        d.encryption = encryption != 0;
        out.push_back(std::move(d));
    }
    // Bytes left over after the last device make the whole file invalid.
    if (!r.AtEnd()) return false;
    *devices = std::move(out);
    return true;
}

bool WriteStateFile(const std::string& path, const std::vector<DeviceState>& devices) {
    std::vector<uint8_t> bytes = EncodeStateFile(devices);
    std::string tmp = path + ".tmp";
    // A stale temporary file from an earlier failed write is removed first, because O_EXCL below
    // refuses an existing name.
    unlink(tmp.c_str());
    // O_EXCL together with O_NOFOLLOW makes the open fail on anything already at the temporary
    // name, including a symbolic link. Mode 0600 makes the file owner-only.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A write that returns 0 or fails drops the temporary file and returns false, and the
        // target file is never touched.
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // fsync runs before the rename, so the name never points at data that is not yet on disk. An
    // error from close also counts as failure.
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool ReadStateFile(const std::string& path, std::vector<DeviceState>* devices) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Only a regular file is read, and it must be within the size cap.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxFileSize) {
        close(fd);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        // The loop stops on end of file or an error, and the length check below turns a short read
        // into a failure.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != bytes.size()) return false;
    return DecodeStateFile(bytes, devices);
}

}  // namespace vtoken
