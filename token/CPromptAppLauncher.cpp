/*
 * Runs the external PIN prompt app and takes its answers from the slot's reply FIFO. VerifyUserPin
 * and ChangeUserPin open the FIFO, set the state word and start the app through StartPrompt. They
 * then read an enciphered reply, decipher it with DecryptReply and pass the PIN to the verifier or
 * changer the token supplies. A failed verify restarts the app with the new state word until the
 * PIN is accepted, locked or the token fails. Each launched process is waited on by a thread kept
 * in m_threads, which the destructor joins under m_threadsMutex.
 */
#include "token/CPromptAppLauncher.h"

#include <mbedtls/des.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/launch/OpenCommand.h"
#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "runtime/ModuleConfig.h"
#include "token/CTokenBase.h"
#include "token/PromptReplyFifo.h"

namespace {

// A reply is read into at most 100 bytes. The buffers hold one more, left zero by Clear, so
// strnlen never runs past them.
constexpr size_t kReplyRoom = 100;

std::string ReplyFifoPath(CK_ULONG slotId) {
    char path[256];
    // The configured format gets the slot id as an int; snprintf cuts a longer path at 255
    // characters.
    std::snprintf(path, sizeof path, GetModuleConfig().promptReplyFifoFormat,
                  static_cast<int>(slotId));
    return path;
}

// A reply and its plaintext, wiped between replies and when they go.
struct ReplyBuffers {
    SecureBytes cipherBytes = SecureBytes(kReplyRoom + 1);
    SecureBytes plainBytes = SecureBytes(kReplyRoom + 1);
    uint8_t* cipher = cipherBytes.data();
    uint8_t* plain = plainBytes.data();
    ReplyBuffers() = default;
    ReplyBuffers(const ReplyBuffers&) = delete;
    ReplyBuffers& operator=(const ReplyBuffers&) = delete;
    void Clear() {
        SecureWipe(cipher, cipherBytes.size());
        SecureWipe(plain, plainBytes.size());
    }
};

}  // namespace

CPromptAppLauncher::CPromptAppLauncher(CK_ULONG slotId, CTokenBase* token)
    : m_slotId(slotId),
      m_token(token),
      m_replyTimeoutMs(static_cast<int>(GetModuleConfig().promptReplyTimeoutMs)) {}

CPromptAppLauncher::~CPromptAppLauncher() {
    // Joining every wait thread blocks the destructor until each prompt app started by this
    // launcher has ended.
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
    HM_LOG_INFO("close UI");
}

