// key generate|import|export|destroy, encrypt, decrypt, mac,
// kek import|destroy|write|read.
#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include <fmt/core.h>

#include "commands.h"
#include "secmodule/secmodule.h"

namespace smtool {

namespace {

// Manages working keys and key-encryption keys on the token and runs data through them. Small
// tables translate option words into the token's numbers, and the key and kek handlers each make
// one library call, wiping the blobs they handled. Cipher and Mac instead start an operation and
// let FeedStream deliver the input, with a separate call for the last piece. Cipher also adds what
// the token's CBC lacks: an IV applied on the host, stored in a file header and found again by
// decrypt. AddSymmetricCommands binds the options to these handlers through closures stored in
// run.
struct Family {
  std::uint32_t bits;
  std::uint32_t keyLength;
};
// Maps a family name to its bits in an algorithm number and its key length in bytes. The table is
// built on first use. KeySpec, ParseAlgorithm and the help text all read it, so a new entry
// reaches all three, though the wording of some messages lists the names by hand.
const std::map<std::string, Family>& Families() {
  static const std::map<std::string, Family> kFamilies = {
      {"des2", {0x01, 16}}, {"des3", {0x02, 24}}, {"aes128", {0x100, 16}}};
  return kFamilies;
}
// Each form is one bit inside the mask 0xF0, clear of the family bits, so a family and a form
// combine with OR and can be separated again in ParseAlgorithm.
const std::map<std::string, std::uint32_t>& Forms() {
  static const std::map<std::string, std::uint32_t> kForms = {
      {"clear", 0x10}, {"wrapped", 0x20}, {"rsa", 0x40}, {"kek", 0x80}};
  return kForms;
}

// The value 1 for cbc is tested as a plain number in ParseIv and Cipher; changing it here alone
// would break the IV handling.
const std::map<std::string, std::uint32_t>& Modes() {
  static const std::map<std::string, std::uint32_t> kModes = {{"ecb", 0}, {"cbc", 1}};
  return kModes;
}

// A known name wins; other text must parse as a number, which is passed to the token as the key
// specification.
std::uint32_t KeySpec(const std::string& type) {
  const auto it = Families().find(type);
  if (it != Families().end()) return it->second.bits;
  return ParseNumber(type, "--type (des2, des3, aes128 or a number)");
}

// An algorithm identifier ("aes128-clear" or a number) and its blob length.
struct Algorithm {
  std::uint32_t id = 0;
  // The number of bytes KeyImport reads and KeyExport allocates.
  std::size_t blobLength = 0;
};
// The names of a table, as the help shows a set and completion offers it: {a,b,c}.
template <typename Table>
std::string ValueSet(const Table& table) {
  std::string names;
  // A comma goes in front of every name but the first. Maps iterate in key order, so the families
  // come out as {aes128,des2,des3}.
  for (const auto& entry : table) names += (names.empty() ? "" : ",") + entry.first;
  return "{" + names + "}";
}

// --algorithm: every FAMILY-FORM of the two tables, or a number.
std::string AlgorithmType() { return ValueSet(Families()) + "-" + ValueSet(Forms()) + "|NUMBER"; }
constexpr const char* kAlgorithmHelp = "key family and blob form, e.g. aes128-clear or des3-wrapped; or the token's "
                                       "algorithm number";

// Accepts two spellings, told apart by a dash. Both end in the same number, from which the blob
// length is then worked out, so 0x110 and aes128-clear behave alike.
Algorithm ParseAlgorithm(const std::string& text) {
  Algorithm a;
  const std::size_t dash = text.find('-');
  if (dash != std::string::npos) {
    const auto family = Families().find(text.substr(0, dash));
    const auto form = Forms().find(text.substr(dash + 1));
    if (family == Families().end() || form == Forms().end()) {
      Usage(fmt::format("--algorithm: '{}' is not FAMILY-FORM (des2, des3, aes128; clear, wrapped, rsa, kek)", text));
    }
    // For aes128-clear this is 0x100 | 0x10 = 0x110.
    a.id = family->second.bits | form->second;
  } else {
    a.id = ParseNumber(text, "--algorithm");
  }
  // Splits the number again instead of using the names, so that a number typed by the user gets
  // its length too. 0x142 would give form 0x40 and family 0x102, which matches no entry.
  const std::uint32_t formBits = a.id & 0xF0, familyBits = a.id & ~0xF0u;
  std::size_t keyLength = 0;
  for (const auto& [name, f] : Families()) {
    if (f.bits == familyBits) keyLength = f.keyLength;
  }
  // Unknown combinations go to the library, which refuses them with status 19.
  a.blobLength = formBits == 0x40 ? 128 : (keyLength == 0 ? 32 : 2 * keyLength);
  return a;
}

// Form 1 is RSA-wrapped and has 128 bytes. Everything else gets 32, including form numbers the
// token does not know, which still need a buffer before the library can refuse them.
std::size_t KekBlobLength(std::uint32_t form) { return form == 1 ? 128 : 32; }

// The type is resolved before the session opens, so a misspelt one costs no login.
Exit KeyGenerate(Globals& g, Output& out, const std::string& type) {
  const std::uint32_t spec = KeySpec(type);
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t key = 0;
  s.Check(SM_GenerateKey(s.handle(), spec, &key), fmt::format("generating a {} key", type));
  out.Primary("key", key, "key handle", HexWord(key));
  return Exit::kOk;
}

// The algorithm has to be parsed first because it decides how many bytes are read from the file. A
// missing transfer key is passed as 0.
Exit KeyImport(Globals& g, Output& out, const std::string& algorithm, const std::string& transfer,
               const std::string& path) {
  const Algorithm a = ParseAlgorithm(algorithm);
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  std::vector<std::uint8_t> blob = ReadExactly(path, a.blobLength, "the key blob");
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t key = 0;
  const std::uint16_t status = SM_ImportKey(s.handle(), blob.data(), transferKey, a.id, &key);
  // Wiped before Check, which throws on a bad status; a refused blob is cleared as well.
  Wipe(blob.data(), blob.size());
  s.Check(status, fmt::format("importing a key blob ({})", HexWord(a.id, 3)));
  out.Primary("key", key, "key handle", HexWord(key));
  return Exit::kOk;
}

// The library call receives no buffer length, so the size derived from the algorithm must be large
// enough for what it writes.
Exit KeyExport(Globals& g, Output& out, const std::string& keyText, const std::string& algorithm,
               const std::string& transfer, const std::string& path) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const Algorithm a = ParseAlgorithm(algorithm);
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  ModuleSession s(g, out);
  s.Login();
  std::vector<std::uint8_t> blob(a.blobLength);
  s.Check(SM_ExportKey(s.handle(), key, blob.data(), transferKey, a.id),
          fmt::format("exporting key {} ({})", HexWord(key), HexWord(a.id, 3)));
  out.Data("blob", blob, "key blob", path);
  // In the clear form these bytes are the key material, so they are cleared after Data has
  // delivered them.
  Wipe(blob.data(), blob.size());
  return Exit::kOk;
}

// The number is parsed before the session opens, so malformed text does not reach the login.
Exit KeyDestroy(Globals& g, Output& out, const std::string& keyText) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  ModuleSession s(g, out);
  s.Login();
  s.Check(SM_DestroyKey(s.handle(), key), fmt::format("destroying key {}", HexWord(key)));
  out.Primary("destroyed", key, "destroyed", HexWord(key));
  return Exit::kOk;
}

