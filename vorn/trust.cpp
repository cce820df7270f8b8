// Trust lists and their lookups.

#include "vorn/state.h"

UINT32 verification_method = METHOD_NONE;
