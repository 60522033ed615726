// The murmurd fixture against the real server: verified TLS on its port,
// stop and kill by process id, restart on the same port, folders cleaned.
#include "client/testing/murmur_fixture.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "client/testing/tls_client.h"

namespace kivo::testing {
namespace {

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(MurmurServer, ServesVerifiedTlsAndStopsByPid) {
  CertAuthority ca;
  MurmurServer a(ca);
  MurmurServer b(ca);
  a.Start();
  b.Start();
  EXPECT_NE(a.port(), b.port());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TlsClient client;
    ASSERT_EQ(client.Connect(a.port(), ca.ca_file(), host), "");
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, 0);  // the server's Version comes first
  }
  pid_t pid = a.pid();
  a.Stop();
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(TcpPortOpen(a.port()));
  EXPECT_TRUE(TcpPortOpen(b.port()));
}

TEST(MurmurServer, KilledServerRestartsOnTheSamePort) {
  CertAuthority ca;
  MurmurServer server(ca, {.cert = {}, .server_password = "pw"});
  server.Start();
  int port = server.port();
  server.Kill();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(TcpPortOpen(port));
  server.Start();
  EXPECT_EQ(server.port(), port);
  TlsClient client;
  EXPECT_EQ(client.Connect(port, ca.ca_file(), "127.0.0.1"), "");
}

// Servers that make their own certificate each make one (none comes with
// the database they start from), and each has stored it by the time Start
// returns: a Stop at once still leaves it to read.
TEST(MurmurServer, OwnCertificatesAreEachTheirOwnAndStoredOnceStarted) {
  CertAuthority ca;
  MurmurOptions options;
  options.own_certificate = true;
  MurmurServer a(ca, options);
  MurmurServer b(ca, options);
  a.Start();
  b.Start();
  a.Stop();
  b.Stop();
  EXPECT_NE(Sha256Fingerprint(a.OwnCertificateFile()), Sha256Fingerprint(b.OwnCertificateFile()));
}

TEST(MurmurServer, FoldersGoWithTheirOwners) {
  std::string ca_dir;
  {
    CertAuthority ca;
    ca_dir = ca.dir();
    EXPECT_TRUE(std::filesystem::exists(ca.ca_file()));
  }
  EXPECT_FALSE(std::filesystem::exists(ca_dir));
}

}  // namespace
}  // namespace kivo::testing
