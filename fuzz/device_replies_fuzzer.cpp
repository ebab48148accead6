// The library against a hostile device: the front of the input is a
// sequence of exports (open, import, close and every command), the back is
// every answer of the device (see hostile_device.h).
//
// Besides the sanitizers, each call is checked for:
//   * its result: a library code, or a status word the device sent (mapped
//     by the 0xC063 rule where a command applies it);
//   * its outputs: caller buffers are heap blocks of exactly their size, so
//     a byte written outside is caught; a failed single-exchange call leaves
//     its outputs untouched;
//   * the remove event: signalled at most once per module.
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chunk_size.h"
#include "fuzz_input.h"
#include "hostile_device.h"
#include "secmodule/secmodule.h"
#include "support/temp_device_dir.h"

namespace {

using sm::fuzz::FuzzInput;
using sm::fuzz::HostileDevice;

using sm::kChunkSize;
// Three slots let one input hold several modules open at once, which the import action needs in
// order to borrow the channel of another slot.
constexpr std::size_t kMaxModules = 3;
// Upper bound on actions per input. The loop also ends when the input runs dry, so a short input
// performs fewer.
constexpr int kMaxActions = 48;
// Fill byte for every Buffer; Untouched compares against it, so fill and check must use the same
// value.
constexpr std::uint8_t kPattern = 0xA5;

// Ends the process with abort(), so the fuzzing engine keeps the input that led here as a crash.
[[noreturn]] void Fault(const char* what, const char* call, unsigned value) {
  std::fprintf(stderr, "device_replies: %s in %s (%u)\n", what, call, value);
  std::abort();
}

// Codes a call may return without the device having sent them. Check aborts on a status that is
// neither listed here nor sent by the device, so a new library code has to be added to this list.
bool LibraryCode(std::uint16_t s) {
  switch (s) {
    case 0: case 1: case 5: case 9: case 10: case 17: case 19: case 21: case 22: case 23: case 24: case 25:
    case 26: case 27: case 28: case 29: case 30: case 31: case 34:
      return true;
    default:
      return false;
  }
}

// A caller buffer of exactly `size` bytes, filled with a pattern.
struct Buffer {
  // A size of 0 still allocates one patterned byte, while `size` stays 0, so Untouched then has
  // nothing to compare and returns true.
  explicit Buffer(std::size_t n) : bytes(new std::uint8_t[n == 0 ? 1 : n]), size(n) {
    std::memset(bytes.get(), kPattern, n == 0 ? 1 : n);
  }
  std::uint8_t* data() { return bytes.get(); }
  // One changed byte is enough to return false, so a partly written output counts as written.
  bool Untouched() const {
    for (std::size_t i = 0; i < size; ++i) {
      if (bytes[i] != kPattern) return false;
    }
    return true;
  }
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

// One slot. A handle of 0 marks it as closed. Open and import fill both fields together, and the
// close action resets both, so an open slot has its own event descriptor.
struct Module {
  std::uint32_t handle = 0;
  int removeEvent = -1;
};

struct Session;
// The progress callback is handed no Session, so it finds the running one here. The pointer is set
// before the first action of an input and cleared once its modules are closed.
Session* current = nullptr;

// State of one input. Both references point to locals of LLVMFuzzerTestOneInput that are declared
// before the Session and so outlive it. Actions draw their choices from the same FuzzInput that
// the device was built on.
struct Session {
  FuzzInput& in;
  HostileDevice& device;
  std::array<Module, kMaxModules> modules{};
  // Progress callback state: stop the module's transfer before chunk
  // `stopAt` (-1: never).
  std::uint32_t running = 0;
  // Counted from 0: with stopAt 2, the third progress callback of the call asks for the stop.
  int stopAt = -1;
  // Callbacks seen during the current call; it advances only while a stop is planned.
  int chunksSeen = 0;

  // May return a closed slot. Apart from open, import and close, the actions do not look at the
  // handle first, so calls with handle 0 are exercised as well.
  Module& Pick() { return modules[in.Front() % kMaxModules]; }

