// rsa generate|import|export|destroy|basic|public|private, sign, verify,
// cert get|pubkey|verify.
#include <unistd.h>

#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "commands.h"
#include "secmodule/secmodule.h"

namespace smtool {

namespace {

// Turns the RSA, signature and certificate subcommands into calls on the token. AddRsaCommands
// registers the options, and its callbacks only store a closure in run, so a handler starts later,
// once an Output exists. A handler typically parses its handle and reads its files, opens a
// ModuleSession, logs in where the operation needs it, makes one library call and passes the
// status to Check before printing. The three certificate handlers share CertificateText, which
// gives them the same NUL-terminated buffer for a slot or a file.
constexpr std::size_t kCertBuffer = 2048;

// Form 2 is the clear struct; the other two forms that --form accepts, 0 and 1, take 720 bytes.
// Import reads exactly this many bytes and Export allocates them, so both directions depend on
// this one rule.
std::size_t PrivateFormLength(std::uint32_t form) { return form == 2 ? sizeof(RsaPrivateKeyBlob) : 720; }

// The bits, modulus and exponent of a public blob, for people and JSON.
void ShowPublicKey(Output& out, const RsaPublicKeyBlob& blob) {
  const std::uint8_t* raw = reinterpret_cast<const std::uint8_t*>(&blob);
  // The first four bytes of the blob are read as a little-endian number whatever the host's byte
  // order: 00 04 00 00 gives 0x0400, which is 1024. The top byte is widened to unsigned before its
  // shift, because shifting it as an int could reach the sign bit.
  const std::uint32_t bits = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
  // Drops the leading zeros of a fixed-width big-endian field. The test on i + 1 keeps the last
  // byte, so an all-zero field prints as 00, and an exponent padded in front of 01 00 01 prints
  // those three bytes.
  auto trimmed = [](const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 1 < n && p[i] == 0) ++i;
    return Hex({p + i, n - i});
  };
  out.Field("bits", bits, "bits");
  out.Field("modulus", trimmed(blob.modulus, sizeof blob.modulus), "modulus");
  out.Field("exponent", trimmed(blob.publicExponent, sizeof blob.publicExponent), "exponent");
}

// One library call fills both handles, so they are printed after a single Check. The login comes
// before it.
Exit Generate(Globals& g, Output& out) {
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t pub = 0, priv = 0;
  s.Check(SM_GenerateKeyPair(s.handle(), &pub, &priv), "generating an RSA key pair");
  out.Primary("public", pub, "public key", HexWord(pub));
  out.Primary("private", priv, "private key", HexWord(priv));
  return Exit::kOk;
}

// Arguments and file are dealt with before the session opens, so a wrong option or a file of the
// wrong length ends the command without a login. The form and the transfer key matter for a
// private key; the public branch does not pass them on.
Exit Import(Globals& g, Output& out, const std::string& publicPath, const std::string& privatePath,
            std::uint32_t form, const std::string& transfer) {
  // The two tests are equal when both paths are given or both are missing, and either case is
  // refused. From here on, an empty publicPath means a private key.
  if (publicPath.empty() == privatePath.empty()) Usage("rsa import: give exactly one of --public FILE or --private FILE");
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  std::vector<std::uint8_t> blob = publicPath.empty()
                                       ? ReadExactly(privatePath, PrivateFormLength(form), "the private key")
                                       : ReadExactly(publicPath, sizeof(RsaPublicKeyBlob), "the public key blob");
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t key = 0;
  std::uint16_t status = 0;
  if (publicPath.empty()) {
    status = SM_ImportPrivateKey(s.handle(), blob.data(), transferKey, form, &key);
  } else {
    RsaPublicKeyBlob pub{};
    // Copying into a real struct avoids reading the byte vector through a cast pointer. The sizes
    // agree because ReadExactly was asked for sizeof(RsaPublicKeyBlob).
    std::memcpy(&pub, blob.data(), sizeof pub);
    status = SM_ImportPublicKey(s.handle(), &pub, &key);
  }
  // The wipe stands between the library call and Check because Check throws on a bad status; the
  // other way round, a refused import would leave the key bytes in memory.
  Wipe(blob.data(), blob.size());
  s.Check(status, publicPath.empty() ? "importing the private key" : "importing the public key");
  out.Primary("key", key, "key handle", HexWord(key));
  return Exit::kOk;
}

// The public branch returns before the login, so exporting a public key asks for no PIN. The
// private branch logs in and hands form and transfer key to the library, with 0 standing for no
// transfer key.
Exit Export(Globals& g, Output& out, const std::string& keyText, bool isPrivate, std::uint32_t form,
            const std::string& transfer, const std::string& path) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  ModuleSession s(g, out);
  if (!isPrivate) {
    RsaPublicKeyBlob blob{};
    s.Check(SM_ExportPublicKey(s.handle(), key, &blob), fmt::format("exporting public key {}", HexWord(key)));
    // Without --out, a terminal or JSON reader gets the decoded fields. A pipe, or a named file,
    // gets the blob through Data, so that it can be fed back to rsa import --public.
    if (path.empty() && (IsTerminal(STDOUT_FILENO) || g.json)) {
      ShowPublicKey(out, blob);
    } else {
      out.Data("blob", {reinterpret_cast<const std::uint8_t*>(&blob), sizeof blob}, "public key blob", path);
    }
    return Exit::kOk;
  }
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  s.Login();
  std::vector<std::uint8_t> blob(PrivateFormLength(form));
  s.Check(SM_ExportPrivateKey(s.handle(), key, blob.data(), transferKey, form),
          fmt::format("exporting private key {} (form {})", HexWord(key), form));
  out.Data("blob", blob, "private key", path);
  // The blob can hold a clear private key (form 2), so it is wiped once Data has taken it.
  Wipe(blob.data(), blob.size());
  return Exit::kOk;
}

