#include "vtoken/card/CardSecrets.h"

// Generated from the build settings; no other file includes it.
#include "CardSecretValues.h"

namespace vtoken {

namespace {

constexpr CardSecrets kCardSecrets = {
    .defaultUserPin = HM_VTOKEN_USER_PIN,
    .pinMaxTries = HM_VTOKEN_PIN_MAX_TRIES,
    .authKeyP = HM_VTOKEN_AUTH_KEY_P,
    .authKeyQ = HM_VTOKEN_AUTH_KEY_Q,
};

}  // namespace

const CardSecrets& GetCardSecrets() { return kCardSecrets; }

}  // namespace vtoken
