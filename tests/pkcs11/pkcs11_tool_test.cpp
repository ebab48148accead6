// The PKCS#11 module through tools nobody on this project wrote: OpenSC's
// pkcs11-tool lists, signs, generates keys and runs its self-test against a
// soft token, the openssl command verifies the signature with the key of the
// token's certificate and signs a certificate request through the pkcs11
// engine, GnuTLS's p11tool lists the objects, and ssh-keygen reads the keys.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/private_dir.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

namespace {

struct Result {
  int exitCode;
  std::string output;
};

// Runs `command` through the shell, with its standard error in the output.
Result Shell(const std::string& command) {
  Result result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::size_t Occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

class Pkcs11ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = std::make_unique<sm::test::SoftTokenProcess>(dir_.path());
    ASSERT_TRUE(token_->ok()) << token_->log();
    // pkcs11-tool reads the PIN from the environment, not the command line.
    ::setenv("SECMODULE_TEST_PIN", sm::test::kSoftTokenPin, 1);
  }
  void TearDown() override { ::unsetenv("SECMODULE_TEST_PIN"); }

  Result Tool(const std::string& arguments, bool login) {
    return Shell(std::string(PKCS11_TOOL) + " --module " + PKCS11_MODULE_PATH +
               (login ? " --login --pin env:SECMODULE_TEST_PIN " : " ") + arguments);
  }

  // The CKA_ID of the first certificate, as --list-objects prints it.
  std::string FirstCertificateId() {
    const Result list = Tool("--list-objects --type cert", false);
    const std::size_t at = list.output.find("ID:");
    if (at == std::string::npos) return {};
    const std::size_t hex = list.output.find_first_not_of(' ', at + 3);
    return list.output.substr(hex, list.output.find('\n', hex) - hex);
  }

  std::string Path(const char* name) const { return (work_.path() / name).string(); }

  sm::test::TempDeviceDir dir_;
  std::unique_ptr<sm::test::SoftTokenProcess> token_;
  // The tools' input and output files.
  sm::test::PrivateDir work_{"pkcs11-tool-test"};
};

TEST_F(Pkcs11ToolTest, ListObjectsShowsTheCertificatesAndTheirKeys) {
  const Result publicView = Tool("--list-objects", false);
  ASSERT_EQ(publicView.exitCode, 0) << publicView.output;
  EXPECT_EQ(Occurrences(publicView.output, "Certificate Object; type = X.509 cert"), 3u) << publicView.output;
  EXPECT_EQ(Occurrences(publicView.output, "Public Key Object; RSA 1024 bits"), 3u) << publicView.output;
  EXPECT_EQ(Occurrences(publicView.output, "Private Key Object"), 0u) << publicView.output;

  const Result userView = Tool("--list-objects", true);
  ASSERT_EQ(userView.exitCode, 0) << userView.output;
  EXPECT_EQ(Occurrences(userView.output, "Private Key Object; RSA"), 3u) << userView.output;
  EXPECT_EQ(Occurrences(userView.output, "never extractable"), 3u) << userView.output;
}

TEST_F(Pkcs11ToolTest, Sha256SignatureVerifiesWithOpensslDgstAndTheCertificatesKey) {
  {
    std::ofstream data(Path("data"));
    data << "signed on the token, checked by openssl\n";
  }
  // The ID of the second certificate, which its key pair shares.
  const Result list = Tool("--list-objects --type cert", false);
  ASSERT_EQ(list.exitCode, 0) << list.output;
  const std::size_t second = list.output.find("ID:", list.output.find("ID:") + 1);
  ASSERT_NE(second, std::string::npos) << list.output;
  const std::size_t hex = list.output.find_first_not_of(' ', second + 3);
  const std::string id = " --id " + list.output.substr(hex, list.output.find('\n', hex) - hex) + " ";
  const Result sign = Tool("--sign -m SHA256-RSA-PKCS" + id + "-i " + Path("data") + " -o " + Path("sig"), true);
  ASSERT_EQ(sign.exitCode, 0) << sign.output;
  const Result cert = Tool("--read-object --type cert" + id + "-o " + Path("cert.der"), false);
  ASSERT_EQ(cert.exitCode, 0) << cert.output;
  const std::string openssl = OPENSSL_TOOL;
  const Result key =
      Shell(openssl + " x509 -inform DER -in " + Path("cert.der") + " -pubkey -noout -out " + Path("key.pem"));
  ASSERT_EQ(key.exitCode, 0) << key.output;

  const std::string verify =
      openssl + " dgst -sha256 -verify " + Path("key.pem") + " -signature " + Path("sig") + " " + Path("data");
  const Result good = Shell(verify);
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_NE(good.output.find("Verified OK"), std::string::npos) << good.output;

  // The same signature over other data does not verify.
  {
    std::ofstream data(Path("data"), std::ios::app);
    data << "one more line\n";
  }
  EXPECT_NE(Shell(verify).exitCode, 0);
}