// The flag alone picks the library call; the handle's own kind is not examined here. Destroying a
// public key logs in too, unlike exporting one.
Exit Destroy(Globals& g, Output& out, const std::string& keyText, bool isPrivate) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  ModuleSession s(g, out);
  s.Login();
  s.Check(isPrivate ? SM_DestroyPrivateKey(s.handle(), key) : SM_DestroyPublicKey(s.handle(), key),
          fmt::format("destroying {} key {}", isPrivate ? "private" : "public", HexWord(key)));
  out.Primary("destroyed", key, "destroyed", HexWord(key));
  return Exit::kOk;
}

// Looks up a handle without a login. The number goes to the library as given, and a refusal comes
// back through Check.
Exit Basic(Globals& g, Output& out, std::uint32_t number) {
  ModuleSession s(g, out);
  std::uint32_t key = 0;
  s.Check(SM_GetBasicKeyHandle(s.handle(), number, &key), fmt::format("finding basic key {}", number));
  out.Primary("key", key, "key handle", HexWord(key));
  return Exit::kOk;
}

// Both directions take and return 128 bytes, the size of a 1024-bit modulus. Nothing is padded or
// hashed here, so the caller must supply the block exactly as the key operation should see it. The
// private direction logs in first.
Exit Calc(Globals& g, Output& out, const std::string& keyText, bool isPrivate, const std::string& in,
          const std::string& path) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  std::vector<std::uint8_t> block = ReadExactly(in, 128, "the input block");
  ModuleSession s(g, out);
  if (isPrivate) s.Login();
  std::vector<std::uint8_t> result(128);
  const std::uint16_t status = isPrivate ? SM_PrivateKeyCalc(s.handle(), key, block.data(), result.data())
                                         : SM_PublicKeyCalc(s.handle(), key, block.data(), result.data());
  // The input is no longer needed after the call, and it is wiped before Check can throw.
  Wipe(block.data(), block.size());
  s.Check(status, fmt::format("the raw {} key operation with key {}", isPrivate ? "private" : "public", HexWord(key)));
  out.Data("block", result, "result", path);
  return Exit::kOk;
}

// The whole input is read into memory before the session opens, since SM_Signature takes the data
// in one call. The signature buffer is 128 bytes, the length that Verify demands of a signature
// file.
Exit Sign(Globals& g, Output& out, const std::string& keyText, const std::string& in, const std::string& path) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const std::vector<std::uint8_t> data = ReadInput(in);
  ModuleSession s(g, out);
  s.Login();
  std::vector<std::uint8_t> signature(128);
  s.Check(SM_Signature(s.handle(), key, data.data(), static_cast<std::uint32_t>(data.size()), signature.data()),
          fmt::format("signing with key {}", HexWord(key)));
  out.Data("signature", signature, "signature", path);
  return Exit::kOk;
}

