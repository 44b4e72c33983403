// The abstract object store of a token. The calls its objects make (handle assignment, flush,
// public-key write) are declared in object/CObjectStore.h, below the store.
#pragma once

#include "object/CObjectStore.h"

class CStoreBase : public CObjectStore {};
