// Certificates, folders, ports and the murmurd process for integration tests.
#include "client/testing/murmur_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Spawn passes this to every child, so programs it starts inherit this process's environment
// unchanged.
extern char** environ;

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Besides being launched, the binary is stat'ed by TemplateDatabase, whose file name carries its
// size and modification time.
constexpr char kMurmurd[] = "/usr/sbin/murmurd";
// murmurd runs as this user, so every folder it must read or write is handed to it with ChownTo
// before a start.
constexpr char kMurmurUser[] = "mumble-server";

std::runtime_error Failure(const std::string& what) { return std::runtime_error("test rig: " + what); }

// A missing or unreadable file gives an empty string rather than an error, which suits the callers
// that append logs to their error messages.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any earlier content; the stream's state after the write is checked, so a full disk or
// a bad path throws.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw Failure("cannot write " + path);
}

// Spawns argv with stdin from /dev/null and stdout+stderr to log_file.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log_file) {
  // Output is opened with O_APPEND, so several runs into one log file add to it; callers that
  // parse the output remove the file first.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = log_file.empty() ? "/dev/null" : log_file;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error is made a copy of descriptor 1 after it is opened, so both streams land in the
  // same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH, which is how bare names such as "openssl" and "sqlite3" resolve;
  // a spawn failure returns -1 with no child to reap.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  return pid;
}

// Waits for pid up to `limit`; true when it has been reaped.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // Any error other than an interrupt, such as a pid that was already reaped, counts as done, so
    // callers never wait out the whole limit for it.
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Binds and closes at once, so the answer is only a snapshot: another process can still take the
// port afterwards.
bool CanBind(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // SO_REUSEADDR lets a TCP port held only in TIME_WAIT by an earlier server count as free, since
  // murmurd can bind it too.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Prefixes each part and separates them with commas: {"a","b"} with "DNS:" gives "DNS:a,DNS:b",
// and an empty list gives "".
std::string Join(const std::vector<std::string>& parts, const std::string& prefix) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += prefix + p;
  }
  return out;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the folder readable only by its owner;
  // errno's text goes into the exception.
  if (mkdtemp(pattern.data()) == nullptr) throw Failure("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

// Changes the folder itself and then every entry below it, stopping with an exception at the first
// chown that fails.
void TempDir::ChownTo(const std::string& user) const {
  passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) throw Failure("no user " + user);
  auto own = [&](const fs::path& p) {
    if (chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw Failure("chown " + p.string() + ": " + std::strerror(errno));
    }
  };
  own(path_);
  for (const auto& entry : fs::recursive_directory_iterator(path_)) own(entry.path());
}

int FreeLoopbackPort() {
  // Spread over 20000-32767 by process id, then walk; both protocols must be
  // free since murmurd and the scripted server use TCP and UDP on one port.
  // The kernel hands out local ports for outgoing connections from 32768
  // up: one of those could take a port above it between this check and the
  // server's bind.
  constexpr int kFirst = 20000, kEnd = 32768;
  // The start is spread by process id so parallel test processes begin far apart: pid 1000 gives
  // 7919000 % 12768 = 2840, so a start at 22840. The static atomic lets every thread in the
  // process continue from the last port handed out.
  static std::atomic<int> next{kFirst + static_cast<int>(static_cast<long long>(getpid()) * 7919 % (kEnd - kFirst))};
  for (int tries = 0; tries < 2000; ++tries) {
    int port = next.fetch_add(1);
    // Whichever caller sees the end resets the counter to 20000; that attempt still counts toward
    // the 2000 tries.
    if (port >= kEnd) {
      next.store(kFirst);
      continue;
    }
    if (CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port)) return port;
  }
  throw Failure("no free loopback port");
}

