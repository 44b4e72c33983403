// One token command: header, command data and expected answer length, and its byte form
// (plain, or one of the secure-messaging forms with a MAC and an enciphered body).
#pragma once

#include <cstdint>

#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"

class ApduCommand {
public:
    // Size of the area a command is serialised into.
    static constexpr CK_ULONG kMaxSerializedLength = 4102;

    // Secure-messaging modes of the byte form.
    static constexpr CK_ULONG kModePlain = 0;
    static constexpr CK_ULONG kModeMac = 1;
    static constexpr CK_ULONG kModeEncMac = 2;
    static constexpr CK_ULONG kModeEncChallenge = 3;

    // The data vector receives lc bytes from data when both are non-zero, else stays empty.
    ApduCommand(CK_ULONG cla, CK_ULONG ins, CK_ULONG p1, CK_ULONG p2, CK_ULONG lc,
                const CK_BYTE* data, CK_ULONG le);

    // Writes the byte form into out, whose capacity is *length on entry; *length is set to
    // the byte length. key/keyLength (8 or 16) and the 8-byte challenge serve modes 1-3.
    // Returns CKR_OK, or CKR_ARGUMENTS_BAD for a bad mode or key, a data vector shorter than
    // Lc, or a form that does not fit the capacity.
    CK_RV Serialize(CK_BYTE* out, CK_ULONG* length, const CK_BYTE* key, CK_ULONG keyLength,
                    const CK_BYTE* challenge, CK_ULONG mode) const;

    CK_ULONG m_cla;
    CK_ULONG m_ins;
    CK_ULONG m_p1;
    CK_ULONG m_p2;
    CK_ULONG m_lc;
    CK_ULONG m_le;
    // Command data can carry keys and PIN blocks: wiped when the command goes.
    SecureBytes m_data;

private:
    CK_RV SerializePlain(CK_BYTE* out, CK_ULONG capacity, CK_ULONG* length) const;
    // Modes 1-3: P3 and the body (MAC'd, enciphered or the enciphered challenge) from byte 4.
    CK_RV SerializeSecure(CK_BYTE* out, CK_ULONG capacity, CK_ULONG* length, const CK_BYTE* key,
                          CK_ULONG keyLength, const CK_BYTE* challenge, CK_ULONG mode) const;
};
