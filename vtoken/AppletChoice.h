// The card applet of the hollowmere-vtoken program.
#pragma once

#include <memory>
#include <string>

#include "vtoken/CardApplet.h"

namespace vtoken {
// name: "" for the program's default, "echo" for the transport tests' applet; null for an
// unknown name.
std::unique_ptr<CardApplet> CreateProgramApplet(const std::string& name);
}  // namespace vtoken
