// The mechanisms: the table C_GetMechanismList/Info report, which the
// operations also consult for what each mechanism may do.
#pragma once

#include <vector>

#include "p11.h"

namespace p11 {

struct Mechanism {
  CK_MECHANISM_TYPE type;
  CK_MECHANISM_INFO info;
};

const std::vector<Mechanism>& Mechanisms();
// The entry of `type`; CKR_MECHANISM_INVALID when the module has none.
const Mechanism& FindMechanism(CK_MECHANISM_TYPE type);

}  // namespace p11
