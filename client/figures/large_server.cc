// kivo-bridge on a large server: the scripted server announces N channels
// and N/2 users before its ServerSync, and this prints per size the bytes
// the sidecar wrote on standard output, the time from the connect request
// to Connected and to its last table event, and the sidecar's CPU. Not a
// test: it asserts nothing.
//
//   large_server [sizes...]          (default 500 2000 8000)
//   KIVO_FIGURE_BRIDGE=PATH large_server ...   (another kivo-bridge)
//
// It reads the sidecar's output itself, counting bytes and looking only at
// each line's head, so that even a sidecar that writes gigabytes fits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/murmur_fixture.h"
#include "client/testing/proc_cpu.h"
#include "client/testing/scripted_server.h"

extern char** environ;

namespace {

using namespace kivo::testing;
using namespace std::chrono_literals;

// What the reader has seen so far.
struct Seen {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> connected_ns{-1};   // since start, the state_change 3
  std::atomic<std::int64_t> last_table_ns{-1};  // since start, the last table event
  std::atomic<std::int64_t> last_line_ns{-1};
  std::atomic<std::uint64_t> table_events{0};
  std::atomic<std::uint64_t> last_channels_line{0};  // bytes of the last channels_update
  std::atomic<std::uint64_t> last_users_line{0};     // bytes of the last users_update
  std::atomic<bool> closed{false};
};

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child Spawn(const std::string& path, const std::string& ca_file) {
  int in[2], out[2];
  // Close-on-exec, so that the child holds no end of its own stdin open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "SSL_CERT_FILE=", 14) != 0) env.emplace_back(*e);
  }
  env.push_back("SSL_CERT_FILE=" + ca_file);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

void ReadOutput(int fd, Clock::time_point start, Seen* seen) {
  std::vector<char> buf(1 << 20);
  std::string head;  // the first bytes of the current line
  std::uint64_t line_len = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    seen->bytes += static_cast<std::uint64_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = buf[static_cast<std::size_t>(i)];
      ++line_len;
      if (ch != '\n') {
        if (head.size() < 64) head.push_back(ch);
        continue;
      }
      const auto now = (Clock::now() - start).count();
      seen->last_line_ns = now;
      if (head.rfind(R"({"type":"event","event":"state_change","state":3)", 0) == 0) seen->connected_ns = now;
      const bool channels = head.rfind(R"({"type":"event","event":"channels_update")", 0) == 0;
      const bool users = head.rfind(R"({"type":"event","event":"users_update")", 0) == 0;
      if (channels) seen->last_channels_line = line_len;
      if (users) seen->last_users_line = line_len;
      if (channels || users) {
        seen->last_table_ns = now;
        ++seen->table_events;
      }
      head.clear();
      line_len = 0;
    }
  }
  seen->closed = true;
}

double Seconds(std::int64_t ns) { return ns < 0 ? -1 : static_cast<double>(ns) / 1e9; }

// One run at `channels` channels and half as many users.
void Measure(const std::string& bridge_path, int channels) {
  CertAuthority ca;
  ScriptedServer server(ca.IssueLocalhost());
  Child child = Spawn(bridge_path, ca.ca_file());
  const Clock::time_point start = Clock::now();
  Seen seen;
  std::thread reader(ReadOutput, child.out, start, &seen);
  const double cpu_before = ProcessCpuSeconds(child.pid);

  const std::string connect = R"({"cmd":"connect","id":1,"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                              R"(,"username":"kivo"})"
                              "\n";
  bool ok = write(child.in, connect.data(), connect.size()) == static_cast<ssize_t>(connect.size());
  ok = ok && server.WaitForClient();
  HandshakeOptions options;
  options.send_channels = false;
  options.send_user = false;
  options.send_sync = false;
  ok = ok && server.Handshake(options);
  // The tree: a root, then every channel under a parent a few levels up.
  ok = ok && server.SendChannelState(0, "Root", std::nullopt);
  for (int id = 1; ok && id < channels; ++id) {
    ok = server.SendChannelState(static_cast<std::uint32_t>(id), "Channel " + std::to_string(id),
                                 static_cast<std::uint32_t>(id / 8));
  }
  const int users = channels / 2;
  for (int s = 1; ok && s <= users; ++s) {
    ok = server.SendUserState(static_cast<std::uint32_t>(s), "user" + std::to_string(s),
                              static_cast<std::uint32_t>((s * 7) % channels));
  }
  ok = ok && server.SendServerSync(1);
  // Done once the output has been quiet for 2 s after Connected (at most 10 min).
  const Clock::time_point give_up = Clock::now() + 600s;
  while (ok && Clock::now() < give_up && !seen.closed) {
    std::this_thread::sleep_for(100ms);
    const auto now = (Clock::now() - start).count();
    if (seen.connected_ns >= 0 && now - seen.last_line_ns > std::chrono::nanoseconds(2s).count()) break;
  }
  const double cpu = ProcessCpuSeconds(child.pid) - cpu_before;
  const std::uint64_t final_tables = seen.last_channels_line + seen.last_users_line;
  std::printf("%6d channels %5d users   %14llu bytes   %10.1f x the final tables   %4llu table events   "
              "Connected %7.3f s   last table event %7.3f s   sidecar CPU %7.2f s%s\n",
              channels, users, static_cast<unsigned long long>(seen.bytes.load()),
              final_tables == 0 ? 0.0 : static_cast<double>(seen.bytes.load()) / static_cast<double>(final_tables),
              static_cast<unsigned long long>(seen.table_events.load()), Seconds(seen.connected_ns),
              Seconds(seen.last_table_ns), cpu, ok ? "" : "   (the run failed)");
  std::fflush(stdout);
  close(child.in);
  server.CloseClient();
  reader.join();
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* other = std::getenv("KIVO_FIGURE_BRIDGE");
  const std::string path = other != nullptr ? other : KIVO_BRIDGE_PATH;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {500, 2000, 8000};
  std::printf("kivo-bridge %s\n", path.c_str());
  for (int n : sizes) Measure(path, n);
  return 0;
}
