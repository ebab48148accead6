// Random number generation: the token's generator.
#include "functions.h"

#include <algorithm>
#include <cstdint>

#include "global_state.h"
#include "secmodule/secmodule.h"

namespace p11 {

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    Need(out != nullptr || length == 0);
    if (length == 0) return CKR_OK;
    // The library takes a 32-bit length; longer requests go in pieces.
    constexpr CK_ULONG kPiece = 1u << 20;
    for (CK_ULONG done = 0; done < length;) {
      const CK_ULONG piece = std::min(kPiece, length - done);
      s.slot.Check(SM_GenRandom(s.slot.Module(), out + done, static_cast<std::uint32_t>(piece)));
      done += piece;
    }
    return CKR_OK;
  });
}

CK_RV SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

}  // namespace p11
