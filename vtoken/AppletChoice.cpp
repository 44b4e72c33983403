// The one place that picks the program's applet: the display token's card when it is built
// (HM_VTOKEN_HAVE_CARD, set by CMake), else the echo applet of the transport tests.
#include "vtoken/AppletChoice.h"

#include "vtoken/EchoApplet.h"
#ifdef HM_VTOKEN_HAVE_CARD
#include "vtoken/card/DisplayTokenApplet.h"
#endif

namespace vtoken {

std::unique_ptr<CardApplet> CreateProgramApplet(const std::string& name) {
    if (name == "echo") return std::make_unique<EchoApplet>();
    if (!name.empty() && name != "card") return nullptr;
#ifdef HM_VTOKEN_HAVE_CARD
    return CreateDisplayTokenApplet();
#else
    if (name == "card") return nullptr;
    return std::make_unique<EchoApplet>();
#endif
}

}  // namespace vtoken