// Typing the number 1 is the same as cbc for everything that follows, including the random IV and
// the header.
std::uint32_t CipherOption(const std::string& mode) {
  const auto it = Modes().find(mode);
  if (it != Modes().end()) return it->second;
  return ParseNumber(mode, "--mode (ecb, cbc or a number)");
}

// CBC with an IV of the user's choice. The token's CBC starts from the zero
// block and takes no IV, so the IV is applied on the host: XORed into the
// first 16 bytes of the plaintext before encryption, and into the first 16
// bytes of the plaintext that decryption returns. With an AES key (16-byte
// blocks) that is CBC with that IV exactly; with a DES key (8-byte blocks)
// the first 8 bytes are CBC's IV and the other 8 go into the second block,
// so an 8-byte IV given in hex (the rest zero) is DES-CBC with that IV.
//
// An encrypted file starts with a header that holds the IV, so that
// decrypt finds it (docs/smtool.md):
//   offset 0  "SMIV"   magic
//   offset 4  0x01     header version
//   offset 5  0x10     IV length (16)
//   offset 6  0x00 0x00 reserved
//   offset 8  the 16-byte IV
// followed by the ciphertext. `--iv zero` writes no header (CBC from the
// zero IV, as files without a header are), and decrypt reads such files as
// they are.
constexpr std::size_t kIvLength = 16;
// 8 fixed bytes plus the 16-byte IV make 24.
constexpr std::size_t kIvHeaderLength = 8 + kIvLength;
// IvOfInput recognises a header by the first four bytes and accepts it when all eight match.
// Changing any of them makes files written before the change unreadable without --iv zero.
constexpr std::uint8_t kIvHeaderStart[8] = {'S', 'M', 'I', 'V', 0x01, kIvLength, 0, 0};