  // Favours lengths around chunk borders over evenly spread ones: zero, below 64, multiples of 16
  // up to 112, exactly one chunk, a little over one or two chunks, up to 16 bytes short of one to
  // three chunks, and one broad range reaching four chunks plus 99 bytes.
  std::uint32_t Length() {
    switch (in.Front() % 8) {
      case 0: return 0;
      case 1: return in.Front() % 64;
      case 2: return 16u * (in.Front() % 8);
      case 3: return kChunkSize;
      case 4: return kChunkSize + in.Front() % 64;
      case 5: return 2 * kChunkSize + in.Front() % 33;
      case 6: return in.FrontU16() % (4 * kChunkSize + 100);
      default: return kChunkSize * (1u + in.Front() % 3) - in.Front() % 17;
    }
  }

  // Gives 0 to 39 characters, none of them NUL, so c_str() carries the full length to the library.
  // For example, a first byte of 45 yields 5 characters (45 % 40), and a character byte of 255
  // becomes 1 (1 + 255 % 255).
  std::string Text() {
    std::string s(in.Front() % 40, 'x');
    for (char& c : s) c = static_cast<char>(1 + in.Front() % 255);
    return s;
  }

  // Arms the device for one call that sends `chunks` whole chunks, and the
  // callback for a stop.
  void Begin(std::uint32_t chunks) {
    // The count restarts for each call; left over from the previous one, it could already be past
    // stopAt and the planned stop would not fire.
    chunksSeen = 0;
    // One value in eight plans a stop. Bytes 8 and 6 give stopAt 2 (8 % 8 is 0, 6 % 4 is 2); a
    // first byte of 9 gives -1 and takes no second byte.
    stopAt = (in.Front() % 8 == 0) ? static_cast<int>(in.Front() % 4) : -1;
    // The second argument is true when no stop is planned for this call.
    device.BeginCall(chunks, stopAt < 0);
  }

