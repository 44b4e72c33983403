// A value looked up once per process for the effective user (again when the effective user
// changes). The lock guards only the copy: the look-up runs outside it, so a fork in another
// thread meanwhile cannot leave the lock held in the child. Of two look-ups at once, the first
// to finish is kept.
#pragma once

#include <sys/types.h>

#include <mutex>

template <typename T>
class PerUserCache {
public:
    // The value for `uid`, from `lookUp()` when there is none yet; *kept tells whether this
    // call's look-up became the value.
    template <typename LookUp>
    T Get(uid_t uid, LookUp lookUp, bool* kept = nullptr) {
        if (kept != nullptr) *kept = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_known && m_uid == uid) return m_value;
        }
        T value = lookUp();
        std::lock_guard<std::mutex> guard(m_lock);
        if (!(m_known && m_uid == uid)) {
            m_known = true;
            m_uid = uid;
            m_value = value;
            if (kept != nullptr) *kept = true;
        }
        return m_value;
    }
    // Replaces the value kept for `uid`, where one is kept.
    void Set(uid_t uid, const T& value) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_known && m_uid == uid) m_value = value;
    }

private:
    std::mutex m_lock;
    bool m_known = false;
    uid_t m_uid = 0;
    T m_value{};
};