using Iv = std::array<std::uint8_t, kIvLength>;

// What --iv asks for.
struct IvChoice {
  // kDefault records that --iv was absent. Cipher turns it into kRandom when encrypting in CBC;
  // when decrypting it means the header's IV, or zero without a header.
  enum class Kind { kDefault, kRandom, kZero, kGiven } kind = Kind::kDefault;
  // Set for kGiven; zero for the other kinds, which lets Cipher copy it unconditionally when the
  // IV is not random.
  Iv iv{};
};

IvChoice ParseIv(const std::string& text, bool encrypt, std::uint32_t option) {
  IvChoice c;
  // An absent option is accepted in every mode, so it is tested before the CBC requirement.
  if (text.empty()) return c;
  if (option != 1) Usage("--iv: only CBC (--mode cbc) uses an IV");
  if (text == "random") {
    if (!encrypt) Usage("decrypt --iv: 'random' is for encrypt; decrypt reads the IV from the file's header");
    c.kind = IvChoice::Kind::kRandom;
    return c;
  }
  if (text == "zero") {
    c.kind = IvChoice::Kind::kZero;
    return c;
  }
  std::string hex = text;
  if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
  // Counts digits, not bytes: 32 digits are a full IV, and 16 digits, which happens to equal
  // kIvLength, are 8 bytes.
  if (hex.size() != 2 * kIvLength && hex.size() != kIvLength) {
    Usage(fmt::format("--iv: '{}' is not random, zero or 16 bytes in hex (32 digits; 16 digits for an 8-byte DES "
                      "IV)",
                      text));
  }
  // Two digits fill one byte, the high half first: for "a5" the byte becomes 0x0A, then 0x0A << 4
  // | 5 = 0xA5. Sixteen digits reach bytes 0 to 7 and leave the others zero.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char ch = hex[i];
    const int digit = ch >= '0' && ch <= '9' ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
    if (digit < 0) Usage(fmt::format("--iv: '{}' is not hex", text));
    c.iv[i / 2] = static_cast<std::uint8_t>(c.iv[i / 2] << 4 | digit);
  }
  c.kind = IvChoice::Kind::kGiven;
  return c;
}

