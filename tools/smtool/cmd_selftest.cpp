// selftest: one line per check and a summary, in the manner of
// `pkcs11-tool --test`. Checks that need a login run when a PIN source is
// given (--pin-file, --pin-fd, --pin-env) and are skipped otherwise.
#include <cstring>
#include <functional>

#include <fmt/core.h>

#include "commands.h"
#include "secmodule/secmodule.h"

namespace smtool {

namespace {

// Runs a fixed table of checks against one open session and reports each as ok, failed or skipped.
// The checks are closures over the same local variables, so the table's order matters: login
// precedes the checks that need it, the cipher check makes the AES key that the MAC check uses,
// and cleanup comes last to destroy what was made. A ToolError is caught per check, so one failure
// does not stop the rest. The command succeeds when no check failed, even if some were skipped.
struct Check {
  const char* name;
  bool needsLogin;
  std::function<std::string()> run;  // what was seen; throws ToolError on failure
};

// Repeatable test data: byte i is i * 167 + seed, modulo 256. Seed 3 gives 3, 170, 81 and so on.
// As 167 is odd, any 256 bytes in a row hold each value once, so shifted or swapped data shows up
// in a comparison.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 167 + seed);
  return v;
}

Exit Selftest(Globals& g, Output& out) {
  // The session is opened outside the try below, so a failure to open ends the command instead of
  // counting as a failed check.
  ModuleSession s(g, out);
  const std::uint32_t h = s.handle();
  const bool login = g.pin.given();
  // Zero means not created. The cipher and signature checks fill these in, and cleanup reads them.
  std::uint32_t aesKey = 0, pub = 0, priv = 0;
  std::vector<char> certs[3];

  const std::vector<Check> checks = {
      {"version", false,
       [&] {
         SecModuleVersion v{};
         s.Check(SM_GetSecModuleVer(h, &v), "version");
         return fmt::format("firmware {}, serial {}", HexWord(v.tokenVersion1, 8), HexWord(v.tokenVersion2, 8));
       }},
      {"status", false,
       [&] {
         std::uint32_t st = 0, a = 0, b = 0;
         s.Check(SM_GetSecModuleStatus(h, &st), "status");
         s.Check(SM_GetResourceStatus(h, &a, &b), "resources");
         return fmt::format("status {}, {} working keys and {} RSA keys free", HexWord(st, 8), a, b);
       }},
      {"token test", false,
       [&] {
         std::uint32_t r = 0;
         s.Check(SM_TestSecModule(h, nullptr, &r), "token test");
         // The call can succeed and still report a failed test in r, so both the status and the
         // result are examined.
         if (r != 0) throw ToolError(Exit::kFailure, fmt::format("result {}", HexWord(r, 8)));
         return std::string("passed");
       }},
      {"echo", false,
       [&] {
         const std::vector<std::uint8_t> data = Pattern(5000, 3);
         std::vector<std::uint8_t> back(data.size());
         s.Check(SM_COMMTEST(h, data.data(), 5000, back.data()), "echo");
         // The receiving buffer starts as zeros and the pattern does not, so a call that wrote
         // nothing fails here as well.
         if (back != data) throw ToolError(Exit::kFailure, "the bytes came back changed");
         return std::string("5000 bytes unchanged");
       }},
      {"random", false,
       [&] {
         std::vector<std::uint8_t> a(4100), b(4100);
         s.Check(SM_GenRandom(h, a.data(), 4100), "random");
         s.Check(SM_GenRandom(h, b.data(), 4100), "random");
         // Two honest draws of this length agree with negligible probability. Buffers left
         // unwritten would both be zero and therefore equal, so that fault is caught too.
         if (a == b) throw ToolError(Exit::kFailure, "two draws gave the same bytes");
         return std::string("2 x 4100 bytes, different");
       }},
      {"md5 (host)", false,
       [&] {
         // RFC 1321 test suite: MD5("abc").
         const char* abc = "abc";
         std::uint8_t d[16];
         std::uint32_t n = 0;
         s.Check(SM_HashBlock(h, reinterpret_cast<const std::uint8_t*>(abc), 3, d, &n), "md5");
         // The text is built with the length the call returned, so a wrong length fails like a
         // wrong digest.
         if (Hex({d, n}) != "900150983cd24fb0d6963f7d28e17f72") throw ToolError(Exit::kFailure, "wrong digest");
         return std::string("RFC 1321 vector");
       }},
      {"hash (token)", false,
       [&] {
         const std::vector<std::uint8_t> data = Pattern(4100, 9);
         std::uint8_t iv[32] = {}, d1[32], d2[32];
         s.Check(SM_HashInit(h, iv, 1), "hash init");
         s.Check(SM_HashFinal(h, data.data(), 4100, d1), "hash final");
         s.Check(SM_HashInit(h, iv, 1), "hash init");
         // The second pass splits the same 4100 bytes into 2032 and 2068. Matching digests show
         // that the parts are chained properly; no known digest is compared here.
         s.Check(SM_HashUpdate(h, data.data(), 2032), "hash update");
         s.Check(SM_HashFinal(h, data.data() + 2032, 4100 - 2032, d2), "hash final");
         if (std::memcmp(d1, d2, 32) != 0) throw ToolError(Exit::kFailure, "one call and two calls differ");
         return std::string("4100 bytes, same digest whole and in parts");
       }},
      {"certificates", false,
       [&] {
         for (int i = 0; i < 3; ++i) {
           certs[i].assign(2048, '\0');
           s.Check(SM_GetCert(h, static_cast<std::uint32_t>(i), certs[i].data()), fmt::format("slot {}", i));
         }
         // Slot 0 has to verify with its own key, as a self-signed root does, before it serves as
         // issuer for the other two.
         s.Check(SM_VerifyCert(h, certs[0].data(), certs[0].data()), "slot 0 against itself");
         for (int i = 1; i < 3; ++i) {
           s.Check(SM_VerifyCert(h, certs[i].data(), certs[0].data()), fmt::format("slot {} against slot 0", i));
           RsaPublicKeyBlob blob{};
           s.Check(SM_ExtractPublicKey(h, certs[i].data(), &blob), fmt::format("public key of slot {}", i));
         }
         // The status is compared directly because a refusal is the expected result. Success, or
         // any other error, fails the check.
         if (SM_VerifyCert(h, certs[0].data(), certs[1].data()) != SM_E_VERIFY) {
           throw ToolError(Exit::kFailure, "slot 0 verified against slot 1");
         }
         return std::string("3 read; 1 and 2 verify against 0; the reverse is refused");
       }},
      {"login", true,
       [&] {
         // If the PIN is refused, the later checks still run and report their own outcome.
         s.Login();
         return std::string("PIN accepted");
       }},
      {"cipher", true,
       [&] {
         s.Check(SM_GenerateKey(h, 0x100, &aesKey), "generate AES key");
         const std::vector<std::uint8_t> plain = Pattern(5000, 1);
         // 5000 bytes end 8 bytes into a 16-byte block, so padding adds 8 and the ciphertext needs
         // 5008.
         std::vector<std::uint8_t> cipher(5008), back(5008);
         std::uint32_t n = 0, m = 0;
         s.Check(SM_EncryptInit(h, aesKey, 1), "encrypt init");
         s.Check(SM_EncryptFinal(h, plain.data(), 5000, cipher.data(), 1, &n), "encrypt");
         s.Check(SM_DecryptInit(h, aesKey, 1), "decrypt init");
         s.Check(SM_DecryptFinal(h, cipher.data(), n, back.data(), 1, &m), "decrypt");
         // Cutting the buffer to the returned length drops the padding space and makes the
         // comparison cover the length as well.
         back.resize(m);
         if (back != plain) throw ToolError(Exit::kFailure, "decryption did not give the plaintext back");
         return fmt::format("AES-128-CBC, 5000 bytes -> {} -> {}", n, m);
       }},
      {"mac", true,
       [&] {
         const std::vector<std::uint8_t> data = Pattern(3000, 5);
         std::uint8_t a[8], b[8];
         // Uses the key from the cipher check. Running the same data and trailer twice tests
         // repeatability, including that MacInit starts afresh.
         s.Check(SM_MacInit(h, aesKey), "mac init");
         s.Check(SM_MacFinal(h, data.data(), 3000, 7, a), "mac final");
         s.Check(SM_MacInit(h, aesKey), "mac init");
         s.Check(SM_MacFinal(h, data.data(), 3000, 7, b), "mac final");
         if (std::memcmp(a, b, 8) != 0) throw ToolError(Exit::kFailure, "the same data gave two MACs");
         return fmt::format("3000 bytes -> {}", Hex(a));
       }},
      {"signature", true,
       [&] {
         s.Check(SM_GenerateKeyPair(h, &pub, &priv), "generate key pair");
         std::vector<std::uint8_t> data = Pattern(1000, 2);
         std::uint8_t sig[128];
         s.Check(SM_Signature(h, priv, data.data(), 1000, sig), "sign");
         s.Check(SM_Verify(h, pub, data.data(), 1000, sig), "verify");
         // One flipped bit in the middle must be refused with exactly SM_E_VERIFY; another error
         // would not prove that the signature was compared.
         data[500] ^= 1;
         if (SM_Verify(h, pub, data.data(), 1000, sig) != SM_E_VERIFY) {
           throw ToolError(Exit::kFailure, "a changed byte was not refused");
         }
         return std::string("RSA-1024 pair: made, verified, a changed byte refused");
       }},
      {"cleanup", true,
       [&] {
         // The zero tests pass over keys that an earlier failure kept from being made. Logout
         // stands last because the keys are destroyed under the login.
         if (aesKey != 0) s.Check(SM_DestroyKey(h, aesKey), "destroy AES key");
         if (priv != 0) s.Check(SM_DestroyPrivateKey(h, priv), "destroy private key");
         if (pub != 0) s.Check(SM_DestroyPublicKey(h, pub), "destroy public key");
         s.Check(SM_Logout(h), "logout");
         return std::string("keys destroyed, logged out");
       }},
  };

  int passed = 0, failed = 0, skipped = 0;
  for (const Check& c : checks) {
    nlohmann::json entry = {{"check", c.name}};
    std::string line;
    if (c.needsLogin && !login) {
      ++skipped;
      entry["result"] = "skipped";
      line = fmt::format("skip  {:<14} no PIN given (--pin-file, --pin-fd or --pin-env)", c.name);
    } else {
      // Other exception types are not caught and end the whole run.
      try {
        const std::string seen = c.run();
        ++passed;
        entry["result"] = "ok";
        entry["detail"] = seen;
        line = fmt::format("ok    {:<14} {}", c.name, seen);
      } catch (const ToolError& e) {
        ++failed;
        entry["result"] = "failed";
        entry["detail"] = e.what();
        // Failures found by comparison, such as a wrong digest, carry no library status, so the
        // field is left out for them.
        if (e.status()) entry["status"] = *e.status();
        line = fmt::format("FAIL  {:<14} {}", c.name, e.what());
      }
    }
    out.Line("checks", entry, line);
  }
  out.Field("passed", passed, "passed");
  out.Field("failed", failed, "failed");
  out.Field("skipped", skipped, "skipped");
  out.Primary("summary", failed == 0 ? "passed" : "failed", "selftest",
              fmt::format("{} ({} passed, {} failed, {} skipped)", failed == 0 ? "passed" : "FAILED", passed, failed,
                          skipped));
  // Without a PIN the five login checks are skipped, and the result can still be success.
  return failed == 0 ? Exit::kOk : Exit::kFailure;
}

}  // namespace

// Takes no options of its own; whether the login checks run depends on the PIN source in g when
// the stored action runs.
void AddSelftestCommand(CLI::App& app, Globals& g, Action& run) {
  app.add_subcommand("selftest", "run a check of each capability; one line per check and a summary")->callback([&] {
    run = [&g](Output& out) { return Selftest(g, out); };
  });
}

}  // namespace smtool
