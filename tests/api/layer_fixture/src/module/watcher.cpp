// A module that signals the application's event itself: the layer check
// must name both OS headers, and neither of the others.
#include "module/watcher.h"

#include <atomic>
#include <sys/eventfd.h>
#include <windows.h>
