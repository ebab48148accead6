// End to end against the soft token (smtokend): the certificates of its
// three slots read, their keys extracted and their signatures checked, and
// signatures of a basic key opened by OpenSSL's own RSA public operation.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/temp_device_dir.h"

extern char** environ;

namespace {

constexpr const char* kPin = "pki-test-pin";
constexpr std::uint32_t kBasicKey0 = 0x0100;  // the soft token's first basic key; slot 0 certifies it

using Block = std::array<std::uint8_t, 128>;
using CertificateBuffer = std::array<char, 2048>;

int Spawn(const std::vector<std::string>& args, int stderrFd, pid_t& pid) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// A provisioned soft token served in the test's own device directory.
class SoftToken {
 public:
  explicit SoftToken(const std::filesystem::path& deviceDir) : state_(deviceDir / "state") {
    std::filesystem::create_directory(state_);
    std::filesystem::permissions(state_, std::filesystem::perms::owner_all);
    const std::filesystem::path pinFile = deviceDir / "pin.txt";
    std::ofstream(pinFile) << kPin << "\n";
    std::ofstream(deviceDir / "secure.txt") << "pki-secure-password\n";
    pid_t init = 0;
    if (Spawn({SMTOKEND_PATH, "init", "--state-dir", state_.string(), "--pin-file", pinFile.string(),
               "--secure-password-file", (deviceDir / "secure.txt").string(), "--kdf-iterations", "1000"},
              -1, init) != 0) {
      ADD_FAILURE() << "cannot start " << SMTOKEND_PATH;
      return;
    }
    int status = 0;
    waitpid(init, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "provisioning failed";
      return;
    }

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    if (Spawn({SMTOKEND_PATH, "--state-dir", state_.string(), "--device-dir", deviceDir.string()}, err[1], pid_) != 0) {
      ADD_FAILURE() << "cannot start " << SMTOKEND_PATH;
      pid_ = 0;
    }
    ::close(err[1]);
    // Ready once it says it is serving; the rest of its log is drained so
    // that it never blocks on a full pipe.
    std::string log;
    char c;
    while (log.find("serving") == std::string::npos && ::read(err[0], &c, 1) == 1) log.push_back(c);
    serving_ = log.find("serving") != std::string::npos;
    if (!serving_) ADD_FAILURE() << "smtokend did not start: " << log;
    drain_ = std::thread([fd = err[0]] {
      char buffer[512];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    });
  }
  ~SoftToken() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }
  bool serving() const { return serving_; }

 private:
  std::filesystem::path state_;
  pid_t pid_ = 0;
  bool serving_ = false;
  std::thread drain_;
};

// A connection of its own to the device service, speaking the wire format
// directly: used to open and log in a channel that a module then adopts.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to " << socketPath;
    }
  }
  ~RawClient() { ::close(fd_); }

  // One exchange frame; the response frame, or nothing on any failure.
  std::optional<std::vector<std::uint8_t>> Exchange(const std::vector<std::uint8_t>& frame, std::uint32_t outLength) {
    std::vector<std::uint8_t> message;
    for (const std::uint32_t v : {++tag_, 0x222050u, static_cast<std::uint32_t>(frame.size()), outLength}) {
      for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    message.insert(message.end(), frame.begin(), frame.end());
    if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
      return std::nullopt;
    }
    std::uint8_t head[12];
    if (!ReadAll(head, sizeof head)) return std::nullopt;
    const std::uint32_t error = head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint32_t>(head[7]) << 24;
    const std::uint32_t length = head[8] | head[9] << 8 | head[10] << 16 | static_cast<std::uint32_t>(head[11]) << 24;
    std::vector<std::uint8_t> output(length);
    if (!ReadAll(output.data(), output.size()) || error != 0 || output.size() < 4) return std::nullopt;
    return output;
  }

  // Opens a channel and logs the user in on it; 0 on failure.
  std::uint16_t OpenAndLogIn(const std::string& pin) {
    const auto opened = Exchange({0, 0, 0, 0, 0, 0}, 6);
    if (!opened || (*opened)[0] != 0 || (*opened)[1] != 0) return 0;
    const std::uint16_t channel = static_cast<std::uint16_t>((*opened)[4] | (*opened)[5] << 8);
    // The string rounded up to even length; the terminator is the pad byte
    // of an odd length.
    std::vector<std::uint8_t> padded(pin.begin(), pin.end());
    if (padded.size() % 2 != 0) padded.push_back(0);
    std::vector<std::uint8_t> login(6 + padded.size());
    login[0] = 12;
    login[2] = static_cast<std::uint8_t>(channel);
    login[3] = static_cast<std::uint8_t>(channel >> 8);
    login[4] = static_cast<std::uint8_t>(padded.size() / 2);
    std::copy(padded.begin(), padded.end(), login.begin() + 6);
    const auto answer = Exchange(login, 4);
    if (!answer || (*answer)[0] != 0 || (*answer)[1] != 0) return 0;
    return channel;
  }

 private:
  bool ReadAll(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(fd_, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::uint32_t tag_ = 0;
};

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The public key of a PEM certificate, parsed by OpenSSL's own PEM reader.
KeyPtr PublicKeyOf(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return nullptr;
  KeyPtr key(X509_get_pubkey(certificate));
  X509_free(certificate);
  return key;
}

std::vector<std::uint8_t> ModulusOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, bytes.data());
  BN_free(n);
  return bytes;
}