  // The result of a call must be a library code or a status word that the
  // device sent (9 stands for the ones the 0xC063 rule maps).
  void Check(const char* call, std::uint16_t status) {
    // Success passes as well: this accepts any explainable result and does not judge whether the
    // call ought to have succeeded.
    if (LibraryCode(status) || device.Sent(status)) return;
    Fault("unexplained status", call, status);
  }
  // Looks at the buffer only when the call failed; after a success its contents are not examined.
  void Unchanged(const char* call, std::uint16_t status, const Buffer& out) {
    if (status != 0 && !out.Untouched()) Fault("output written on failure", call, status);
  }
};

// Installed by the SM_SetProcessMsg action. A planned stop takes effect only through this
// callback, so with the default or a null callback stopAt has no effect.
void SM_CALL Progress(std::uint32_t) {
  Session& s = *current;
  // The post-increment compares the old count, so a stop is asked for once per call: with stopAt 0
  // at the first callback, and not again as the count moves on. The handle comes from `running`,
  // which the main loop sets before each action.
  if (s.stopAt >= 0 && s.chunksSeen++ == s.stopAt) SM_StopCurrentTask(s.running);
}

using Action = std::function<void(Session&, Module&)>;

// One single-exchange call with one fixed-size output that the call writes
// only on success.
template <typename Call>
Action Fixed(const char* name, std::size_t size, Call call) {
  // Captures by copy, because the returned action stays in the static table long after this
  // function's parameters are gone. Each run gets a fresh patterned buffer. Begin draws its input
  // bytes before `call` draws its own arguments, so swapping the two would change how stored
  // inputs are decoded.
  return [=](Session& s, Module& m) {
    Buffer out(size);
    s.Begin(0);
    const std::uint16_t status = call(s, m.handle, out.data());
    s.Check(name, status);
    s.Unchanged(name, status, out);
  };
}

// Counts whole chunks only: a length of kChunkSize + 5 gives 1, and anything shorter than a chunk
// gives 0.
std::uint32_t Chunks(std::uint32_t length) { return length / kChunkSize; }

// Working-key algorithms: mostly known identifiers, sometimes anything.
constexpr std::array<std::uint32_t, 12> kAlgorithms = {0x11, 0x41, 0x21, 0x81, 0x12, 0x42,
                                                       0x22, 0x82, 0x110, 0x140, 0x120, 0x180};
std::uint32_t Algorithm(Session& s) {
  // Three values in four choose from the table: bytes 1 and 14 give index 2 (14 % 12), which is
  // 0x21. A first byte whose low two bits are clear, such as 4, takes any 16-bit number instead.
  return (s.in.Front() & 3) ? kAlgorithms[s.in.Front() % kAlgorithms.size()] : s.in.FrontU16();
}
// Blob bytes of an algorithm (the largest form for unknown ones).
std::size_t BlobLength(std::uint32_t algorithm) {
  // Has to come before the next test: 0x42 matches both masks and needs 128 bytes, not 48. It also
  // covers 0x41 and 0x140.
  if ((algorithm & 0xF0) == 0x40) return 128;
  // Ignores bits 4 to 7, so 0x12, 0x22 and 0x82 all give 48 bytes.
  if ((algorithm & 0x10F) == 0x02) return 48;
  return algorithm == 0x11 || algorithm == 0x21 || algorithm == 0x81 || algorithm == 0x110 || algorithm == 0x120 ||
                 algorithm == 0x180
             ? 32
             : 128;
}
// Forms are drawn as 0 to 3, so forms 0 and 3 get the 720-byte size along with form 1. The buffers
// have exactly this size, so a size that is too small here would show up as an overrun in the
// library.
std::size_t PrivateKeySize(std::uint32_t form) { return form == 2 ? 708 : 720; }
// With forms drawn as 0 to 3, forms 1 and 3 give 128 bytes, forms 0 and 2 give 32.
std::size_t KekBlobSize(std::uint32_t form) { return form == 1 || form > 2 ? 128 : 32; }

// The table is built on the first call and reused for every input; its entries keep no state of
// their own and receive the Session and the slot as arguments. An input byte selects an entry by
// position, so inserting, removing or reordering entries changes what stored inputs do.
const std::vector<Action>& Actions() {
  static const std::vector<Action> actions = {
      // --- Lifecycle ---------------------------------------------------------
      [](Session& s, Module& m) {
        // An open slot is left alone; opening over it would lose the old handle and its event
        // descriptor, and neither would be closed.
        if (m.handle != 0) return;
        s.Begin(0);
        const std::uint16_t status = SM_OpenSecModule(&m.handle, s.in.FrontU16(), s.in.FrontU16());
        s.Check("SM_OpenSecModule", status);
        // Success and a non-zero handle must go together. The slot's handle is 0 before the call,
        // so a failed open has to leave it at 0.
        if ((status == 0) != (m.handle != 0)) Fault("handle and status disagree", "SM_OpenSecModule", status);
        if (m.handle != 0) {
          // Non-blocking, because the event is read after the module is closed whether or not it
          // was signalled; a blocking read would hang on a module whose device was never removed.
          m.removeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
          SM_SetRemoveEvent(m.handle, static_cast<std::uint32_t>(m.removeEvent));
        }
      },
      [](Session& s, Module& m) {
        if (m.handle == 0) return;
        s.Begin(0);
        // Closing has to succeed even when the device has failed or gone, so unlike other calls it
        // is held to status 0 and not passed to Check.
        if (SM_CloseSecModule(m.handle) != 0) Fault("close failed", "SM_CloseSecModule", 0);
        m.handle = 0;
        std::uint64_t count = 0;
        // Reading an eventfd returns the sum of the writes since the last read: one signal reads
        // as 1, two as 2. With no signal the read fails and there is nothing to check. Reading
        // after the close also catches a signal sent during it.
        if (read(m.removeEvent, &count, sizeof count) == sizeof count && count > 1) {
          Fault("remove event signalled more than once", "SM_CloseSecModule", static_cast<unsigned>(count));
        }
        // Closed only after the module is, so that the library does not hold a descriptor number
        // that has been released and might be reused.
        close(m.removeEvent);
        m.removeEvent = -1;
      },
      [](Session& s, Module& m) {  // import the channel of another module, or any number
        if (m.handle != 0) return;
        std::uint32_t channel = s.in.FrontU16();
        const Module& other = s.Pick();
        // An odd number is replaced by the channel of an open slot, so two modules can share one
        // channel; an even one is passed on as drawn. Pick may return the slot being filled, but
        // its handle is 0 here and the drawn number stands.
        if (other.handle != 0 && (channel & 1)) SM_GetDeviceHandle(other.handle, &channel);
        s.Begin(0);
        const std::uint16_t status = SM_ImportDeviceHandle(channel, &m.handle);
        s.Check("SM_ImportDeviceHandle", status);
        if (m.handle != 0) {
          m.removeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
          SM_SetRemoveEvent(m.handle, static_cast<std::uint32_t>(m.removeEvent));
        }
      },
      [](Session& s, Module&) {
        // Does nothing while the device is still present, so an insertion only ever follows a
        // removal.
        if (s.device.removed()) s.device.Insert();
      },
      [](Session& s, Module& m) {
        // 0 leaves the default callback; 1 a null one; else the stopping one.
        switch (s.in.Front() % 3) {
          case 0: break;
          case 1: SM_SetProcessMsg(m.handle, nullptr, 0); break;
          // Progress reads the stop plan from the current Session, so one callback serves all
          // slots.
          default: SM_SetProcessMsg(m.handle, &Progress, 0); break;
        }
      },
      Fixed("SM_GetDeviceHandle", 4, [](Session&, std::uint32_t h, std::uint8_t* out) {
        std::uint32_t v;
        const std::uint16_t st = SM_GetDeviceHandle(h, &v);
        if (st == 0) std::memcpy(out, &v, 4);
        return st;
      }),
      // --- Information -------------------------------------------------------
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        Buffer in(length), out(length);
        s.Begin(Chunks(length));
        const std::uint16_t st = SM_COMMTEST(m.handle, in.data(), length, out.data());
        s.Check("SM_COMMTEST", st);
        // Only a transfer shorter than one chunk is held to the untouched rule. A longer one may
        // have stored earlier data by the time a later step fails, so bytes in `out` prove nothing
        // there.
        if (length < kChunkSize) s.Unchanged("SM_COMMTEST", st, out);
      },
      Fixed("SM_TestSecModule", 4, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        const std::string text = s.Text();
        // The low bit decides between the text and a null pointer. The text is drawn either way,
        // and it lives until the call has returned.
        return SM_TestSecModule(h, (s.in.Front() & 1) ? text.c_str() : nullptr, reinterpret_cast<std::uint32_t*>(out));
      }),
      Fixed("SM_GetSecModuleVer", sizeof(SecModuleVersion), [](Session&, std::uint32_t h, std::uint8_t* out) {
        return SM_GetSecModuleVer(h, reinterpret_cast<SecModuleVersion*>(out));
      }),
      Fixed("SM_GetSecModuleStatus", 4, [](Session&, std::uint32_t h, std::uint8_t* out) {
        return SM_GetSecModuleStatus(h, reinterpret_cast<std::uint32_t*>(out));
      }),
      Fixed("SM_GetResourceStatus", 8, [](Session&, std::uint32_t h, std::uint8_t* out) {
        // Both results share one 8-byte buffer, at offsets 0 and 4, so a failure that writes just
        // one of them is noticed too.
        return SM_GetResourceStatus(h, reinterpret_cast<std::uint32_t*>(out), reinterpret_cast<std::uint32_t*>(out + 4));
      }),
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        Buffer out(length);
        s.Begin(Chunks(length));
        const std::uint16_t st = SM_GenRandom(m.handle, out.data(), length);
        s.Check("SM_GenRandom", st);
        if (length < kChunkSize) s.Unchanged("SM_GenRandom", st, out);
      },
      // --- Hashing -------------------------------------------------------------
      [](Session& s, Module& m) {
        Buffer value(32);
        s.Begin(0);
        const std::uint32_t mode = s.in.Front() % 4;
        const std::uint16_t st = SM_HashInit(m.handle, value.data(), mode);
        s.Check("SM_HashInit", st);
        s.Unchanged("SM_HashInit", st, value);
      },
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        Buffer data(length);
        s.Begin(Chunks(length));
        s.Check("SM_HashUpdate", SM_HashUpdate(m.handle, data.data(), length));
      },
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        Buffer data(length), digest(32);
        s.Begin(0);  // how the final splits its data is its own business
        const std::uint16_t st = SM_HashFinal(m.handle, data.data(), length, digest.data());
        s.Check("SM_HashFinal", st);
        // The digest is checked whatever the length of the data, since it is expected only when
        // the whole operation succeeds.
        s.Unchanged("SM_HashFinal", st, digest);
      },
      // --- Authentication ---------------------------------------------------------
      [](Session& s, Module& m) {
        const std::string pw = s.Text();
        s.Begin(0);
        // One draw in eight passes a null password in place of the text.
        s.Check("SM_Login", SM_Login(m.handle, (s.in.Front() % 8) ? pw.c_str() : nullptr));
      },
      [](Session& s, Module& m) {
        s.Begin(0);
        s.Check("SM_Logout", SM_Logout(m.handle));
      },
      [](Session& s, Module& m) {
        const std::string a = s.Text(), b = s.Text();
        s.Begin(0);
        s.Check("SM_ChangeUserPassword", SM_ChangeUserPassword(m.handle, a.c_str(), b.c_str()));
      },
      [](Session& s, Module& m) {
        std::string text = s.Text();
        // One draw in four stretches the text to 2200 characters, far beyond the 39 that Text can
        // produce.
        if (s.in.Front() % 4 == 0) text.resize(2200, 'y');
        s.Begin(0);
        s.Check("SM_LoadSysCard", SM_LoadSysCard(m.handle, text.c_str()));
      },
      // --- Memories ------------------------------------------------------------------
      [](Session& s, Module& m) {
        // Offset and length are drawn independently, so the range may start near 19999 and still
        // span several chunks.
        const std::uint32_t offset = s.in.FrontU16() % 20000, length = s.Length();
        Buffer data(length);
        s.Begin(Chunks(length));
        s.Check("SM_WriteNonVolatile", SM_WriteNonVolatile(m.handle, offset, data.data(), length));
      },
      [](Session& s, Module& m) {
        const std::uint32_t offset = s.in.FrontU16() % 20000, length = s.Length();
        Buffer out(length);
        s.Begin(Chunks(length));
        const std::uint16_t st = SM_ReadNonVolatile(m.handle, offset, out.data(), length);
        s.Check("SM_ReadNonVolatile", st);
        if (length < kChunkSize) s.Unchanged("SM_ReadNonVolatile", st, out);
      },
      [](Session& s, Module& m) {
        Buffer key(sizeof(RsaPublicKeyBlob));
        s.Begin(0);
        s.Check("SM_WritePublicKey",
                SM_WritePublicKey(m.handle, reinterpret_cast<RsaPublicKeyBlob*>(key.data()), s.in.Front() % 6));
      },
      Fixed("SM_ReadPublicKey", sizeof(RsaPublicKeyBlob), [](Session& s, std::uint32_t h, std::uint8_t* out) {
        return SM_ReadPublicKey(h, reinterpret_cast<RsaPublicKeyBlob*>(out), s.in.Front() % 6);
      }),
      [](Session& s, Module& m) {
        const std::uint32_t form = s.in.Front() % 4;
        // The buffer size follows the form passed to the call; the two must stay in step, or an
        // overrun would come from this harness and not from the library.
        Buffer key(PrivateKeySize(form));
        s.Begin(0);
        s.Check("SM_WritePrivateKey", SM_WritePrivateKey(m.handle, key.data(), form, s.in.Front() % 6));
      },
      [](Session& s, Module& m) {
        const std::uint32_t form = s.in.Front() % 4;
        Buffer out(PrivateKeySize(form));
        s.Begin(0);
        const std::uint16_t st = SM_ReadPrivateKey(m.handle, out.data(), form, s.in.Front() % 6);
        s.Check("SM_ReadPrivateKey", st);
        s.Unchanged("SM_ReadPrivateKey", st, out);
      },
      [](Session& s, Module& m) {
        // Each is 0 to 1099, so empty ranges occur and the end of a range can reach 2198.
        const std::uint32_t offset = s.in.FrontU16() % 1100, length = s.in.FrontU16() % 1100;
        const std::string pw = s.Text();
        Buffer data(length);
        s.Begin(0);
        s.Check("SM_WriteSecureMem", SM_WriteSecureMem(m.handle, offset, data.data(), length, pw.c_str()));
      },
      [](Session& s, Module& m) {
        const std::uint32_t offset = s.in.FrontU16() % 1100, length = s.in.FrontU16() % 1100;
        const std::string pw = s.Text();
        Buffer out(length);
        s.Begin(0);
        const std::uint16_t st = SM_ReadSecureMem(m.handle, offset, out.data(), length, pw.c_str());
        s.Check("SM_ReadSecureMem", st);
        // Unlike the non-volatile read, this one is checked at every length: a failed read may not
        // leave part of the data behind.
        s.Unchanged("SM_ReadSecureMem", st, out);
      },
      // --- RSA keys ------------------------------------------------------------------------
      Fixed("SM_GetBasicKeyHandle", 4, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        return SM_GetBasicKeyHandle(h, s.in.Front() % 4, reinterpret_cast<std::uint32_t*>(out));
      }),
      Fixed("SM_GenerateKeyPair", 8, [](Session&, std::uint32_t h, std::uint8_t* out) {
        return SM_GenerateKeyPair(h, reinterpret_cast<std::uint32_t*>(out), reinterpret_cast<std::uint32_t*>(out + 4));
      }),
      Fixed("SM_ImportPublicKey", 4, [](Session&, std::uint32_t h, std::uint8_t* out) {
        // The braces zero the whole blob, so the key handed over has a bit length of 0.
        RsaPublicKeyBlob key{};
        return SM_ImportPublicKey(h, &key, reinterpret_cast<std::uint32_t*>(out));
      }),
      Fixed("SM_ImportPrivateKey", 4, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        const std::uint32_t form = s.in.Front() % 4;
        Buffer key(PrivateKeySize(form));
        return SM_ImportPrivateKey(h, key.data(), s.in.FrontU16(), form, reinterpret_cast<std::uint32_t*>(out));
      }),
      Fixed("SM_ExportPublicKey", sizeof(RsaPublicKeyBlob), [](Session& s, std::uint32_t h, std::uint8_t* out) {
        return SM_ExportPublicKey(h, s.in.FrontU16(), reinterpret_cast<RsaPublicKeyBlob*>(out));
      }),
      [](Session& s, Module& m) {
        const std::uint32_t form = s.in.Front() % 4;
        Buffer out(PrivateKeySize(form));
        s.Begin(0);
        const std::uint16_t st = SM_ExportPrivateKey(m.handle, s.in.FrontU16(), out.data(), s.in.FrontU16(), form);
        s.Check("SM_ExportPrivateKey", st);
        s.Unchanged("SM_ExportPrivateKey", st, out);
      },
      [](Session& s, Module& m) {
        s.Begin(0);
        // Key handles come from the input and not from earlier generate or import results, so the
        // calls mostly see numbers they did not hand out.
        const std::uint32_t key = s.in.FrontU16();
        switch (s.in.Front() % 4) {
          case 0: s.Check("SM_DestroyPublicKey", SM_DestroyPublicKey(m.handle, key)); break;
          case 1: s.Check("SM_DestroyPrivateKey", SM_DestroyPrivateKey(m.handle, key)); break;
          case 2: s.Check("SM_DestroyKey", SM_DestroyKey(m.handle, key)); break;
          default: s.Check("SM_DestroyKEK", SM_DestroyKEK(m.handle, key)); break;
        }
      },
      // --- Working keys and streams -------------------------------------------------------------
      Fixed("SM_GenerateKey", 4, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        return SM_GenerateKey(h, s.in.FrontU16(), reinterpret_cast<std::uint32_t*>(out));
      }),
      Fixed("SM_ImportKey", 4, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        const std::uint32_t algorithm = Algorithm(s);
        // Sized for the algorithm just drawn, so a read beyond the blob's length for that
        // algorithm leaves the heap block.
        Buffer blob(BlobLength(algorithm));
        return SM_ImportKey(h, blob.data(), s.in.FrontU16(), algorithm, reinterpret_cast<std::uint32_t*>(out));
      }),
      [](Session& s, Module& m) {
        const std::uint32_t algorithm = Algorithm(s);
        Buffer out(BlobLength(algorithm));
        s.Begin(0);
        const std::uint16_t st = SM_ExportKey(m.handle, s.in.FrontU16(), out.data(), s.in.FrontU16(), algorithm);
        s.Check("SM_ExportKey", st);
        s.Unchanged("SM_ExportKey", st, out);
      },
      [](Session& s, Module& m) {
        s.Begin(0);
        // The option is 0, 1 or 2, and the same key and option are used for whichever direction
        // the next byte selects.
        const std::uint32_t key = s.in.FrontU16(), option = s.in.Front() % 3;
        if (s.in.Front() & 1) {
          s.Check("SM_EncryptInit", SM_EncryptInit(m.handle, key, option));
        } else {
          s.Check("SM_DecryptInit", SM_DecryptInit(m.handle, key, option));
        }
      },
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        // Input and output are separate blocks of equal size: an update may not write more bytes
        // than it was given.
        Buffer in(length), out(length);
        s.Begin(Chunks(length));
        const bool encrypt = s.in.Front() & 1;
        const std::uint16_t st = encrypt ? SM_EncryptUpdate(m.handle, in.data(), length, out.data())
                                         : SM_DecryptUpdate(m.handle, in.data(), length, out.data());
        s.Check(encrypt ? "SM_EncryptUpdate" : "SM_DecryptUpdate", st);
        if (length < kChunkSize) s.Unchanged("SM_EncryptUpdate/SM_DecryptUpdate", st, out);
      },
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        // The output has 16 bytes more than the input, as padding can make the result longer: 32
        // bytes in leaves room for 48 out. The reported length has its own 4-byte block, so
        // writing past it is caught separately.
        Buffer in(length), out(length + 16), outLength(4);
        const std::uint32_t padding = s.in.Front() % 2;
        const bool encrypt = s.in.Front() & 1;
        s.Begin(Chunks(length));
        const std::uint16_t st =
            encrypt ? SM_EncryptFinal(m.handle, in.data(), length, out.data(), padding,
                                      reinterpret_cast<std::uint32_t*>(outLength.data()))
                    : SM_DecryptFinal(m.handle, in.data(), length, out.data(), padding,
                                      reinterpret_cast<std::uint32_t*>(outLength.data()));
        // *outLength reports what was written before a failure too.
        s.Check(encrypt ? "SM_EncryptFinal" : "SM_DecryptFinal", st);
      },
      [](Session& s, Module& m) {
        s.Begin(0);
        s.Check("SM_MacInit", SM_MacInit(m.handle, s.in.FrontU16()));
      },
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        Buffer in(length);
        s.Begin(Chunks(length));
        s.Check("SM_MacUpdate", SM_MacUpdate(m.handle, in.data(), length));
      },
      [](Session& s, Module& m) {
        const std::uint32_t length = s.Length();
        Buffer in(length), mac(8);
        // Announces no whole chunks even when `length` spans several, as the hash final does.
        s.Begin(0);
        const std::uint16_t st = SM_MacFinal(m.handle, in.data(), length, s.in.FrontU16(), mac.data());
        s.Check("SM_MacFinal", st);
        s.Unchanged("SM_MacFinal", st, mac);
      },
      // --- Key-encryption keys ---------------------------------------------------------------------
      Fixed("SM_ImportKEK", 4, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        const std::uint32_t form = s.in.Front() % 4;
        // The blob holds only the fill pattern; what matters is that its size fits the form.
        Buffer blob(KekBlobSize(form));
        return SM_ImportKEK(h, blob.data(), s.in.FrontU16(), form, reinterpret_cast<std::uint32_t*>(out));
      }),
      [](Session& s, Module& m) {
        const std::uint32_t form = s.in.Front() % 4;
        Buffer blob(KekBlobSize(form));
        s.Begin(0);
        s.Check("SM_WriteSpecKEK", SM_WriteSpecKEK(m.handle, blob.data(), form, s.in.Front() % 6));
      },
      [](Session& s, Module& m) {
        const std::uint32_t form = s.in.Front() % 4;
        Buffer out(KekBlobSize(form));
        s.Begin(0);
        const std::uint16_t st = SM_ReadSpecKEK(m.handle, out.data(), form, s.in.Front() % 6);
        s.Check("SM_ReadSpecKEK", st);
        s.Unchanged("SM_ReadSpecKEK", st, out);
      },
      // --- Raw RSA and signatures -------------------------------------------------------------------------
      Fixed("SM_PublicKeyCalc", 128, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        // A heap block of exactly 128 bytes, so reading past the input is caught just like writing
        // past the output.
        std::vector<std::uint8_t> in(128, 1);
        return SM_PublicKeyCalc(h, s.in.FrontU16(), in.data(), out);
      }),
      Fixed("SM_PrivateKeyCalc", 128, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        std::vector<std::uint8_t> in(128, 1);
        return SM_PrivateKeyCalc(h, s.in.FrontU16(), in.data(), out);
      }),
      Fixed("SM_Signature", 128, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        // 0 to 255 zero bytes. With 0 the vector is empty and data() may be null, which tests
        // signing an empty message.
        std::vector<std::uint8_t> data(s.in.Front());
        return SM_Signature(h, s.in.FrontU16(), data.data(), static_cast<std::uint32_t>(data.size()), out);
      }),
      [](Session& s, Module& m) {
        // The signature is a fixed filler of 128 bytes, so the result depends on the key number,
        // the data length and the device's answers.
        std::vector<std::uint8_t> data(s.in.Front()), signature(128, 7);
        s.Begin(0);
        s.Check("SM_Verify", SM_Verify(m.handle, s.in.FrontU16(), data.data(), static_cast<std::uint32_t>(data.size()),
                                       signature.data()));
      },
      // --- Certificates ------------------------------------------------------------------------------------------
      Fixed("SM_GetCert", 2048, [](Session& s, std::uint32_t h, std::uint8_t* out) {
        // The full 2048 bytes are compared after a failure, so a partial certificate text left
        // behind is reported.
        return SM_GetCert(h, s.in.Front() % 4, reinterpret_cast<char*>(out));
      }),
      [](Session& s, Module& m) {  // a stop between operations must not leak into the next one
        s.Begin(0);
        s.Check("SM_StopCurrentTask", SM_StopCurrentTask(m.handle));
      },
  };
  return actions;
}

