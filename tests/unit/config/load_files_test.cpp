// Unit test of loading the certificate, key and CA files into the configuration.
#include "config/load_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/verbs.h"
#include "config/discovery.h"
#include "test_support.h"

namespace veltrane {
namespace {

// Runs fn with fd 0 reading input from a pipe and fd 2 going to a pipe; returns what fn
// wrote to fd 2.
template <class Fn>
std::string WithStdio(std::string_view input, Fn fn) {
  int in[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(err), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  int saved0 = ::dup(0), saved2 = ::dup(2);
  ::dup2(in[0], 0);
  ::dup2(err[1], 2);
  ::close(in[0]);
  ::close(err[1]);
  fn();
  ::dup2(saved0, 0);
  ::dup2(saved2, 2);
  ::close(saved0);
  ::close(saved2);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  return out;
}

// The records after a successful load: names resolved against the configuration's
// directory and replaced, file texts stored, the entered pass phrase kept, CA texts rebuilt
// from the CA files, the modes normalised, and a plain connect side left alone.
TEST(LoadFilesTest, FillsTheConfigurationFromTheFiles) {
  ScratchDir scratch("load");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir + "/conf/keys");
  const std::string cmd =
      "cd " + dir + "/conf/keys && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout plain.key -out s.pem -days 2 -subj /CN=s >/dev/null 2>&1 && "
      "openssl ec -in plain.key -aes128 -passout 'pass:right one' -out s.key >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  configPath = dir + "/conf/v.json";
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 1;
  t.Listen.ClientAuth = " Request\t";
  t.Listen.ClientVerify = " CERT ";
  t.Listen.Certs = std::vector<CertKeyPair>{{" keys/s.pem ", " keys/./s.key", "", "", "", "", ""}};
  t.Listen.CACerts = std::vector<std::string>{"keys/s.pem", "  " + dir + "/conf/keys/s.pem "};
  t.Listen.CADatas = std::vector<CertItem>{{"stale", "stale"}};
  t.Connect.ServerVerify = " Skip ";
  t.Connect.Certs = std::vector<CertKeyPair>{{"none.pem", "none.key", "", "", "", "", ""}};
  t.Connect.CACerts = std::vector<std::string>{"none-ca.pem"};
  config = Config{};
  config.Tunnels = std::vector<Tunnel>{t};

  std::string prompts = WithStdio("  right one \n", [] { loadFiles(); });
  EXPECT_EQ(prompts, "Enter  keys/./s.key pass phrase: \n");

  const Tunnel& got = config.Tunnels->front();
  const std::string pemPath = dir + "/conf/keys/s.pem";
  const std::string keyPath = dir + "/conf/keys/s.key";
  EXPECT_EQ(got.Listen.ClientAuth, "request");
  EXPECT_EQ(got.Listen.ClientVerify, "cert");
  EXPECT_EQ(got.Connect.ServerVerify, "skip");
  const CertKeyPair& pair = got.Listen.Certs->front();
  EXPECT_EQ(pair.CertFile, pemPath);
  EXPECT_EQ(pair.KeyFile, keyPath);
  EXPECT_EQ(pair.CertPem, FileText(pemPath));
  EXPECT_EQ(pair.KeyPem, FileText(keyPath));
  EXPECT_EQ(pair.Passphrase, "right one");
  EXPECT_EQ(*got.Listen.CACerts, (std::vector<std::string>{pemPath, pemPath}));
  ASSERT_EQ(got.Listen.CADatas->size(), 2u);
  EXPECT_EQ((*got.Listen.CADatas)[0].CertFile, pemPath);
  EXPECT_EQ((*got.Listen.CADatas)[1].CertPem, FileText(pemPath));
  // "tls" false: nothing of the connect side is read or changed.
  EXPECT_EQ(got.Connect.Certs->front().CertFile, "none.pem");
  EXPECT_EQ(*got.Connect.CACerts, std::vector<std::string>{"none-ca.pem"});
  EXPECT_FALSE(got.Connect.CADatas);

  config = Config{};
  configPath.clear();
}

// One tunnel's problems go to the report, each in the start's words with its error when it
// has one, in the order they are found; nothing is written and nothing ends the process, and
// the result says whether the tunnel failed.
TEST(LoadTunnelFilesTest, HandsEveryProblemToTheReport) {
  ScratchDir scratch("report");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  {
    std::FILE* f = std::fopen((dir + "/key-only.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", f);
    std::fclose(f);
  }
  configPath = dir + "/v.json";
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 1;
  t.Listen.ClientAuth = "required";
  t.Listen.Certs = std::vector<CertKeyPair>{{" ", "absent.key", "", "", "", "", ""}};
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 2;
  t.Connect.ConnectTLS = true;
  t.Connect.CACerts = std::vector<std::string>{"key-only.pem"};

  struct Seen {
    std::string text;
    bool hasError;
  };
  std::vector<Seen> seen;
  bool failed = false;
  std::string written = WithStdio("", [&] {
    failed = loadTunnelFiles(t, 3, [&seen](std::string_view format, Args args, const Error* err) {
      seen.push_back({Format(format, args), err != nullptr});
    });
  });
  EXPECT_TRUE(failed);
  EXPECT_EQ(written, "");
  const std::string name = "<127.0.0.1:1 -> 127.0.0.1:2>";
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].text, "The CA certificate is required to validate client certificates: 3:" + name + ".");
  EXPECT_EQ(seen[1].text, "The server certificate file is required: 3:" + name + " - 0.");
  EXPECT_EQ(seen[2].text, "Failed to read server private key file: " + dir + "/absent.key.");
  EXPECT_TRUE(seen[2].hasError);
  EXPECT_EQ(seen[3].text, "Failed to load server certificate:  .");
  EXPECT_TRUE(seen[3].hasError);
  EXPECT_EQ(seen[4].text, "Falied to load CA certificate file: " + dir + "/key-only.pem.");
  EXPECT_FALSE(seen[4].hasError);

  Tunnel plain;
  seen.clear();
  EXPECT_FALSE(loadTunnelFiles(plain, 0, [&seen](std::string_view format, Args args, const Error*) {
    seen.push_back({Format(format, args), false});
  }));
  EXPECT_TRUE(seen.empty());
  configPath.clear();
}

}  // namespace
}  // namespace veltrane
