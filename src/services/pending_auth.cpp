// Placeholder until the operations of this folder land.
#include "services/auth.h"

namespace sm::services {
StatusCode Login(SecModule&, const char*) { return kNotOpen; }
StatusCode Logout(SecModule&) { return kNotOpen; }
StatusCode ChangeUserPassword(SecModule&, const char*, const char*) { return kNotOpen; }
StatusCode LoadSysCard(SecModule&, const char*) { return kNotOpen; }

}  // namespace sm::services