// The IV of the file `in`, from its header when it has one (which is then
// dropped from the input), else what --iv gave or the zero IV.
Iv IvOfInput(InputStream& in, const IvChoice& choice) {
  // Returns before looking at the input, so a file that starts with the magic by chance is
  // decrypted from its first byte.
  if (choice.kind == IvChoice::Kind::kZero) return {};
  const std::span<const std::uint8_t> head = in.Peek(kIvHeaderLength);
  // Five bytes are required, not four, because the error below prints head[4] as the version.
  const bool magic = head.size() >= 5 && std::equal(head.begin(), head.begin() + 4, kIvHeaderStart);
  // The magic with a different version, length or reserved byte, or with the header cut short, is
  // refused. Treating it as ciphertext would produce garbage instead of an explanation.
  if (magic && (head.size() < kIvHeaderLength || !std::equal(head.begin(), head.begin() + 8, kIvHeaderStart))) {
    throw ToolError(Exit::kFailure,
                    fmt::format("{} has an IV header smtool does not know (version {}): written by a newer smtool? "
                                "(a file without a header that starts with SMIV by chance: give --iv zero)",
                                in.name(), head[4]));
  }
  if (!magic) return choice.kind == IvChoice::Kind::kGiven ? choice.iv : Iv{};
  Iv iv{};
  std::copy(head.begin() + 8, head.end(), iv.begin());
  // The header does not silently override an IV that the user typed. Equal values pass, so giving
  // the right IV again does no harm.
  if (choice.kind == IvChoice::Kind::kGiven && iv != choice.iv) {
    throw ToolError(Exit::kFailure, fmt::format("{} was encrypted with the IV {} (its header), not the one given",
                                                in.name(), Hex(iv)));
  }
  // Peek left the header in the stream. It is dropped only now, so that the cipher's input begins
  // with the first ciphertext byte.
  in.Skip(kIvHeaderLength);
  return iv;
}

// Stops at the shorter of the two, so data under 16 bytes gets just the matching part of the IV.
// Cipher deals with the remaining bytes when it pads such a block itself. Applying the same IV
// twice restores the data.
void XorIv(std::span<std::uint8_t> data, const Iv& iv) {
  for (std::size_t i = 0; i < std::min(data.size(), iv.size()); ++i) data[i] ^= iv[i];
}

// Gives the library's padding failure and the check made in Cipher the same message and status, so
// the user cannot tell, and need not know, which of them found it. It returns the error; the
// caller throws it.
ToolError BadPadding(const std::string& what) {
  return ToolError(Exit::kFailure,
                   fmt::format("{}: the padding is wrong: wrong key, mode, IV or a damaged file (status 21, "
                               "SM_E_PADDING)",
                               what),
                   SM_E_PADDING);
}

