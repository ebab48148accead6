// User authentication: login, logout, password change, system-card text.
#pragma once

#include "base/status.h"
#include "module/sec_module.h"

namespace sm::services {

StatusCode Login(SecModule& module, const char* password);
StatusCode Logout(SecModule& module);
StatusCode ChangeUserPassword(SecModule& module, const char* firstPassword, const char* secondPassword);
StatusCode LoadSysCard(SecModule& module, const char* sysCardText);

}  // namespace sm::services