// Runs without a login. The signature must have exactly 128 bytes, and it is read before the data.
Exit Verify(Globals& g, Output& out, const std::string& keyText, const std::string& in, const std::string& sigPath) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const std::vector<std::uint8_t> signature = ReadExactly(sigPath, 128, "the signature");
  const std::vector<std::uint8_t> data = ReadInput(in);
  ModuleSession s(g, out);
  const std::uint16_t status =
      SM_Verify(s.handle(), key, data.data(), static_cast<std::uint32_t>(data.size()), signature.data());
  // A mismatch is an answer and not a breakdown, so it gets its own exit code ahead of the general
  // Check. Scripts can then tell a bad signature from, say, a bad handle.
  if (status == SM_E_VERIFY) {
    throw ToolError(Exit::kNotVerified,
                    fmt::format("the signature in {} does not match the data with key {} (status 22, SM_E_VERIFY)",
                                sigPath, HexWord(key)),
                    status);
  }
  s.Check(status, fmt::format("verifying with key {}", HexWord(key)));
  out.Primary("valid", true, "signature", "valid");
  return Exit::kOk;
}

// A certificate's text, NUL-terminated in a 2048-byte buffer: from a slot of
// the token or from a file.
std::vector<char> CertificateText(ModuleSession& s, int slot, const std::string& path) {
  // The zero fill supplies the terminator for file text, which is copied in below without one.
  std::vector<char> text(kCertBuffer, '\0');
  // Slot 0 is a real slot, so a negative number, the options' default of -1, is what selects the
  // file.
  if (slot >= 0) {
    s.Check(SM_GetCert(s.handle(), static_cast<std::uint32_t>(slot), text.data()),
            fmt::format("reading certificate slot {}", slot));
    return text;
  }
  const std::vector<std::uint8_t> data = ReadInput(path);
  // The comparison is >= to leave room for the terminator: 2047 bytes fit, 2048 do not.
  if (data.size() >= kCertBuffer) {
    Usage(fmt::format("the certificate in {} has {} bytes; at most {} fit", path, data.size(), kCertBuffer - 1));
  }
  // The text is passed on as a C string, so a zero byte inside the file would silently cut it
  // short.
  if (std::memchr(data.data(), 0, data.size()) != nullptr) Usage(fmt::format("{} is not PEM text", path));
  std::memcpy(text.data(), data.data(), data.size());
  return text;
}

// A file path takes precedence over JSON: with both, the PEM goes to the file and the report names
// the slot, path and size.
Exit CertGet(Globals& g, Output& out, int slot, const std::string& path) {
  ModuleSession s(g, out);
  const std::vector<char> text = CertificateText(s, slot, {});
  // Building the string from the pointer stops at the first NUL, so the unused rest of the
  // 2048-byte buffer is not written out.
  const std::string pem(text.data());
  if (!path.empty()) {
    WriteFile(path, {reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()});
    out.Primary("file", path, "certificate", fmt::format("slot {} written to {} ({} bytes)", slot, path, pem.size()));
  } else if (g.json) {
    out.Field("slot", slot, "slot");
    out.Field("pem", pem, "certificate");
  } else {
    // PEM is text: it goes to stdout as it is, terminal or not.
    std::fwrite(pem.data(), 1, pem.size(), stdout);
  }
  return Exit::kOk;
}

Exit CertPubkey(Globals& g, Output& out, int slot, const std::string& in, const std::string& path) {
  // Equal tests mean both sources or neither. With slot 1 and no file they are true and false,
  // which passes; with slot -1 and no file both are false, which is refused.
  if ((slot >= 0) == !in.empty()) Usage("cert pubkey: give exactly one of --slot N or -i FILE");
  ModuleSession s(g, out);
  const std::vector<char> text = CertificateText(s, slot, in);
  RsaPublicKeyBlob blob{};
  s.Check(SM_ExtractPublicKey(s.handle(), text.data(), &blob),
          fmt::format("taking the public key out of {}", slot >= 0 ? fmt::format("certificate slot {}", slot) : in));
  // The file is an addition: the decoded key is shown below whether or not a blob was written.
  if (!path.empty()) {
    out.Data("blob", {reinterpret_cast<const std::uint8_t*>(&blob), sizeof blob}, "public key blob", path);
  }
  ShowPublicKey(out, blob);
  return Exit::kOk;
}