TEST_F(Pkcs11ToolTest, KeypairgenMakesAPairThatSignsAndStaysListed) {
  const Result made = Tool("--keypairgen --key-type rsa:1024 --label 'made here' --id 4242", true);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  {
    std::ofstream data(Path("data"));
    data << "signed by a generated key\n";
  }
  const Result sign = Tool("--sign -m SHA256-RSA-PKCS --id 4242 -i " + Path("data") + " -o " + Path("sig"), true);
  ASSERT_EQ(sign.exitCode, 0) << sign.output;
  const Result key = Tool("--read-object --type pubkey --id 4242 -o " + Path("key.der"), false);
  ASSERT_EQ(key.exitCode, 0) << key.output;
  const Result verify = Shell(std::string(OPENSSL_TOOL) + " dgst -sha256 -keyform DER -verify " + Path("key.der") +
                              " -signature " + Path("sig") + " " + Path("data"));
  EXPECT_EQ(verify.exitCode, 0) << verify.output;

  // Another run of the tool, a new process, still finds the pair.
  const Result list = Tool("--list-objects", true);
  ASSERT_EQ(list.exitCode, 0) << list.output;
  EXPECT_EQ(Occurrences(list.output, "label:      made here"), 2u) << list.output;
}

TEST_F(Pkcs11ToolTest, SshKeygenPrintsTheTokensPublicKeys) {
  const Result listed = Shell(std::string(SSH_KEYGEN) + " -D " + PKCS11_MODULE_PATH);
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_EQ(Occurrences(listed.output, "ssh-rsa AAAA"), 3u) << listed.output;
  // Among them the key of the first certificate, as ssh-keygen reads it from the PEM key.
  const Result cert = Tool("--read-object --type cert --id " + FirstCertificateId() + " -o " +
                               Path("cert.der"),
                           false);
  ASSERT_EQ(cert.exitCode, 0) << cert.output;
  ASSERT_EQ(Shell(std::string(OPENSSL_TOOL) + " x509 -inform DER -in " + Path("cert.der") + " -pubkey -noout -out " +
                  Path("key.pem"))
                .exitCode,
            0);
  const Result converted = Shell(std::string(SSH_KEYGEN) + " -i -m PKCS8 -f " + Path("key.pem"));
  ASSERT_EQ(converted.exitCode, 0) << converted.output;
  const std::string key = converted.output.substr(0, converted.output.find('\n'));
  ASSERT_EQ(key.rfind("ssh-rsa ", 0), 0u) << converted.output;
  EXPECT_NE(listed.output.find(key), std::string::npos) << listed.output;
}

TEST_F(Pkcs11ToolTest, KeygenMakesAWorkingKeyOnTheToken) {
  const Result made = Tool("--keygen --key-type AES:16 --label 'working key'", true);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_NE(made.output.find("Secret Key Object; AES length 16"), std::string::npos) << made.output;
  EXPECT_NE(made.output.find("label:      working key"), std::string::npos) << made.output;
  EXPECT_NE(made.output.find("Usage:      encrypt, decrypt"), std::string::npos) << made.output;
}