bool CPromptAppLauncher::StartPrompt(uint32_t code) {
    const ModuleConfig& cfg = GetModuleConfig();
    std::string app;
    std::vector<std::string> args;
    switch (code) {
        case kVerifyPrompt:
        case kChangePrompt:
            app = cfg.promptAppToolPath;
            // The app receives the slot id and the current state word, for example "3" after a
            // wrong PIN with three tries left; callers set m_stateWord before calling.
            args = {std::to_string(m_slotId), std::to_string(m_stateWord)};
            break;
        case kToolPrompt2054:
            app = cfg.promptAppToolPath;
            args = {"0", std::to_string(code)};
            break;
        case kAppPrompt2055:
        case kAppPrompt2056:
            app = cfg.promptAppPath;
            args = {"0", std::to_string(code)};
            break;
        default:
            return false;
    }
    // A program is mapped for the app only when none is mapped yet and the configuration names
    // one.
    if (hmplat::OpenCommand::ProgramFor(app).empty() && *cfg.promptAppProgram) {
        hmplat::OpenCommand::MapApp(app, cfg.promptAppProgram);
    }
    // Started here, so that a launch that fails ends the command instead of leaving it to wait
    // for a reply that cannot come; only the wait for the program's end runs aside.
    pid_t pid = -1;
    const int launched = hmplat::OpenCommand::Launch(app, args, &pid);
    if (launched != 0) {
        HM_LOG_ERROR("prompt app %s could not be started (%d)", app.c_str(), launched);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    // The thread captures only pid and code, so it touches no launcher member while it waits.
    m_threads.emplace_back([pid, code] {
        const int status = hmplat::OpenCommand::Wait(pid);
        if (status != 0) {
            HM_LOG_WARN(
                "The operation requires you to confirm by pressing the \"OK\" button on REVU or "
                "cancel the operation by pressing the \"Cancel\" button.");
            if (code == kVerifyPrompt || code == kChangePrompt)
                HM_LOG_WARN("---------ret:%d", status);
        }
    });
    return true;
}

// One reply within the deadline: its length, or -1 (logged) for none.
static ssize_t ReadReply(PromptReplyFifo& fifo, uint8_t* buffer, size_t room, int timeoutMs) {
    const ssize_t got = fifo.Read(buffer, room, timeoutMs);
    if (got == 0) HM_LOG_ERROR("no reply from the prompt app within %d ms", timeoutMs);
    // A negative read result also maps to -1, but only a timeout (0) is logged here.
    return got > 0 ? got : -1;
}

void CPromptAppLauncher::DecryptReply(const uint8_t* cipher, uint8_t* plain, size_t length) {
    const uint8_t* key = GetModuleConfig().promptReplyKey;
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    mbedtls_des3_set3key_dec(&ctx, key);
    // Only whole 8-byte blocks are deciphered; for a 20-byte reply bytes 16-19 of plain stay as
    // Clear left them.
    for (size_t i = 0; i + 8 <= length; i += 8) mbedtls_des3_crypt_ecb(&ctx, cipher + i, plain + i);
    mbedtls_des3_free(&ctx);
}

CK_RV CPromptAppLauncher::VerifyPinOnSlot(const CK_BYTE* pin, CK_ULONG length, uint32_t* state) {
    const PromptPinSteps::Verifier verify =
        m_token != nullptr ? m_token->GetPromptPinSteps().verifier : PromptPinSteps::Verifier();
    uint32_t next = kStateTokenFailed;
    // Without a verifier the result is kNoSlot and the state word reported is kStateTokenFailed.
    const CK_RV rv = verify != nullptr ? verify(m_slotId, pin, length, &next) : kNoSlot;
    if (state) *state = next;
    return rv;
}

CK_RV CPromptAppLauncher::VerifyUserPin() {
    PromptReplyFifo fifo(ReplyFifoPath(m_slotId));
    if (!fifo.Open()) {
        HM_LOG_ERROR("open FIFO Error");
        return CKR_GENERAL_ERROR;
    }
    m_stateWord = kVerifyPrompt;
    if (!StartPrompt(kVerifyPrompt)) return kNoPrompt;
    ReplyBuffers reply;
    for (;;) {
        // Wiped before each read so a shorter reply cannot pick up the previous reply's bytes.
        reply.Clear();
        const ssize_t got = ReadReply(fifo, reply.cipher, kReplyRoom, m_replyTimeoutMs);
        if (got < 0) return kNoPrompt;
        DecryptReply(reply.cipher, reply.plain, static_cast<size_t>(got));
        const size_t n = strnlen(reinterpret_cast<const char*>(reply.plain), kReplyRoom);
        if (n == 8 && std::memcmp(reply.plain, "0xcancel", 8) == 0) {
            HM_LOG_ERROR("login is canceled");
            return kLoginCancelled;
        }
        uint32_t state = kStatePinInvalid;
        CK_RV rv = CKR_PIN_INCORRECT;
        // A text longer than 19 characters is not sent to the token; it counts as an incorrect PIN
        // with state kStatePinInvalid and the prompt is shown again.
        if (n <= kMaxPinLength) rv = VerifyPinOnSlot(reply.plain, n, &state);
        reply.Clear();
        if (rv == CKR_OK) {
            HM_LOG_INFO("verify userPin success!");
            // The FIFO is closed and removed only after a successful verify; every other return
            // leaves it in place.
            fifo.Close();
            fifo.Unlink();
            return CKR_OK;
        }
        m_stateWord = state;
        if (state == kStatePinLocked || state == kStateTokenFailed) {
            // The app is shown once more so it can display the lock or failure. The result is
            // CKR_PIN_LOCKED when either the token or the state says locked.
            StartPrompt(kVerifyPrompt);
            return rv == CKR_PIN_LOCKED || state == kStatePinLocked ? CKR_PIN_LOCKED : rv;
        }
        HM_LOG_ERROR("verify userPin error! retry times %u", state);
        // Any other state, such as a count of tries left, restarts the prompt and the loop reads
        // the next reply.
        if (!StartPrompt(kVerifyPrompt)) return kNoPrompt;
    }
}

CK_RV CPromptAppLauncher::ChangeUserPin() {
    PromptReplyFifo fifo(ReplyFifoPath(m_slotId));
    if (!fifo.Open()) {
        HM_LOG_ERROR("open FIFO Error");
        return CKR_GENERAL_ERROR;
    }
    m_stateWord = kChangePrompt;
    if (!StartPrompt(kChangePrompt)) return kNoPrompt;
    ReplyBuffers reply;
    const ssize_t got = ReadReply(fifo, reply.cipher, kReplyRoom, m_replyTimeoutMs);
    if (got < 0) return kNoPrompt;
    // The cancel word is matched on the raw bytes before deciphering.
    if (got >= 5 && std::memcmp(reply.cipher, "close", 5) == 0) {
        HM_LOG_ERROR("Cancel change user pin");
        return CKR_CANCEL;
    }
    DecryptReply(reply.cipher, reply.plain, static_cast<size_t>(got));
    const size_t n = strnlen(reinterpret_cast<const char*>(reply.plain), kReplyRoom);
    if (n == 0 || n > kMaxPinLength) return CKR_PIN_LEN_RANGE;
    const PromptPinSteps::Changer change =
        m_token != nullptr ? m_token->GetPromptPinSteps().changer : nullptr;
    return change != nullptr ? change(m_slotId, reply.plain, n) : kNoSlot;
}

CK_RV CPromptAppLauncher::ShowPrompt2054() {
    m_stateWord = kToolPrompt2054;
    // The prompt is only shown: the result is CKR_GENERAL_ERROR whether or not the app started.
    StartPrompt(kToolPrompt2054);
    return CKR_GENERAL_ERROR;
}

void CPromptAppLauncher::ShowPrompt2055() {
    m_stateWord = kAppPrompt2055;
    StartPrompt(kAppPrompt2055);
}

CK_RV CPromptAppLauncher::ShowPrompt2056() {
    m_stateWord = kAppPrompt2056;
    StartPrompt(kAppPrompt2056);
    return CKR_GENERAL_ERROR;
}