// Streams the input through the token in pieces; the last piece goes to the
// final call, which pads (encrypt) or checks and strips the padding (decrypt).
Exit Cipher(Globals& g, Output& out, bool encrypt, const std::string& keyText, const std::string& mode, bool noPadding,
            const std::string& ivText, const std::string& inPath, const std::string& outPath) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const std::uint32_t option = CipherOption(mode);
  // All option text is parsed before the input and output objects are made and before the login.
  IvChoice choice = ParseIv(ivText, encrypt, option);
  // Encrypting in CBC draws a random IV unless told otherwise.
  if (encrypt && option == 1 && choice.kind == IvChoice::Kind::kDefault) choice.kind = IvChoice::Kind::kRandom;
  const char* verb = encrypt ? "encrypting" : "decrypting";
  InputStream in(inPath);
  OutputSink sink(outPath, out);
  ModuleSession s(g, out);
  s.Login();
  s.Check(encrypt ? SM_EncryptInit(s.handle(), key, option) : SM_DecryptInit(s.handle(), key, option),
          fmt::format("starting to {} with key {}", encrypt ? "encrypt" : "decrypt", HexWord(key)));
  // Stays zero in ECB and for --iv zero, which switches off all the IV steps below.
  Iv iv{};
  bool header = false;
  if (encrypt) {
    if (choice.kind == IvChoice::Kind::kRandom) {
      s.Check(SM_GenRandom(s.handle(), iv.data(), kIvLength), "drawing a random IV");
    } else {
      iv = choice.iv;
    }
    // In ECB the kind is still kDefault, so no header is written there, nor for an explicit zero
    // IV.
    header = choice.kind == IvChoice::Kind::kRandom || choice.kind == IvChoice::Kind::kGiven;
    if (header) {
      std::uint8_t head[kIvHeaderLength];
      std::copy(std::begin(kIvHeaderStart), std::end(kIvHeaderStart), head);
      std::copy(iv.begin(), iv.end(), head + 8);
      // Has to precede FeedStream, which sends ciphertext to the same sink.
      sink.Write(head);
    }
  } else if (option == 1) {
    // Must run before FeedStream, because it may remove the header from the input. In other modes
    // the input is not inspected.
    iv = IvOfInput(in, choice);
  }
  // XOR with a zero IV changes nothing, so that case takes the plain path without a copy.
  const bool withIv = iv != Iv{};
  // The extra 16 bytes make room for the padding block that the final encrypt call can add.
  std::vector<std::uint8_t> result(kPiece + 16);
  std::vector<std::uint8_t> first;  // the first piece with the IV applied
  // True until the first result has gone through output. input reads it but does not clear it, so
  // for each piece input must be called before output.
  bool atStart = true;
  // The piece to send: for encryption the first one carries the IV.
  auto input = [&](std::span<const std::uint8_t> piece) -> std::span<const std::uint8_t> {
    // Pieces that need no IV are passed through uncopied. The one that does is copied to first, as
    // the stream's bytes are read-only.
    if (!encrypt || !withIv || !atStart) return piece;
    first.assign(piece.begin(), piece.end());
    XorIv(first, iv);
    return first;
  };
  // What came back: for decryption the first 16 bytes carry the IV.
  auto output = [&](std::span<std::uint8_t> bytes) {
    // The XOR is done in place on the result buffer before it reaches the sink.
    if (!encrypt && withIv && atStart) XorIv(bytes, iv);
    atStart = false;
    sink.Write(bytes);
  };
  const std::string what = fmt::format("{} {}", verb, in.name());
  const std::uint64_t done = FeedStream(
      s, in, encrypt ? "encrypt" : "decrypt",
      [&](std::span<const std::uint8_t> piece) {
        const std::span<const std::uint8_t> data = input(piece);
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        s.Check(encrypt ? SM_EncryptUpdate(s.handle(), data.data(), n, result.data())
                        : SM_DecryptUpdate(s.handle(), data.data(), n, result.data()),
                what);
        // An update reports no length; as many bytes are taken from the result as went in.
        output({result.data(), data.size()});
      },
      [&](std::span<const std::uint8_t> last) {
        std::uint32_t length = 0;
        std::uint32_t padding = noPadding ? 0 : 1;
        // When the IV and the padding share the one block there is, the
        // padding is added (encrypt) or checked (decrypt) here, after the IV:
        // the library's would see the block without it.
        const bool padHere = withIv && atStart && padding != 0 && (encrypt ? last.size() < 16 : last.size() <= 16);
        std::span<const std::uint8_t> data = input(last);
        if (padHere && encrypt) {
          // For 10 bytes this appends six bytes of value 6, and the loop below applies IV bytes 10
          // to 15 to them. Empty input becomes a full block of 16s, all of it covered by the loop.
          first.resize(16, static_cast<std::uint8_t>(16 - last.size()));
          for (std::size_t i = last.size(); i < 16; ++i) first[i] ^= iv[i];
          data = first;
        }
        // Tells the library to leave the padding alone; otherwise it would pad the block again, or
        // test padding still hidden by the IV.
        if (padHere) padding = 0;
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        const std::uint16_t status =
            encrypt ? SM_EncryptFinal(s.handle(), data.data(), n, result.data(), padding, &length)
                    : SM_DecryptFinal(s.handle(), data.data(), n, result.data(), padding, &length);
        // Two statuses are picked out for messages that name the likely cause; the rest go to
        // Check.
        if (status == SM_E_LENGTH) {
          throw ToolError(Exit::kFailure,
                          fmt::format("{}: the data is empty or not whole 16-byte blocks (status 17, SM_E_LENGTH)",
                                      what),
                          status);
        }
        if (status == SM_E_PADDING) throw BadPadding(what);
        s.Check(status, what);
        if (padHere && !encrypt) {
          // The code below reads result[15] and strips from one full block, so any other length
          // has to stop here.
          if (length != 16) {
            throw ToolError(Exit::kFailure,
                            fmt::format("{}: the data is not whole 16-byte blocks (status 17, SM_E_LENGTH)", what),
                            SM_E_LENGTH);
          }
          // The padding bytes are readable only after this XOR. Clearing atStart then keeps output
          // from applying the IV a second time and undoing it.
          XorIv({result.data(), length}, iv);
          atStart = false;
          // PKCS#7 as the library checks it: a last byte of 0 removes nothing.
          const std::uint8_t count = result[15];
          // The size test comes first so that the range cannot start before the buffer. A last
          // byte of 06 needs six bytes of 06 at positions 10 to 15, and the length then drops from
          // 16 to 10. A count of 0 gives an empty range, which passes.
          if (count > 16 || !std::all_of(result.begin() + 16 - count, result.begin() + 16,
                                         [count](std::uint8_t b) { return b == count; })) {
            throw BadPadding(what);
          }
          length -= count;
        }
        output({result.data(), length});
      });
  // Either buffer may hold plaintext: result after decrypting, first before encrypting.
  Wipe(result.data(), result.size());
  Wipe(first.data(), first.size());
  out.Field("input_length", done, encrypt ? "plaintext" : "ciphertext", fmt::format("{} bytes", done));
  // Shown when the IV was written to the output, which covers random and given ones.
  if (header) out.Field("iv", Hex(iv), "IV");
  sink.Report(out, encrypt ? "ciphertext" : "plaintext", encrypt ? "ciphertext" : "plaintext");
  return Exit::kOk;
}