namespace {

// True when the process `pid` holds a socket listening on TCP 127.0.0.1:port
// (read from /proc: the kernel's table of TCP sockets, then the process's
// descriptors).
bool ListensOn(pid_t pid, int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[16];
  // The kernel prints the local address in hex with the IPv4 bytes reversed and the port in
  // upper-case hex, so port 20000 is matched as "0100007F:4E20".
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The inode is saved in the form a socket descriptor's symlink shows in /proc/PID/fd, so the
    // two can be compared directly.
    if (local == wanted && state == "0A") inodes.push_back("socket:[" + inode + "]");  // 0A: LISTEN
  }
  if (inodes.empty()) return false;
  std::error_code error;
  // With the error_code overload, a process that has already gone yields no entries, and the
  // answer is false.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(fd.path(), link_error).string();
    if (!link_error && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

// A database that murmurd made at a first start and left at its stop, less
// the certificate it made: a new server's folder gets a copy, so that its
// first start goes as a restart does (a fresh database costs murmurd its
// tables and the timing of its password hashing, most of a second or more
// on a loaded machine). Kept in the system's temporary folder under the
// size and time of the murmurd binary, for every test process; each process
// that finds none makes one and renames it into place whole. Empty when it
// cannot be made: servers then start from a fresh database.
std::string TemplateDatabase() {
  static std::mutex mu;
  static std::optional<std::string> made;
  std::lock_guard lock(mu);
  if (made) return *made;
  // The result is set to empty before any work, so a failure is remembered and later calls in this
  // process go straight to fresh databases.
  made = "";
  struct stat binary {};
  if (stat(kMurmurd, &binary) != 0) return "";
  const std::string file = (fs::temp_directory_path() / ("kivo-murmur-template-" + std::to_string(binary.st_size) +
                                                         "-" + std::to_string(binary.st_mtime) + ".sqlite"))
                               .string();
  // Another test process may already have made it; a file that exists is only there whole, because
  // of the rename below.
  if (fs::exists(file)) return *made = file;
  try {
    TempDir dir("kivo-murmur-template");
    const int port = FreeLoopbackPort();
    WriteFile(dir.File("murmur.ini"), "host=127.0.0.1\nport=" + std::to_string(port) +
                                          "\ndatabase=" + dir.File("murmur.sqlite") +
                                          "\nlogfile=" + dir.File("murmur.log") + "\nbonjour=false\n");
    dir.ChownTo(kMurmurUser);
    const pid_t pid = Spawn({kMurmurd, "-ini", dir.File("murmur.ini"), "-fg"}, dir.File("stdout.log"));
    if (pid < 0) return "";
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool up = false;
    // The loop ends when murmurd listens, when the minute is up, or when the child has ended;
    // waitpid returns nonzero in the last case.
    while (!(up = ListensOn(pid, port)) && std::chrono::steady_clock::now() < deadline &&
           waitpid(pid, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGTERM on success lets murmurd shut down normally and leave a complete database; a murmurd
    // that never listened is killed outright.
    kill(pid, up ? SIGTERM : SIGKILL);
    const bool ended = ReapWithin(pid, std::chrono::seconds(10), &status);
    if (!ended) {
      kill(pid, SIGKILL);
      ReapWithin(pid, std::chrono::seconds(5), &status);
    }
    if (!up || !ended || !WIFEXITED(status)) return "";
    // The certificate and key rows are deleted, so each server copying the template makes or gets
    // its own; ".timeout 5000" waits up to 5 s for a database lock.
    if (RunCommand({"sqlite3", "-cmd", ".timeout 5000", dir.File("murmur.sqlite"),
                    "delete from config where key in ('certificate','key')"}) != 0) {
      return "";
    }
    // The copy goes to a part file named with the pid and is then renamed within the same folder,
    // so other processes see either no template or the whole file.
    const std::string part = file + "." + std::to_string(getpid()) + ".part";
    fs::copy_file(dir.File("murmur.sqlite"), part, fs::copy_options::overwrite_existing);
    fs::rename(part, file);
    return *made = file;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

bool TcpPortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Waits with no time limit, retrying only on EINTR; returns the exit code, or -1 when the program
// could not start, the wait failed, or a signal ended it.
int RunCommand(const std::vector<std::string>& argv, const std::string& log_file) {
  pid_t pid = Spawn(argv, log_file);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CertAuthority::CertAuthority(const std::string& name)
    : dir_("kivo-ca"), ca_cert_(dir_.File("ca.pem")), ca_key_(dir_.File("ca.key")) {
  const std::string log = dir_.File("openssl.log");
  int rc = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key_, "-out",
                       ca_cert_, "-days", "2", "-subj", "/CN=" + name, "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      log);
  // Every openssl step writes to the same log, so the error text can include output from earlier
  // steps; the certificates are valid for two days.
  if (rc != 0) throw Failure("openssl could not make the CA: " + ReadFile(log));
  // Anyone may read the CA certificate (the client runs as this user, but
  // the folder is private to root by mkdtemp).
  chmod(dir_.path().c_str(), 0755);
}

CertFiles CertAuthority::Issue(const std::string& base, const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses) const {
  CertFiles files{dir_.File(base + ".pem"), dir_.File(base + ".key")};
  const std::string csr = dir_.File(base + ".csr");
  const std::string ext = dir_.File(base + ".ext");
  const std::string log = dir_.File("openssl.log");
  std::string san = Join(dns_names, "DNS:");
  std::string ips = Join(ip_addresses, "IP:");
  if (!ips.empty()) san += (san.empty() ? "" : ",") + ips;
  WriteFile(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  // The subject name is the first DNS name, or "kivo-test" when only addresses are given.
  const std::string cn = dns_names.empty() ? "kivo-test" : dns_names.front();
  int rc = RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", files.key, "-out", csr, "-subj", "/CN=" + cn},
                      log);
  // Signing runs only when the key and request were made; -CAcreateserial creates the serial file
  // in the CA folder on first use.
  if (rc == 0) {
    rc = RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert_, "-CAkey", ca_key_,
                     "-CAcreateserial", "-out", files.cert, "-days", "2", "-extfile", ext},
                    log);
  }
  if (rc != 0) throw Failure("openssl could not issue " + base + ": " + ReadFile(log));
  return files;
}

// Makes a self-signed certificate, then writes the certificate followed by its key into one PEM
// file, the path returned.
std::string MakeClientIdentity(const TempDir& dir, const std::string& base, const std::string& cn) {
  const std::string key = dir.File(base + ".key");
  const std::string cert = dir.File(base + ".crt");
  const std::string log = dir.File("openssl-" + base + ".log");
  int rc = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn},
                      log);
  if (rc != 0) throw Failure("openssl could not make the identity " + base + ": " + ReadFile(log));
  const std::string pem = dir.File(base + ".pem");
  WriteFile(pem, ReadFile(cert) + ReadFile(key));
  return pem;
}

CertFiles CertAuthority::IssueLocalhost(const std::string& base) const {
  return Issue(base, {"localhost"}, {"127.0.0.1"});
}

MurmurServer::MurmurServer(const CertAuthority& ca, MurmurOptions options)
    : ca_file_(ca.ca_file()), options_(std::move(options)), dir_("kivo-murmur"),
      port_(FreeLoopbackPort()) {
  if (!options_.own_certificate) {
    CertFiles source = options_.cert.cert.empty() ? ca.IssueLocalhost("murmur") : options_.cert;
    fs::copy_file(source.cert, dir_.File("server.pem"), fs::copy_options::overwrite_existing);
    fs::copy_file(source.key, dir_.File("server.key"), fs::copy_options::overwrite_existing);
  }
  WriteIni();
  const std::string database = TemplateDatabase();
  if (!database.empty()) {
    std::error_code error;
    // This is true only when the copy succeeded; Start relies on it to decide whether the tables
    // already exist.
    from_template_ = fs::copy_file(database, dir_.File("murmur.sqlite"), error) && !error;
  }
  // Ownership is handed over last, after the ini, certificate and database copies are all in
  // place.
  dir_.ChownTo(kMurmurUser);
}

MurmurServer::~MurmurServer() { Stop(); }

void MurmurServer::WriteIni() const {
  std::string ini = "host=127.0.0.1\nport=" + std::to_string(port_) + "\ndatabase=" + dir_.File("murmur.sqlite") +
                    "\nlogfile=" + dir_.File("murmur.log") + "\nbonjour=false\n";
  // With own_certificate no sslCert or sslKey is written, so murmurd makes its own certificate and
  // stores it in its database.
  if (!options_.own_certificate) {
    ini += "sslCert=" + dir_.File("server.pem") + "\nsslKey=" + dir_.File("server.key") + "\n";
  }
  if (!options_.server_password.empty()) ini += "serverpassword=" + options_.server_password + "\n";
  if (!options_.autoban) ini += "autobanAttempts=0\n";
  if (options_.cert_required) ini += "certrequired=true\n";
  if (options_.bandwidth > 0) ini += "bandwidth=" + std::to_string(options_.bandwidth) + "\n";
  if (options_.text_message_length > 0) {
    ini += "textmessagelength=" + std::to_string(options_.text_message_length) + "\n";
  }
  WriteFile(dir_.File("murmur.ini"), ini);
}

void MurmurServer::Start(std::chrono::milliseconds timeout) {
  // A second Start while running does nothing; it does not restart the server or apply changed
  // options.
  if (running()) return;
  if (!options_.channels.empty() && !channels_added_) {
    // a fresh database gets its tables at murmurd's first start
    if (!from_template_) {
      // Without the template the database has no tables yet, so one launch and stop creates them
      // before the channel rows are inserted.
      Launch(timeout);
      Stop();
    }
    AddChannels();
    channels_added_ = true;
  }
  Launch(timeout);
}

void MurmurServer::AddChannels() {
  // server 1 is the one virtual server a fresh database holds
  std::string sql = "BEGIN;";
  for (const MurmurChannel& c : options_.channels) {
    std::string name;
    // Single quotes are doubled for the SQL literal: O'Brien becomes O''Brien.
    for (char ch : c.name) name += ch == '\'' ? std::string("''") : std::string(1, ch);
    sql += "INSERT INTO channels VALUES(1," + std::to_string(c.id) + "," + std::to_string(c.parent) + ",'" + name +
           "',1);";
    // priority 1, group "all", nothing granted, Enter (4) revoked
    if (c.enter_denied) sql += "INSERT INTO acl VALUES(1," + std::to_string(c.id) + ",1,NULL,'all',1,1,0,4);";
  }
  sql += "COMMIT;";
  const std::string log = dir_.File("sqlite.log");
  if (RunCommand({"sqlite3", dir_.File("murmur.sqlite"), sql}, log) != 0) {
    throw Failure("sqlite3 could not add the channels: " + ReadFile(log));
  }
  // Ownership is reapplied because sqlite3 ran as this process's user and may have made files in
  // the folder.
  dir_.ChownTo(kMurmurUser);
}

void MurmurServer::Launch(std::chrono::milliseconds timeout) {
  // murmurd -fg writes its log to standard output; keep it next to the ini.
  pid_ = Spawn({kMurmurd, "-ini", dir_.File("murmur.ini"), "-fg"}, dir_.File("stdout.log"));
  if (pid_ < 0) throw Failure("cannot start murmurd");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // this murmurd's own socket: another test's server on the same port would
  // answer too, and go away with its test
  while (!ListensOn(pid_, port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has already been reaped here, so the pid is cleared without a kill.
      pid_ = -1;
      throw Failure("murmurd ended at start-up:\n" + Log());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      throw Failure("murmurd did not open port " + std::to_string(port_) + ":\n" + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // murmurd writes the certificate it made to its database only after it
  // listens (seconds after, on a loaded machine): a Stop before that would
  // leave none there to read, and the next Start would make another.
  while (options_.own_certificate && !OwnCertificateStored()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      throw Failure("murmurd did not store the certificate it made:\n" + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool MurmurServer::OwnCertificateStored() const {
  const std::string out = dir_.File("stored.txt");
  std::error_code error;
  fs::remove(out, error);  // RunCommand appends to its log file
  const int rc = RunCommand({"sqlite3", "-cmd", ".timeout 5000", dir_.File("murmur.sqlite"),
                             "select count(*) from config where server_id=1 and key in ('certificate','key')"},
                            out);
  // Both the certificate and key rows must be present: sqlite3's output must begin with the count
  // 2.
  return rc == 0 && ReadFile(out).rfind("2", 0) == 0;
}

// Waits `grace` for the process to end, then sends SIGKILL and waits up to 5 s more; the pid is
// cleared either way, so a second call does nothing.
void MurmurServer::Signal(int sig, std::chrono::milliseconds grace) noexcept {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  int status = 0;
  if (!ReapWithin(pid_, grace, &status)) {
    kill(pid_, SIGKILL);
    ReapWithin(pid_, std::chrono::seconds(5), &status);
  }
  pid_ = -1;
}

void MurmurServer::Stop() noexcept { Signal(SIGTERM, std::chrono::seconds(5)); }

// SIGKILL cannot be caught, so the grace here only bounds the wait to reap the process.
void MurmurServer::Kill() noexcept { Signal(SIGKILL, std::chrono::seconds(5)); }

std::string MurmurServer::Log() const { return ReadFile(dir_.File("stdout.log")); }

// Reads the certificate murmurd stored in its database, and requires a stopped server; the
// returned file holds sqlite3's output with the PEM text.
std::string MurmurServer::OwnCertificateFile() const {
  if (running()) throw Failure("OwnCertificateFile needs the server stopped");
  const std::string file = dir_.File("own.pem");
  // RunCommand appends to its log file
  fs::remove(file);
  int rc = RunCommand({"sqlite3", "-cmd", ".timeout 5000", dir_.File("murmur.sqlite"),
                       "select value from config where server_id=1 and key='certificate'"},
                      file);
  if (rc != 0 || ReadFile(file).find("BEGIN CERTIFICATE") == std::string::npos) {
    throw Failure("no certificate in murmurd's database: " + ReadFile(file));
  }
  return file;
}

// With both rows gone, the next start makes murmurd create and store a new certificate and key.
void MurmurServer::RenewOwnCertificate() const {
  if (running()) throw Failure("RenewOwnCertificate needs the server stopped");
  const std::string log = dir_.File("sqlite.log");
  int rc = RunCommand({"sqlite3", "-cmd", ".timeout 5000", dir_.File("murmur.sqlite"),
                       "delete from config where server_id=1 and key in ('certificate','key')"},
                      log);
  if (rc != 0) throw Failure("sqlite3 could not forget the certificate: " + ReadFile(log));
}

void MurmurServer::TakeOwnCertificateOf(const MurmurServer& other) const {
  if (running() || other.running()) throw Failure("TakeOwnCertificateOf needs both servers stopped");
  const std::string log = dir_.File("sqlite.log");
  std::string from;
  // The other server's database path becomes an SQL string literal here, so any single quote in it
  // is doubled.
  for (char ch : other.dir_.File("murmur.sqlite")) from += ch == '\'' ? std::string("''") : std::string(1, ch);
  const std::string which = "where server_id=1 and key in ('certificate','key')";
  // Inside one transaction, this server's certificate and key rows are replaced by the other
  // server's, so the two then present the same certificate.
  int rc = RunCommand({"sqlite3", "-cmd", ".timeout 5000", dir_.File("murmur.sqlite"),
                       "attach '" + from + "' as other; begin; delete from config " + which +
                           "; insert into config select * from other.config " + which + "; commit;"},
                      log);
  if (rc != 0) throw Failure("sqlite3 could not copy the certificate: " + ReadFile(log));
  dir_.ChownTo(kMurmurUser);
}

// openssl prints the colon-separated digest after an '='; only its hex digits are kept, in lower
// case, so "AB:CD" becomes "abcd". A SHA-256 digest must come to exactly 64 characters.
std::string Sha256Fingerprint(const std::string& cert_file) {
  TempDir dir("kivo-fp");
  const std::string out = dir.File("fp.txt");
  int rc = RunCommand({"openssl", "x509", "-in", cert_file, "-noout", "-fingerprint", "-sha256"}, out);
  const std::string text = ReadFile(out);
  const std::size_t eq = text.find('=');
  if (rc != 0 || eq == std::string::npos) throw Failure("openssl could not read " + cert_file + ": " + text);
  std::string hex;
  for (char c : text.substr(eq + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 64) throw Failure("unexpected fingerprint: " + text);
  return hex;
}

}  // namespace kivo::testing
