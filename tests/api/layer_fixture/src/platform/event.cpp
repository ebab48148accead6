// The platform layer reaches the OS: the layer check must accept this file.
#include "base/status.h"

#include <unistd.h>