// Subject and issuer are chosen independently, so a certificate in a file can be checked against
// an issuer in a slot and the reverse. Each pair of options is tested before the session opens.
Exit CertVerify(Globals& g, Output& out, int slot, const std::string& in, int issuerSlot, const std::string& issuerIn) {
  if ((slot >= 0) == !in.empty()) Usage("cert verify: give exactly one of --slot N or --cert FILE");
  if ((issuerSlot >= 0) == !issuerIn.empty()) Usage("cert verify: give exactly one of --issuer-slot N or --issuer FILE");
  ModuleSession s(g, out);
  const std::vector<char> cert = CertificateText(s, slot, in);
  const std::vector<char> issuer = CertificateText(s, issuerSlot, issuerIn);
  const std::string what = slot >= 0 ? fmt::format("certificate slot {}", slot) : in;
  const std::string by = issuerSlot >= 0 ? fmt::format("the issuer in slot {}", issuerSlot) : issuerIn;
  const std::uint16_t status = SM_VerifyCert(s.handle(), cert.data(), issuer.data());
  // As in Verify, this status becomes the not-verified exit code. The library also returns it for
  // text that is not a certificate, hence the two causes in the message.
  if (status == SM_E_VERIFY) {
    throw ToolError(Exit::kNotVerified,
                    fmt::format("{} is not signed by {}, or a text is not a PEM certificate (status 22, SM_E_VERIFY)",
                                what, by),
                    status);
  }
  s.Check(status, fmt::format("verifying {} against {}", what, by));
  out.Primary("verified", true, "certificate", fmt::format("{} is signed by {}", what, by));
  return Exit::kOk;
}

}  // namespace