// Feeds the data piece by piece as Cipher does, but nothing comes back until the final call, which
// also takes the trailer word. Without --trailer that word is 0.
Exit Mac(Globals& g, Output& out, const std::string& keyText, const std::string& trailerText,
         const std::string& inPath) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const std::uint32_t trailer = trailerText.empty() ? 0 : ParseNumber(trailerText, "--trailer");
  InputStream in(inPath);
  ModuleSession s(g, out);
  s.Login();
  s.Check(SM_MacInit(s.handle(), key), fmt::format("starting a MAC with key {}", HexWord(key)));
  std::uint8_t mac[8] = {};
  const std::string what = fmt::format("computing the MAC of {}", in.name());
  const std::uint64_t done = FeedStream(
      s, in, "mac",
      [&](std::span<const std::uint8_t> piece) {
        s.Check(SM_MacUpdate(s.handle(), piece.data(), static_cast<std::uint32_t>(piece.size())), what);
      },
      [&](std::span<const std::uint8_t> last) {
        s.Check(SM_MacFinal(s.handle(), last.data(), static_cast<std::uint32_t>(last.size()), trailer, mac), what);
      });
  out.Field("length", done, "data", fmt::format("{} bytes", done));
  out.Primary("mac", Hex(mac), "MAC");
  return Exit::kOk;
}

// The form decides both how many bytes are read and how the library interprets them. A transfer
// key is not demanded here for the wrapped forms; 0 is passed when none is given.
Exit KekImport(Globals& g, Output& out, std::uint32_t form, const std::string& transfer, const std::string& path) {
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  std::vector<std::uint8_t> blob = ReadExactly(path, KekBlobLength(form), "the key-encryption key blob");
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t key = 0;
  const std::uint16_t status = SM_ImportKEK(s.handle(), blob.data(), transferKey, form, &key);
  // Form 0 is a clear key, so the bytes are wiped before Check can throw.
  Wipe(blob.data(), blob.size());
  s.Check(status, fmt::format("importing a key-encryption key (form {})", form));
  out.Primary("kek", key, "KEK handle", HexWord(key));
  return Exit::kOk;
}

// Key-encryption keys have their own library call, separate from the one KeyDestroy uses.
Exit KekDestroy(Globals& g, Output& out, const std::string& keyText) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  ModuleSession s(g, out);
  s.Login();
  s.Check(SM_DestroyKEK(s.handle(), key), fmt::format("destroying key-encryption key {}", HexWord(key)));
  out.Primary("destroyed", key, "destroyed", HexWord(key));
  return Exit::kOk;
}

