// The one place that picks the program's applet: the display token's card when it is built
// (HM_VTOKEN_HAVE_CARD, set by CMake), else the echo applet of the transport tests.
#include "vtoken/AppletChoice.h"

#ifdef HM_VTOKEN_HAVE_CARD
#include "vtoken/card/DisplayTokenApplet.h"
#else
#include "vtoken/EchoApplet.h"
#endif

namespace vtoken {

std::unique_ptr<CardApplet> CreateProgramApplet() {
#ifdef HM_VTOKEN_HAVE_CARD
    return CreateDisplayTokenApplet();
#else
    return std::make_unique<EchoApplet>();
#endif
}

}  // namespace vtoken
