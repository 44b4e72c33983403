// A lock of one token's use that knows its holder. The module's dialogs run on the host's GUI
// thread, so while a signature waits for the PIN, that thread's event loop may call back into
// this library: a call that finds its own thread holding the lock fails at once instead of
// waiting for itself.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace hmbank {

class TokenLock {
public:
    // False, without waiting, when the calling thread holds the lock already.
    bool Lock() {
        if (m_owner.load() == std::this_thread::get_id()) return false;
        m_mutex.lock();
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
