// The locks of one object area's segment and of segment 0 (the information area), taken in the
// store's one order, area first, and let go in reverse on every path: two processes that each
// hold one of the pair can never wait for each other.
#pragma once

#include "runtime/ShareMemory.h"
#include "runtime/pkcs11.h"

class SegmentPairLock {
public:
    // Takes nothing yet: a caller may check its arguments between construction and Take.
    SegmentPairLock(CShareMemory& area, CShareMemory& info) : m_area(area), m_info(info) {}
    ~SegmentPairLock() { Release(); }

    bool BothOpen() const { return m_area.IsOpen() && m_info.IsOpen(); }

    // CKR_OK with both locks held. CKR_DEVICE_ERROR when a segment is closed, CKR_CANT_LOCK when
    // a lock is refused: nothing is held then.
    CK_RV Take() {
        if (m_held) return CKR_OK;
        if (!BothOpen()) return CKR_DEVICE_ERROR;
        if (m_area.Lock() != 0) return CKR_CANT_LOCK;
        if (m_info.Lock() != 0) {
            m_area.Unlock();
            return CKR_CANT_LOCK;
        }
        m_held = true;
        return CKR_OK;
    }

    SegmentPairLock(const SegmentPairLock&) = delete;
    SegmentPairLock& operator=(const SegmentPairLock&) = delete;

private:
    void Release() {
        if (!m_held) return;
        m_info.Unlock();
        m_area.Unlock();
        m_held = false;
    }

    CShareMemory& m_area;
    CShareMemory& m_info;
    bool m_held = false;
};