// NSS's certutil makes the key of a certificate request on the token: a
// token pair from C_GenerateKeyPair, then C_SetAttributeValue of CKA_ID on
// each half (NSS's own ID, the SHA-1 of the modulus), and the request
// signed by the token. Its module database lives in a private directory.
TEST_F(Pkcs11ToolTest, CertutilMakesARequestWithAKeyGeneratedOnTheToken) {
  const std::string certutil = CERTUTIL, modutil = MODUTIL;
  if (certutil.empty() || modutil.empty()) GTEST_SKIP() << "certutil and modutil (Debian's libnss3-tools) are missing";
  const std::string db = " -d sql:" + Path("nssdb");
  std::filesystem::create_directory(Path("nssdb"));
  {
    std::ofstream pin(Path("pin"));
    pin << sm::test::kSoftTokenPin << "\n";
    std::ofstream noise(Path("noise"));
    noise << std::string(64, 'n');
  }
  const Result made = Shell(certutil + " -N" + db + " --empty-password");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const Result added = Shell(modutil + " -force -dbdir sql:" + Path("nssdb") + " -add secmodule -libfile " +
                             PKCS11_MODULE_PATH);
  ASSERT_EQ(added.exitCode, 0) << added.output;
  // The token's label, as NSS names the token.
  const Result listed = Shell(modutil + " -force -dbdir sql:" + Path("nssdb") + " -list secmodule");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  const std::size_t at = listed.output.find("secmodule ", listed.output.find("Token Name:"));
  ASSERT_NE(at, std::string::npos) << listed.output;
  const std::string token = listed.output.substr(at, listed.output.find_first_of(" \n", at + 10) - at);

  const Result request = Shell(certutil + " -R" + db + " -h '" + token + "' -k rsa -g 1024 -s CN=nss-on-token -a -o " +
                               Path("req.pem") + " -f " + Path("pin") + " -z " + Path("noise"));
  ASSERT_EQ(request.exitCode, 0) << request.output;
  const Result verified = Shell(std::string(OPENSSL_TOOL) + " req -verify -noout -in " + Path("req.pem"));
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  // The key stays on the token, under the ID NSS gave it.
  const Result keys = Shell(certutil + " -K" + db + " -h '" + token + "' -f " + Path("pin"));
  EXPECT_EQ(keys.exitCode, 0) << keys.output;
  EXPECT_EQ(Occurrences(keys.output, "<"), 4u) << keys.output;
  const Result objects = Tool("--list-objects --type privkey", true);
  EXPECT_EQ(Occurrences(objects.output, "Private Key Object; RSA"), 4u) << objects.output;
}

// The fork case of pkcs11-tool's self-tests: C_Initialize in a forked child
// (which then exits without C_Finalize) succeeds, and the parent goes on.
TEST_F(Pkcs11ToolTest, TestForkInitialisesTheModuleInTheChild) {
  const Result test = Tool("--test-fork", false);
  EXPECT_EQ(test.exitCode, 0) << test.output;
  EXPECT_NE(test.output.find("Calling C_Initialize in forked child process"), std::string::npos) << test.output;
}

// p11tool reaches the module through p11-kit, which initialises it with
// CKF_LIBRARY_CANT_CREATE_OS_THREADS. Without a login it lists the
// certificates and the public keys, with one the private keys too, each
// under the label of its pair.
TEST_F(Pkcs11ToolTest, P11toolListsTheCertificatesAndTheKeyPairs) {
  const std::string p11tool = P11TOOL;
  if (p11tool.empty()) GTEST_SKIP() << "p11tool (gnutls-bin) is not installed";
  const std::string list = p11tool + " --provider " + PKCS11_MODULE_PATH + " --list-all";
  const Result publicView = Shell(list);
  ASSERT_EQ(publicView.exitCode, 0) << publicView.output;
  EXPECT_EQ(Occurrences(publicView.output, "Type: X.509 Certificate (RSA-1024)"), 3u) << publicView.output;
  EXPECT_EQ(Occurrences(publicView.output, "Type: Public key (RSA-1024)"), 3u) << publicView.output;
  EXPECT_EQ(Occurrences(publicView.output, "Type: Private key"), 0u) << publicView.output;

  // p11tool takes the PIN from GNUTLS_PIN.
  const Result userView = Shell("GNUTLS_PIN=\"$SECMODULE_TEST_PIN\" " + list + " --login");
  ASSERT_EQ(userView.exitCode, 0) << userView.output;
  EXPECT_EQ(Occurrences(userView.output, "Type: Private key (RSA-1024)"), 3u) << userView.output;
  for (const char* label : {"Label: basic key 0\n", "Label: basic key 1\n", "Label: basic key 2\n"}) {
    EXPECT_EQ(Occurrences(userView.output, label), 3u) << label << userView.output;
  }
}