// OpenSSL's raw RSA public operation (no padding) on a 128-byte block.
std::optional<Block> RawPublic(EVP_PKEY* key, const Block& input) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  Block output{};
  std::size_t length = output.size();
  const bool ok = context != nullptr && EVP_PKEY_encrypt_init(context) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(context, output.data(), &length, input.data(), input.size()) == 1 && length == 128;
  EVP_PKEY_CTX_free(context);
  if (!ok) return std::nullopt;
  return output;
}

class SoftTokenTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(token_.serving());
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  }
  void TearDown() override { SM_CloseSecModule(handle_); }

  CertificateBuffer Certificate(std::uint32_t slot) {
    CertificateBuffer buffer{};
    EXPECT_EQ(SM_GetCert(handle_, slot, buffer.data()), SM_OK) << "slot " << slot;
    return buffer;
  }

  sm::test::TempDeviceDir dir_;
  SoftToken token_{dir_.path()};
  std::uint32_t handle_ = 0;
};

TEST_F(SoftTokenTest, EachCertificateYieldsItsKeyAndVerifiesAgainstItsIssuer) {
  std::array<CertificateBuffer, 3> certificates;
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    certificates[slot] = Certificate(slot);
    RsaPublicKeyBlob blob{};
    ASSERT_EQ(SM_ExtractPublicKey(handle_, certificates[slot].data(), &blob), SM_OK);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&blob);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{0x00, 0x04, 0x00, 0x00}));
    const KeyPtr key = PublicKeyOf(certificates[slot].data());
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(blob.modulus, blob.modulus + 128), ModulusOf(key.get()));
    EXPECT_EQ(std::vector<std::uint8_t>(blob.publicExponent + 125, blob.publicExponent + 128),
              (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));
  }
  // Slot 0 is the issuer of all three, itself included.
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(SM_VerifyCert(handle_, certificates[slot].data(), certificates[0].data()), SM_OK) << "slot " << slot;
  }
  EXPECT_EQ(SM_VerifyCert(handle_, certificates[1].data(), certificates[2].data()), SM_E_VERIFY);
  EXPECT_EQ(SM_VerifyCert(handle_, certificates[0].data(), certificates[1].data()), SM_E_VERIFY);
  CertificateBuffer none{};
  EXPECT_EQ(SM_GetCert(handle_, 3, none.data()), SM_E_CERT_SLOT);
}

TEST_F(SoftTokenTest, SignaturesOpenWithOpenSslToTheBlockOfTheMd5Digest) {
  RawClient client(dir_.path() / "trnusb-0");
  const std::uint16_t channel = client.OpenAndLogIn(kPin);
  ASSERT_NE(channel, 0);
  std::uint32_t signer = 0;
  ASSERT_EQ(SM_ImportDeviceHandle(channel, &signer), SM_OK);

  std::vector<std::uint8_t> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Block signature{};
  ASSERT_EQ(SM_Signature(signer, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_OK);

  Block expected;
  expected[0] = 0x00;
  expected[1] = 0x01;
  std::fill(expected.begin() + 2, expected.begin() + 111, 0xFF);
  expected[111] = 0x00;
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected.data() + 112, &size, EVP_md5(), nullptr), 1);

  const KeyPtr key = PublicKeyOf(Certificate(0).data());
  ASSERT_TRUE(key);
  const std::optional<Block> opened = RawPublic(key.get(), signature);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, expected);

  // The token's own public operation agrees, and SM_Verify accepts it, also
  // on a module that is not logged in.
  Block calculated{};
  EXPECT_EQ(SM_PublicKeyCalc(handle_, kBasicKey0, signature.data(), calculated.data()), SM_OK);
  EXPECT_EQ(calculated, expected);
  EXPECT_EQ(SM_Verify(handle_, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_OK);
  data[2999] ^= 1;
  EXPECT_EQ(SM_Verify(handle_, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), signature.data()),
            SM_E_VERIFY);

  // Signing needs the login: the token's refusal comes back unchanged and
  // the signature stays as it was.
  Block untouched;
  untouched.fill(0x5A);
  const std::uint16_t refused =
      SM_Signature(handle_, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), untouched.data());
  EXPECT_NE(refused, SM_OK);
  EXPECT_EQ(refused, 0x8269) << "the soft token's 'login needed'";
  EXPECT_EQ(untouched[0], 0x5A);
  SM_CloseSecModule(signer);
}

}  // namespace
