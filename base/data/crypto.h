// The digests of the base library's hash layer (hash.h); this header stays
// for the units that include it under its first name.
#pragma once

#include "base/data/hash.h"
