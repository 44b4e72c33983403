/*
 * Decodes the certificate through VZCertInfo and compares its end time with now plus the warning
 * period, logging each step. Only an end at or before that limit yields a notice, and the notice
 * text depends on whether the end has already passed. Log dates are UTC while the notice date is
 * local time, so near midnight the two can name different days.
 */
#include "monitord/ExpiryCheck.h"

#include "monitord/AgentLog.h"
#include "monitord/VZCertInfo.h"

namespace hm {

namespace {

// A time as the log has always shown dates: "2030-12-31 12:00:00 +0000".
std::string LogDate(time_t t) {
    struct tm parts {};
    char text[64] = "";
    // If gmtime_r fails, text stays empty and the log line shows no date.
    if (gmtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

// "yyyy年MM月dd日" in local time.
std::string DisplayDate(time_t t) {
    struct tm parts {};
    char text[64] = "";
    if (localtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, "%Y年%m月%d日", &parts);
    return text;
}

std::string NoticeText(bool expired, const std::string& date) {
    if (expired)
        return "您的证书已于" + date + "到期，为了保证您网银的正常使用，请您至我行网点办理证书更新。";
    return "您的证书即将于" + date +
           "到期，为了保证您网银的正常使用，请您在到期日前登陆网银或至我行网点办理证书更新。";
}

}  // namespace

ExpiryResult CheckExpiry(const std::vector<uint8_t>& der, const std::string& usage, time_t now) {
    const VZCertInfo info(der, usage, 1);
    ExpiryResult result;
    // Without an end date the result keeps Kind::NoDate and an empty notice.
    if (!info.getNotAfterTime()) {
        AgentLog("certificate without a readable expiry date: no notice");
        return result;
    }
    const time_t after = static_cast<time_t>(*info.getNotAfterTime());
    const time_t limit = now + kExpiryWarningSeconds;
    AgentLog("thirtyDayBefore = %s", LogDate(limit).c_str());
    AgentLog("dateAfter = %s", LogDate(after).c_str());
    // Logs the sign of the comparison. An end exactly equal to the limit logs 0 and still takes
    // the notice path below, because only a later end counts as NotDue.
    AgentLog("res = %ld", after < limit ? -1L : (after > limit ? 1L : 0L));
    if (after > limit) {
        AgentLog("dateAfter 比 thirtyDayBefore 晚");
        result.kind = ExpiryResult::Kind::NotDue;
        return result;
    }
    AgentLog("dateAfter 不比 thirtyDayBefore 晚");
    // With now = 1000, an end of 900 is Expired, while an end of exactly 1000 is only Expiring,
    // because the test is strictly before now.
    const bool expired = after < now;
    result.kind = expired ? ExpiryResult::Kind::Expired : ExpiryResult::Kind::Expiring;
    result.notice = NoticeText(expired, DisplayDate(after));
    return result;
}

}  // namespace hm
