// The slot list passes by the public header to the library's module, and
// names a header that is not beside it: the layer check must name those
// two includes, and neither of the others.
#include "slot.h"
#include "secmodule/secmodule.h"
#include "module/handles.h"
#include "object.h"
