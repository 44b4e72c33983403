// The path base lives with the objects that own their paths.
#pragma once

#include "object/CPath.h"