// Stores into a numbered slot chosen by the caller, so no handle is returned and the report
// repeats the slot.
Exit KekWrite(Globals& g, Output& out, std::uint32_t slot, std::uint32_t form, const std::string& path) {
  std::vector<std::uint8_t> blob = ReadExactly(path, KekBlobLength(form), "the key-encryption key blob");
  ModuleSession s(g, out);
  s.Login();
  const std::uint16_t status = SM_WriteSpecKEK(s.handle(), blob.data(), form, slot);
  Wipe(blob.data(), blob.size());
  s.Check(status, fmt::format("writing special KEK slot {}", slot));
  // The wipe overwrote the bytes but did not shrink the vector, so its size is still the number of
  // bytes read.
  out.Primary("slot", slot, "written", fmt::format("slot {} ({} bytes)", slot, blob.size()));
  return Exit::kOk;
}

// The form must be given again when reading, as it sets the buffer size as well as the library's
// argument.
Exit KekRead(Globals& g, Output& out, std::uint32_t slot, std::uint32_t form, const std::string& path) {
  ModuleSession s(g, out);
  s.Login();
  std::vector<std::uint8_t> blob(KekBlobLength(form));
  s.Check(SM_ReadSpecKEK(s.handle(), blob.data(), form, slot), fmt::format("reading special KEK slot {}", slot));
  out.Data("blob", blob, "blob", path);
  Wipe(blob.data(), blob.size());
  return Exit::kOk;
}

}  // namespace

