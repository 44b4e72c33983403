/*
 * Keeps one process-wide sink under a mutex and turns the PKCS#11-typed values of each guard into
 * a SlotEvent for it. The short constructor sends once. The long one sends the begin event and
 * keeps what the destructor needs to choose between the end and the error event.
 */
#include "slot/SlotEventGuard.h"

#include <mutex>

namespace {
std::mutex g_sinkMutex;
SlotEventGuard::Sink g_sink;
}  // namespace

void SlotEventGuard::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void SlotEventGuard::Send(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
                          const std::string& text2, CK_ULONG extra) {
    // The sink is copied under the mutex and called after it is released, so a SetSink made
    // meanwhile does not touch this call.
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    if (!sink) return;
    SlotEvent e;
    // Each CK_ULONG is narrowed to 32 bits.
    e.slotId = static_cast<uint32_t>(slotId);
    e.eventCode = static_cast<uint32_t>(event);
    e.param = static_cast<uint32_t>(param);
    e.kind = static_cast<uint32_t>(extra);
    e.deviceName = text1;
    e.slotName = text2;
    sink(e);
}

SlotEventGuard::SlotEventGuard(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param,
                               const std::string& text1, const std::string& text2, CK_ULONG extra)
    : m_slotId(slotId) {
    Send(slotId, event, param, text1, text2, extra);
}

SlotEventGuard::SlotEventGuard(CK_SLOT_ID slotId, CK_ULONG beginEvent, CK_ULONG beginParam,
                               const CK_RV* watched, CK_ULONG endEvent, CK_ULONG endParam,
                               CK_ULONG errEvent, CK_ULONG errParam, const std::string& text1,
                               const std::string& text2, CK_ULONG extra)
    : m_slotId(slotId),
      m_watched(watched),
      m_endEvent(endEvent),
      m_endParam(endParam),
      m_errEvent(errEvent),
      m_errParam(errParam),
      m_text1(text1),
      m_text2(text2),
      m_extra(extra) {
    Send(slotId, beginEvent, beginParam, text1, text2, extra);
}

SlotEventGuard::~SlotEventGuard() {
    // A short-form guard keeps no watched result and sends nothing at destruction.
    if (m_watched == nullptr) return;
    // The result is read at destruction, so it must outlive the guard; the value last assigned in
    // the scope decides the event.
    if (*m_watched != CKR_OK)
        Send(m_slotId, m_errEvent, m_errParam, m_text1, m_text2, m_extra);
    else
        Send(m_slotId, m_endEvent, m_endParam, m_text1, m_text2, m_extra);
}
