// Real peers for integration tests: certificates made with the openssl
// command, temporary folders, free loopback ports and a murmurd (Debian
// mumble-server) started and stopped by process id.
//
// Set-up failures throw std::runtime_error with the reason (GoogleTest
// reports a throwing test as failed). Destructors never throw. Every object
// owns what it made: its folder is removed and its process stopped when it
// goes, so several fixtures can run side by side (ctest -j).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kivo::testing {

// A folder under the system's temporary folder, removed with its contents
// when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kivo-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;
  // Hands the folder and everything in it to `user` (by name).
  void ChownTo(const std::string& user) const;

 private:
  std::string path_;
};

// A loopback port on which both TCP and UDP were free a moment ago. Ports
// come from a range of their own, spread by process id, so that parallel
// test processes rarely try the same one.
int FreeLoopbackPort();

// True when a TCP connection to 127.0.0.1:port is accepted.
bool TcpPortOpen(int port);

// Runs argv (argv[0] looked up on PATH) with standard output and error going
// to `log_file` (or nowhere when empty); returns the exit status, or -1 when
// it could not run or ended by a signal.
int RunCommand(const std::vector<std::string>& argv, const std::string& log_file = "");

// The SHA-256 fingerprint that `openssl x509 -in CERT -noout -fingerprint
// -sha256` prints for the PEM file `cert_file`, as 64 lowercase hex digits
// without colons.
std::string Sha256Fingerprint(const std::string& cert_file);

// A certificate and its private key, as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

// A certificate authority of its own, made with the openssl command in a
// folder it owns. ca_file() is what a client gets as SSL_CERT_FILE.
class CertAuthority {
 public:
  explicit CertAuthority(const std::string& name = "KIVO Test CA");

  const std::string& ca_file() const { return ca_cert_; }
  const std::string& dir() const { return dir_.path(); }

  // Issues a server certificate signed by this CA whose subject alternative
  // names are exactly `dns_names` and `ip_addresses`. `base` names the files.
  CertFiles Issue(const std::string& base, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses) const;
  // The usual server certificate: localhost and 127.0.0.1.
  CertFiles IssueLocalhost(const std::string& base = "server") const;

 private:
  TempDir dir_;
  std::string ca_cert_;
  std::string ca_key_;
};

// A self-signed client certificate with subject CN=`cn` (EC P-256), made
// with the openssl command in `dir`: BASE.crt and BASE.key, and BASE.pem
// holding both, the one-file form the sidecar presents; returns BASE.pem.
std::string MakeClientIdentity(const TempDir& dir, const std::string& base, const std::string& cn = "kivo-test");

// A channel added to murmurd's database before it serves: murmurd 1.3 makes
// only the root channel (id 0) itself.
struct MurmurChannel {
  int id = 1;
  int parent = 0;
  std::string name = {};
  // An access rule that takes Enter from everyone: murmurd answers a move
  // into it with a PermissionDenied of type 1 (no permission).
  bool enter_denied = false;
};

struct MurmurOptions {
  // Files to serve; copied into the server's own folder. Empty: a localhost
  // certificate issued by the fixture's CA.
  CertFiles cert;
  // serverpassword= in the ini; empty leaves the server open.
  std::string server_password;
  // False sets autobanAttempts=0, for suites that connect more than about
  // ten times in two minutes (murmurd would ban 127.0.0.1).
  bool autoban = true;
  // certrequired=true in the ini: a client that presents no certificate of
  // its own is refused.
  bool cert_required = false;
  // bandwidth= in the ini: the per-user voice limit in bit/s that the server
  // states and enforces; 0 leaves murmurd's default (72000).
  int bandwidth = 0;
  // textmessagelength= in the ini: the longest text message; 0 leaves
  // murmurd's default.
  int text_message_length = 0;
  // True leaves sslCert= and sslKey= out (`cert` is not used): murmurd then
  // serves the self-signed certificate it makes at its first start, as a
  // server nobody configured a certificate for does.
  bool own_certificate = false;
  // Channels the server has from its first Start(): it is started once to
  // make its database, stopped, given these rows with the sqlite3 command
  // and started again.
  std::vector<MurmurChannel> channels = {};
};

// One murmurd on 127.0.0.1 in a folder owned by mumble-server. Start() writes
// the ini, starts "/usr/sbin/murmurd -ini FILE -fg" and waits for its port;
// the port stays the same across Kill() and Start(), so a client can
// reconnect to the restarted server at the same address. Its database
// starts as a copy of one that murmurd made before, less that one's
// certificate, so that its first start costs what a restart does.
class MurmurServer {
 public:
  explicit MurmurServer(const CertAuthority& ca, MurmurOptions options = {});
  MurmurServer(const MurmurServer&) = delete;
  MurmurServer& operator=(const MurmurServer&) = delete;
  // Stops the server and removes its folder.
  ~MurmurServer();

  // Starts the server and waits up to `timeout` until murmurd itself listens on
  // its TCP port (with `own_certificate`, and has stored the certificate it
  // serves in its database). The bound is long for a loaded machine, where
  // a start has been seen to take many seconds; it ends as soon as murmurd is
  // up.
  void Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGTERM, then SIGKILL if it has not ended within 5 s; reaps it.
  void Stop() noexcept;
  // SIGKILL at once (the server vanishes without closing anything); reaps it.
  void Kill() noexcept;
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& ca_file() const { return ca_file_; }
  // Everything murmurd wrote so far, for failure messages.
  std::string Log() const;

  // With `own_certificate`, while the server is stopped after a start: the
  // self-signed certificate murmurd made and serves, read from its database
  // into a PEM file of the server's folder; the file's path.
  std::string OwnCertificateFile() const;
  // With `own_certificate`, while the server is stopped: forgets the
  // certificate murmurd made, so that the next Start makes a new one.
  void RenewOwnCertificate() const;
  // With `own_certificate`, while both are stopped after a start: this
  // server serves from its next Start the certificate and key that `other`
  // made. A change of certificate that costs one quick restart, where
  // RenewOwnCertificate costs two (the second with murmurd making a key), so
  // a client that retries meets the new one at its next try.
  void TakeOwnCertificateOf(const MurmurServer& other) const;

 private:
  void WriteIni() const;
  void Launch(std::chrono::milliseconds timeout);
  bool OwnCertificateStored() const;
  void AddChannels();
  void Signal(int sig, std::chrono::milliseconds grace) noexcept;

  std::string ca_file_;
  MurmurOptions options_;
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  bool channels_added_ = false;
  // its database began as a copy of one murmurd made before (tables made,
  // password hashing timed)
  bool from_template_ = false;
};

}  // namespace kivo::testing
