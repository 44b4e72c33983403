// What the processes of one shared state know of a claim of a token's interface held outside the
// state, so that they wait for it as one: when a process last met a refused claim, since when the
// claim is known to be another program's (past the moment a holder that died may leave it),
// whether the log named that wait, and which processes wait for the token behind the one that
// waits for the claim. One small owner-only segment per token, named from the token's location
// as the token lock is and keyed, as every object of the state, from the user's value
// (CShareMem). Another process writes it: every field is read as a hint, never trusted for more.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CShareMem;

class OtherClaimWait {
public:
    // Processes listed at once as waiting behind the holder; more are not named.
    static constexpr int kEntries = 16;
    // How long after a refusal the claim counts as met now, and how long a wait may pause (one
    // waiter giving the token to the next) and still be the same wait.
    static constexpr uint64_t kRecentMs = 2000;

    // location: the token's location id as 8 hex digits.
    explicit OtherClaimWait(std::string location);
    ~OtherClaimWait();
    OtherClaimWait(const OtherClaimWait&) = delete;
    OtherClaimWait& operator=(const OtherClaimWait&) = delete;

    // The clock every process of the machine reads alike (CallClock::NowMs).
    static uint64_t NowMs();
    // This process's record of the token at that location: one for the process, made at the
    // first ask and never freed, so any thread may keep the reference.
    static OtherClaimWait& Of(const std::string& location);
    // The segment's name for a token's location.
    static std::string Name(const std::string& location);
    // Whether a process of this shared state waits for a claim of that token's interface now
    // (for a process without the token's driver: one that is finding the token).
    static bool WaitedForNow(const std::string& location);

    // Attaches the token's record: made where there is none, found again where it was removed
    // under this process. False when it cannot be had; the process then waits as if alone.
    bool Attach();

    // A claim of the interface was refused to this process (holding the token lock) at `now`.
    void NoteRefused(uint64_t now);
    // This process still finds the claim held past the moment a holder that died may keep it:
    // the claim is another program's. True when this begins a wait of the shared state, which
    // this process then names in the log; false while the state's wait goes on.
    bool NoteHeldOutside(uint64_t now);
    // The claim held outside was met by a process of the state within kRecentMs of `now`: a
    // claim refused now is that one, not a holder's that died.
    bool HeldOutsideNow(uint64_t now) const;
    // A process of the state was refused the claim within kRecentMs of `now`.
    bool RefusedNow(uint64_t now) const;
    // A claim succeeded: the state waits for nothing.
    void NoteFree();

    // This process waits for the token behind another of its state since `since`: listed until
    // Leave. The entry to give back; -1 when none was free.
    int Enter(pid_t pid, uint64_t since);
    void Leave(int entry);
    // The processes listed, that began to wait within `withinMs` of `now`.
    std::vector<pid_t> Waiting(uint64_t now, uint64_t withinMs) const;

    struct Record;

private:
    Record* Held() const { return m_record.load(std::memory_order_acquire); }

    const std::string m_name;
    // Guards the attachment; the record itself is read and written with atomics.
    mutable std::mutex m_attachLock;
    std::unique_ptr<CShareMem> m_segment;
    std::atomic<Record*> m_record{nullptr};
};
