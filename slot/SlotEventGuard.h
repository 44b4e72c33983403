// Scope object that tells every other process of a slot event. Short form: the event goes out
// at construction. Long form: the begin event at construction, and at destruction the error
// event when the watched result is not CKR_OK, else the end event.
#pragma once

#include <functional>
#include <string>

#include "runtime/pkcs11.h"
#include "slot/SlotEvent.h"

class SlotEventGuard {
public:
    // Where guard events go; the slot manager installs its broadcaster, tests a recorder.
    // Without a sink events are dropped.
    using Sink = std::function<void(const SlotEvent&)>;
    static void SetSink(Sink sink);

    SlotEventGuard(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
                   const std::string& text2, CK_ULONG extra);
    SlotEventGuard(CK_SLOT_ID slotId, CK_ULONG beginEvent, CK_ULONG beginParam, const CK_RV* watched,
                   CK_ULONG endEvent, CK_ULONG endParam, CK_ULONG errEvent, CK_ULONG errParam,
                   const std::string& text1, const std::string& text2, CK_ULONG extra);
    ~SlotEventGuard();
    SlotEventGuard(const SlotEventGuard&) = delete;
    SlotEventGuard& operator=(const SlotEventGuard&) = delete;

    static void Send(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
                     const std::string& text2, CK_ULONG extra);

private:
    CK_SLOT_ID m_slotId;
    const CK_RV* m_watched = nullptr;
    CK_ULONG m_endEvent = 0, m_endParam = 0, m_errEvent = 0, m_errParam = 0;
    std::string m_text1, m_text2;
    CK_ULONG m_extra = 0;
};
