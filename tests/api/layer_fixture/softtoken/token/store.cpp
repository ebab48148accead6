// The token's store reaches up into the daemon that serves it: the layer
// check must name the third include, and neither the others nor the OS
// header, which the soft token may use.
#include "token/store.h"
#include "base/byte_order.h"
#include "daemon/server.h"

#include <sys/stat.h>
