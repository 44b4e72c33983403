// Application and file selection, reading and writing the transparent files.
#include <cstring>

#include "vtoken/card/CDisplayTokenApplet.h"

namespace vtoken {

namespace {

// The 16-byte application identifier cmdSelectApp requires, compared in full including its two
// trailing zero bytes.
const uint8_t kPkiAid[16] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R',
                             'K', '-', 'V', 'Z', 'P', 'K', 0,   0};

}  // namespace

// An exact match marks the application selected and sets the current file to 0, so reads and
// writes answer 6986 until a file is selected; any other data answers 6A82 and changes nothing.
Bytes CDisplayTokenApplet::cmdSelectApp(const CardApdu& a) {
    if (a.data.size() == sizeof kPkiAid && std::memcmp(a.data.data(), kPkiAid, 16) == 0) {
        m_pkiSelected = true;
        m_currentFile = 0;
        return Sw(0x9000);
    }
    return Sw(0x6A82);
}

// File ids resolve whatever the current DF: the driver selects A001-A003 after 3F00 or 2001
// without selecting the application again.
Bytes* CDisplayTokenApplet::CurrentFile() {
    switch (m_currentFile) {
        case 0xA001:
            return &m_state.a001;
        case 0xA002:
            return &m_state.a002;
        case 0xA003:
            return &m_state.a003;
        default:
            return nullptr;
    }
}

Bytes CDisplayTokenApplet::cmdSelectFile(const CardApdu& a) {
    if (a.data.size() != 2) return Sw(0x6700);
    // The data is the file id big-endian, so A0 02 gives 0xA002.
    uint16_t fid = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
    // The two DF ids answer size 0000, and CurrentFile stays null for them.
    if (fid == 0x3F00 || fid == 0x2001) {
        m_currentFile = fid;
        return WithSw({0x00, 0x00}, 0x9000);
    }
    // Set before calling CurrentFile because it reads this field; an unknown id is reset to 0.
    m_currentFile = fid;
    Bytes* file = CurrentFile();
    if (!file) {
        m_currentFile = 0;
        return Sw(0x6A82);
    }
    size_t size = file->size();
    // The size goes out as two big-endian bytes, so 300 answers 01 2C.
    return WithSw({static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}, 0x9000);
}

Bytes CDisplayTokenApplet::cmdReadBinary(const CardApdu& a) {
    Bytes* file = CurrentFile();
    if (!file) return Sw(0x6986);
    // File A003 needs a verified user for both reading and writing.
    if (m_currentFile == 0xA003 && !UserVerified()) return Sw(0x6982);
    size_t off = static_cast<size_t>(a.p1 << 8 | a.p2);
    if (a.le == 0) return Sw(0x6700);
    // off is checked first so the subtraction cannot wrap: with size 100 and off 96, Le up to 4 is
    // allowed and 5 answers 6B00.
    if (off > file->size() || a.le > file->size() - off) return Sw(0x6B00);
    return WithSw(Bytes(file->begin() + off, file->begin() + off + a.le), 0x9000);
}

Bytes CDisplayTokenApplet::cmdWriteBinary(const CardApdu& a) {
    Bytes* file = CurrentFile();
    if (!file) return Sw(0x6986);
    if (m_currentFile == 0xA003 && !UserVerified()) return Sw(0x6982);
    size_t off = static_cast<size_t>(a.p1 << 8 | a.p2);
    if (a.data.empty()) return Sw(0x6700);
    if (off > file->size() || a.data.size() > file->size() - off) return Sw(0x6B00);
    std::copy(a.data.begin(), a.data.end(), file->begin() + off);
    return Sw(0x9000);
}

}  // namespace vtoken