sm::test::TempDeviceDir* deviceDir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  deviceDir = new sm::test::TempDeviceDir;  // lives for the whole process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  HostileDevice device(deviceDir->path(), in);
  // Declared after the input and the device it refers to, and therefore destroyed before them.
  Session session{in, device};
  current = &session;
  const std::vector<Action>& actions = Actions();

  for (int n = 0; n < kMaxActions && !in.empty(); ++n) {
    // The action byte is drawn before the slot byte; this order is part of how stored inputs are
    // decoded.
    const std::uint8_t pick = in.Front();
    Module& module = session.Pick();
    // Set before the action, so that Progress stops the module whose transfer is running. For an
    // open or import it is 0, as the handle does not exist yet.
    session.running = module.handle;
    actions[pick % actions.size()](session, module);
  }

  // Every module is closed, whatever state the device left it in.
  for (Module& m : session.modules) {
    if (m.handle == 0) continue;
    // Calls the device directly and not through Begin, because the input may be used up and no
    // stop is to be drawn. The false is what Begin passes when a stop is planned.
    device.BeginCall(0, false);
    if (SM_CloseSecModule(m.handle) != 0) Fault("close failed", "SM_CloseSecModule", 0);
    std::uint64_t count = 0;
    // The same check as in the close action, for modules the input left open; each module has its
    // own event, so the count belongs to it alone.
    if (read(m.removeEvent, &count, sizeof count) == sizeof count && count > 1) {
      Fault("remove event signalled more than once", "SM_CloseSecModule", static_cast<unsigned>(count));
    }
    close(m.removeEvent);
  }
  // Cleared before the Session goes out of scope, so the pointer does not outlive the object it
  // refers to.
  current = nullptr;
  return 0;
}
