#include "vtoken/card/CardSecrets.h"

// Generated from the build settings; no other file includes it.
#include "CardSecretValues.h"

namespace vtoken {

namespace {

constexpr CardSecrets kCardSecrets = {
    HM_VTOKEN_USER_PIN,
    HM_VTOKEN_PIN_MAX_TRIES,
    HM_VTOKEN_AUTH_KEY_P,
    HM_VTOKEN_AUTH_KEY_Q,
};

}  // namespace

const CardSecrets& GetCardSecrets() { return kCardSecrets; }

}  // namespace vtoken