// The p11-kit module file the package installs is all p11tool needs to
// find the token, without --provider. p11-kit reads a user's configuration
// (XDG_CONFIG_HOME/pkcs11/modules, private here) for any user but root; for
// root the command runs in a mount namespace of its own, where a private
// directory stands in for the system one the package installs the file to
// (/usr/share/p11-kit/modules), so that only the module files given count:
// without the file there is no token of the module's.
TEST_F(Pkcs11ToolTest, P11toolFindsTheTokenThroughItsP11KitModuleFile) {
  const std::string p11tool = P11TOOL;
  if (p11tool.empty()) GTEST_SKIP() << "p11tool (gnutls-bin) is not installed";
  const bool root = ::geteuid() == 0;
  const std::filesystem::path modules = work_.path() / "config" / "pkcs11" / "modules";
  std::filesystem::create_directories(modules);
  const auto listTokens = [&] {
    if (!root) return Shell("XDG_CONFIG_HOME=" + Path("config") + " " + p11tool + " --list-tokens");
    return Shell("unshare --mount sh -c 'mount --bind " + modules.string() + " /usr/share/p11-kit/modules && exec " +
                 p11tool + " --list-tokens'");
  };
  const std::string listed = "URL: pkcs11:model=USB%20token;manufacturer=secmodule;";
  if (root) {
    const Result without = listTokens();
    if (without.exitCode != 0) GTEST_SKIP() << "no mount namespace of its own for p11tool: " << without.output;
    EXPECT_EQ(without.output.find(listed), std::string::npos) << without.output;
  }
  std::filesystem::copy_file(P11KIT_MODULE_FILE, modules / "secmodule.module");
  const Result tokens = listTokens();
  ASSERT_EQ(tokens.exitCode, 0) << tokens.output;
  EXPECT_NE(tokens.output.find(listed), std::string::npos) << tokens.output;
  EXPECT_NE(tokens.output.find("Manufacturer: secmodule\n"), std::string::npos) << tokens.output;
  EXPECT_NE(tokens.output.find("Model: USB token\n"), std::string::npos) << tokens.output;
}

// openssl req signs a request with the first basic key through the pkcs11
// engine, configured by an openssl.cnf of the test's own that names the
// module and holds the PIN (mode 0600, never on a command line); the
// request verifies and carries the public key of the first certificate.
TEST_F(Pkcs11ToolTest, OpensslReqSignsARequestWithATokenKeyThroughTheEngine) {
  const std::string engine = PKCS11_ENGINE;
  if (engine.empty()) GTEST_SKIP() << "the OpenSSL pkcs11 engine (libengine-pkcs11-openssl) is not installed";
  {
    std::ofstream config(Path("openssl.cnf"));
    std::filesystem::permissions(Path("openssl.cnf"), std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    config << "openssl_conf = openssl_init\n[openssl_init]\nengines = engines\n"
           << "[engines]\npkcs11 = pkcs11\n"
           << "[pkcs11]\nengine_id = pkcs11\ndynamic_path = " << engine << "\nMODULE_PATH = " << PKCS11_MODULE_PATH
           << "\nPIN = " << sm::test::kSoftTokenPin << "\ninit = 0\n"
           << "[req]\ndistinguished_name = dn\n[dn]\n";
  }
  const std::string openssl = OPENSSL_TOOL;
  const Result request = Shell("OPENSSL_CONF=" + Path("openssl.cnf") + " " + openssl +
                               " req -new -engine pkcs11 -keyform engine -key 'pkcs11:object=basic%20key%200;type=private'"
                               " -subj '/CN=secmodule request' -out " + Path("req.pem"));
  ASSERT_EQ(request.exitCode, 0) << request.output;
  const Result verified = Shell(openssl + " req -verify -noout -in " + Path("req.pem"));
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;

  const Result requestKey = Shell(openssl + " req -noout -pubkey -in " + Path("req.pem"));
  ASSERT_EQ(requestKey.exitCode, 0) << requestKey.output;
  const Result cert = Tool("--read-object --type cert --id " + FirstCertificateId() + " -o " + Path("cert.der"), false);
  ASSERT_EQ(cert.exitCode, 0) << cert.output;
  const Result certKey = Shell(openssl + " x509 -inform DER -noout -pubkey -in " + Path("cert.der"));
  ASSERT_EQ(certKey.exitCode, 0) << certKey.output;
  EXPECT_EQ(requestKey.output, certKey.output);
}

TEST_F(Pkcs11ToolTest, SelfTestReportsNoErrors) {
  const Result test = Tool("--test", true);
  EXPECT_EQ(test.exitCode, 0) << test.output;
  EXPECT_NE(test.output.find("No errors"), std::string::npos) << test.output;
}

}  // namespace