// Parsing fills a shared Opts and stores an action; nothing touches the token here. The closures
// own the Opts by shared pointer, while g and run are references that must stay valid until the
// action has run.
void AddSymmetricCommands(CLI::App& app, Globals& g, Action& run) {
  struct Opts {
    // The defaults for type and mode take effect when the option is absent, since the handlers
    // receive these strings unchanged.
    std::string type = "aes128", algorithm, transfer, key, in, out, mode = "cbc", trailer, iv;
    bool noPadding = false;
    std::uint32_t form = 0, slot = 0;
  };
  {
    CLI::App* key = app.add_subcommand("key", "working keys on the token (all log in first)");
    key->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    CLI::App* c = key->add_subcommand("generate", "make a working key; prints its handle");
    c->add_option("--type", o->type, "key family (default aes128), or the token's keySpec number")
        ->type_name(ValueSet(Families()) + "|NUMBER");
    c->callback([&, o] { run = [&g, o](Output& out) { return KeyGenerate(g, out, o->type); }; });

    c = key->add_subcommand("import", "import a key blob; prints the new handle");
    c->add_option("--algorithm", o->algorithm, kAlgorithmHelp)->required()->type_name(AlgorithmType());
    c->add_option("--transfer-key", o->transfer, "handle of the key that unwraps the blob (0: none)")
        ->type_name("HANDLE");
    c->add_option("-i,--in", o->in, "blob file (default: stdin)")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return KeyImport(g, out, o->algorithm, o->transfer, o->in); }; });

    c = key->add_subcommand("export", "export a key blob");
    c->add_option("--key", o->key, "key handle")->required()->type_name("HANDLE");
    c->add_option("--algorithm", o->algorithm, kAlgorithmHelp)->required()->type_name(AlgorithmType());
    c->add_option("--transfer-key", o->transfer, "handle of the key that wraps the blob (0: none)")
        ->type_name("HANDLE");
    c->add_option("-o,--out", o->out, "blob file")->type_name("FILE");
    c->callback([&, o] {
      run = [&g, o](Output& out) { return KeyExport(g, out, o->key, o->algorithm, o->transfer, o->out); };
    });

    c = key->add_subcommand("destroy", "destroy a working key");
    c->add_option("--key", o->key, "key handle")->required()->type_name("HANDLE");
    c->callback([&, o] { run = [&g, o](Output& out) { return KeyDestroy(g, out, o->key); }; });
  }
  // encrypt and decrypt get separate Opts, one per pass, and the callbacks copy the loop variable
  // because it does not outlive the pass.
  for (const bool encrypt : {true, false}) {
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand(encrypt ? "encrypt" : "decrypt",
                                     encrypt ? "encrypt a file or stdin with a working key (logs in first)"
                                             : "decrypt a file or stdin with a working key (logs in first)");
    c->add_option("--key", o->key, "working key handle")->required()->type_name("HANDLE");
    c->add_option("--mode", o->mode, "cipher mode (default cbc), or the token's mode number")
        ->type_name(ValueSet(Modes()) + "|NUMBER");
    // The option has the same name on both sides but a different meaning, so its help differs.
    // ParseIv enforces that random is refused for decrypt.
    if (encrypt) {
      c->add_option("--iv", o->iv,
                    "CBC's IV: random (the default), 16 bytes in hex, or zero; random and hex ones are written at the "
                    "head of the output, where decrypt finds them")
          ->type_name("{random,zero}|HEX");
    } else {
      c->add_option("--iv", o->iv,
                    "CBC's IV when the input has no IV header: 16 bytes in hex, or zero (the default: the header's "
                    "IV, else zero); zero also reads a header as data")
          ->type_name("{zero}|HEX");
    }
    c->add_flag("--no-padding", o->noPadding, "the data is whole blocks; add or strip no padding");
    c->add_option("-i,--in,FILE", o->in, "input file, also as the last argument (default or -: stdin)")
        ->type_name("FILE");
    c->add_option("-o,--out", o->out, "output file (default: stdout; hex on a terminal)")->type_name("FILE");
    c->callback([&, o, encrypt] {
      run = [&g, o, encrypt](Output& out) {
        return Cipher(g, out, encrypt, o->key, o->mode, o->noPadding, o->iv, o->in, o->out);
      };
    });
  }
  {
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("mac", "8-byte MAC of a file or stdin with a working key (logs in first)");
    c->add_option("--key", o->key, "working key handle")->required()->type_name("HANDLE");
    c->add_option("--trailer", o->trailer, "32-bit trailer word of the last block (default 0)")->type_name("NUMBER");
    c->add_option("-i,--in,FILE", o->in, "input file, also as the last argument (default or -: stdin)")
        ->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return Mac(g, out, o->key, o->trailer, o->in); }; });
  }
  {
    CLI::App* kek = app.add_subcommand("kek", "key-encryption keys and the special KEK slots (all log in first)");
    kek->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    // Forms 0-2 are the token's; others go to it too, which refuses them.
    const CLI::Validator formCheck = CLI::Range(0u, 0xFFFFu).description("");
    const std::string forms = "{0,1,2}", slots = "{0,1,2,3}";
    CLI::App* c = kek->add_subcommand("import", "import a key-encryption key blob; prints its handle");
    c->add_option("--form", o->form, "0 clear (32 bytes), 1 RSA-wrapped (128), 2 KEK-wrapped (32)")
        ->required()
        ->check(formCheck)
        ->type_name(forms);
    c->add_option("--transfer-key", o->transfer, "handle of the unwrapping key")->type_name("HANDLE");
    c->add_option("-i,--in", o->in, "blob file (default: stdin)")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return KekImport(g, out, o->form, o->transfer, o->in); }; });

    c = kek->add_subcommand("destroy", "destroy a key-encryption key");
    c->add_option("--key", o->key, "KEK handle")->required()->type_name("HANDLE");
    c->callback([&, o] { run = [&g, o](Output& out) { return KekDestroy(g, out, o->key); }; });

    c = kek->add_subcommand("write", "store a blob in a special KEK slot (0-3)");
    // The set of slots is shown in the help but not checked, so the library judges the number.
    c->add_option("--slot", o->slot, "special KEK slot")->required()->type_name(slots);
    c->add_option("--form", o->form, "blob form, as kek import --form")->required()->check(formCheck)->type_name(forms);
    c->add_option("-i,--in", o->in, "blob file (default: stdin)")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return KekWrite(g, out, o->slot, o->form, o->in); }; });

    c = kek->add_subcommand("read", "read a special KEK slot (0-3)");
    c->add_option("--slot", o->slot, "special KEK slot")->required()->type_name(slots);
    c->add_option("--form", o->form, "blob form, as kek import --form")->required()->check(formCheck)->type_name(forms);
    c->add_option("-o,--out", o->out, "blob file")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return KekRead(g, out, o->slot, o->form, o->out); }; });
  }
}

}  // namespace smtool
