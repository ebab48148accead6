// Beside slot.cpp: the layer check must accept its include there.
#pragma once

#include "secmodule/secmodule.h"
