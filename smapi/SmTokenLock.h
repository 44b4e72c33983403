// A lock of one token's use that knows its holder. The module's dialogs run on the host's GUI
// thread, so while a signature waits for the PIN, that thread's event loop may call back into
// this library: a call that finds its own thread holding the lock fails at once instead of
// waiting for itself.
//
// Lock order of the signing API, outermost first: a token's signer lock, its session lock, then
// the module's locks (every call into the module takes them); the state's mutex (CSmState) is a
// leaf, never held across a call into the module. The module runs the host's event loop inside
// a call while it holds the token's slot lock, so a call of this library nested in another on
// the same thread (CallDepth) never waits for a token lock: it takes a free one or fails.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "smapi/SmCallDepth.h"

namespace hmbank {

class TokenLock {
public:
    // False, without waiting, when the calling thread holds the lock already, or when another
    // thread holds it and this call is nested in another call of this library.
    bool Lock() {
        if (m_owner.load() == std::this_thread::get_id()) return false;
        if (CallDepth::Nested()) {
            if (!m_mutex.try_lock()) return false;
        } else {
            m_mutex.lock();
        }
        m_owner.store(std::this_thread::get_id());
        return true;
    }
    void Unlock() {
        m_owner.store(std::thread::id());
        m_mutex.unlock();
    }

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
};

// Holds a TokenLock while in scope; Held() tells whether Take succeeded.
class TokenLockHolder {
public:
    TokenLockHolder() = default;
    ~TokenLockHolder() { Release(); }
    TokenLockHolder(const TokenLockHolder&) = delete;
    TokenLockHolder& operator=(const TokenLockHolder&) = delete;

    bool Take(TokenLock& lock) {
        Release();
        if (!lock.Lock()) return false;
        m_lock = &lock;
        return true;
    }
    void Release() {
        if (m_lock != nullptr) m_lock->Unlock();
        m_lock = nullptr;
    }
    bool Held() const { return m_lock != nullptr; }

private:
    TokenLock* m_lock = nullptr;
};

// The two locks of a token. `session` serialises the operations on the token's one session
// (searches, attribute reads, one verification or one signature), which the module does not
// let overlap; it is never held while the module asks for the PIN. `signer` keeps a second
// signature on the token out from its login to its signature, so that one does not log the
// other out.
struct TokenLocks {
    TokenLock session;
    TokenLock signer;
};

}  // namespace hmbank
