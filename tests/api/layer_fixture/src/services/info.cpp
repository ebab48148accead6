// An operation that passes by SecModule to the device: the layer check
// must name the second include, and only that one.
#include "module/sec_module.h"
#include "device/frame_writer.h"
