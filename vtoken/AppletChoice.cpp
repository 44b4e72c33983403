// The one place that picks the program's applet: the display token's card by default, the echo
// applet of the transport tests on request.
#include "vtoken/AppletChoice.h"

#include "vtoken/EchoApplet.h"
#include "vtoken/card/DisplayTokenApplet.h"

namespace vtoken {

std::unique_ptr<CardApplet> CreateProgramApplet(const std::string& name) {
    if (name == "echo") return std::make_unique<EchoApplet>();
    if (!name.empty() && name != "card") return nullptr;
    return CreateDisplayTokenApplet();
}

}  // namespace vtoken
