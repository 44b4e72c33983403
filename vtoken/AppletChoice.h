// The card applet of the hollowmere-vtoken program.
#pragma once

#include <memory>

#include "vtoken/CardApplet.h"

namespace vtoken {
std::unique_ptr<CardApplet> CreateProgramApplet();
}
