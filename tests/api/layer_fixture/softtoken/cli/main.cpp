// A folder of the soft token that no rule names: the layer check must name
// its folder.
#include "token/token.h"
