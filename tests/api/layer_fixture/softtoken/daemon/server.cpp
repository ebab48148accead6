// The daemon takes the device directory from the library's platform
// backend instead of the transport's conventions: the layer check must name
// that include, whatever the backend's folder is called, and only that one.
#include "daemon/control.h"
#include "devsvc/wire_format.h"
#include "platform/backend/object_files.h"
#include "token/token.h"

#include <sys/socket.h>
