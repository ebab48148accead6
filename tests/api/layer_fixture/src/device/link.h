// A lower layer that looks up: the layer check must name this include.
#pragma once

#include "base/status.h"
#include "services/info.h"