// The options write into a shared Opts during parsing. The callbacks hold that pointer by value,
// which keeps the fields alive after this function returns; g and run are held by reference and
// must outlive the parse and the stored action.
void AddRsaCommands(CLI::App& app, Globals& g, Action& run) {
  struct Opts {
    std::string key, pub, priv, transfer, in, out, signature, cert, issuer;
    std::uint32_t form = 2, number = 0;
    bool isPrivate = false;
    // -1 means the option was not given, which the handlers test with slot >= 0.
    int slot = -1, issuerSlot = -1;
  };
  const auto formCheck = CLI::IsMember({0u, 1u, 2u});
  // The token's certificate slots and basic keys: three of each.
  const std::string slots = "{0,1,2}";
  {
    CLI::App* rsa = app.add_subcommand("rsa", "RSA keys on the token");
    rsa->require_subcommand(1);
    // One Opts serves all the rsa subcommands. They can share its fields because exactly one of
    // them is required per run.
    auto o = std::make_shared<Opts>();
    rsa->add_subcommand("generate", "make an RSA-1024 key pair; prints both handles (logs in first)")->callback([&] {
      run = [&g](Output& out) { return Generate(g, out); };
    });
    CLI::App* c = rsa->add_subcommand("import", "import a public (260-byte) or private key (logs in first)");
    c->add_option("--public", o->pub, "file with an RsaPublicKeyBlob")->type_name("FILE");
    c->add_option("--private", o->priv, "file with a private key in --form")->type_name("FILE");
    c->add_option("--form", o->form, "private key form: 2 clear blob (708 bytes, default), 1 sealed, 0 KEK-wrapped (720)")
        ->check(formCheck);
    c->add_option("--transfer-key", o->transfer, "KEK handle for form 0")->type_name("HANDLE");
    c->callback([&, o] {
      run = [&g, o](Output& out) { return Import(g, out, o->pub, o->priv, o->form, o->transfer); };
    });
    c = rsa->add_subcommand("export", "export a public key, or with --private a private key (logs in)");
    c->add_option("--key", o->key, "key handle")->required()->type_name("HANDLE");
    c->add_flag("--private", o->isPrivate, "export the private key");
    c->add_option("--form", o->form, "private key form (2, 1 or 0)")->check(formCheck);
    c->add_option("--transfer-key", o->transfer, "KEK handle for form 0")->type_name("HANDLE");
    c->add_option("-o,--out", o->out, "blob file")->type_name("FILE");
    c->callback([&, o] {
      run = [&g, o](Output& out) { return Export(g, out, o->key, o->isPrivate, o->form, o->transfer, o->out); };
    });
    c = rsa->add_subcommand("destroy", "destroy a public or (--private) private key (logs in first)");
    c->add_option("--key", o->key, "key handle")->required()->type_name("HANDLE");
    c->add_flag("--private", o->isPrivate, "the handle is a private key");
    c->callback([&, o] { run = [&g, o](Output& out) { return Destroy(g, out, o->key, o->isPrivate); }; });
    c = rsa->add_subcommand("basic", "handle of basic key 0, 1 or 2");
    c->add_option("N", o->number, "basic key number")->required()->type_name(slots);
    c->callback([&, o] { run = [&g, o](Output& out) { return Basic(g, out, o->number); }; });
    // Registers two subcommands from one body. The callbacks copy isPrivate, as the loop variable
    // is gone by the time they run.
    for (const bool isPrivate : {false, true}) {
      c = rsa->add_subcommand(isPrivate ? "private" : "public",
                              isPrivate ? "raw private-key operation on one 128-byte block (logs in first)"
                                        : "raw public-key operation on one 128-byte block");
      c->add_option("--key", o->key, "key handle")->required()->type_name("HANDLE");
      c->add_option("-i,--in", o->in, "file with the 128-byte block (default: stdin)")->type_name("FILE");
      c->add_option("-o,--out", o->out, "result file")->type_name("FILE");
      c->callback([&, o, isPrivate] {
        run = [&g, o, isPrivate](Output& out) { return Calc(g, out, o->key, isPrivate, o->in, o->out); };
      });
    }
  }
  {
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("sign", "sign a file or stdin with a private key (logs in first)");
    c->add_option("--key", o->key, "private key handle")->required()->type_name("HANDLE");
    c->add_option("-i,--in,FILE", o->in, "data file, also as the last argument (default or -: stdin)")
        ->type_name("FILE");
    c->add_option("-o,--out", o->out, "signature file (128 bytes)")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return Sign(g, out, o->key, o->in, o->out); }; });
    c = app.add_subcommand("verify", "check a signature; exit 6 when it does not match");
    c->add_option("--key", o->key, "public (or private) key handle")->required()->type_name("HANDLE");
    c->add_option("-i,--in,FILE", o->in, "data file, also as the last argument (default or -: stdin)")
        ->type_name("FILE");
    c->add_option("--signature", o->signature, "signature file (128 bytes)")->required()->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return Verify(g, out, o->key, o->in, o->signature); }; });
  }
  {
    CLI::App* cert = app.add_subcommand("cert", "the token's certificates (slots 0, 1, 2)");
    cert->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    CLI::App* c = cert->add_subcommand("get", "print or save the PEM certificate of a slot");
    // Being required, the slot replaces the -1 default; CertGet has no file to fall back on.
    c->add_option("SLOT", o->slot, "certificate slot")->required()->type_name(slots);
    c->add_option("-o,--out", o->out, "PEM file")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return CertGet(g, out, o->slot, o->out); }; });
    c = cert->add_subcommand("pubkey", "the RSA public key a certificate certifies");
    c->add_option("--slot", o->slot, "certificate slot")->type_name(slots);
    c->add_option("-i,--in", o->in, "PEM file")->type_name("FILE");
    c->add_option("-o,--out", o->out, "write the 260-byte RsaPublicKeyBlob here")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return CertPubkey(g, out, o->slot, o->in, o->out); }; });
    c = cert->add_subcommand("verify", "check a certificate's signature with its issuer's key; exit 6 when it fails");
    c->add_option("--slot", o->slot, "certificate slot")->type_name(slots);
    c->add_option("--cert", o->cert, "PEM file")->type_name("FILE");
    c->add_option("--issuer-slot", o->issuerSlot, "issuer's certificate slot")->type_name(slots);
    c->add_option("--issuer", o->issuer, "issuer's PEM file")->type_name("FILE");
    c->callback([&, o] {
      run = [&g, o](Output& out) { return CertVerify(g, out, o->slot, o->cert, o->issuerSlot, o->issuer); };
    });
  }
}

}  // namespace smtool
