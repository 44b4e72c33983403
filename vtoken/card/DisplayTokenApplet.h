// Factory of the display token's card applet (the virtual token's command set).
#pragma once

#include <memory>

#include "vtoken/CardApplet.h"

namespace vtoken {

std::unique_ptr<vtoken::CardApplet> CreateDisplayTokenApplet();

}  // namespace vtoken
