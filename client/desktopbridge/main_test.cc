// The built kivo-bridge program, driven as its parent drives it: through its
// standard input, output and error only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

// One kivo-bridge process with all three standard streams piped.
class bridgeProcess {
 public:
  bridgeProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    for (int* fds : {in, out, err}) {
      if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(KIVO_BRIDGE_PATH), nullptr};
    if (posix_spawn(&pid_, KIVO_BRIDGE_PATH, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~bridgeProcess() {
    CloseInput();
    CloseOutput();
    if (pid_ > 0) Wait();
    ::close(err_);
  }

  void Send(std::string_view lines) { ASSERT_TRUE(TrySend(lines)); }
  // False when the program no longer reads its input.
  bool TrySend(std::string_view lines) {
    while (!lines.empty()) {
      const ssize_t n = ::write(in_, lines.data(), lines.size());
      if (n <= 0) return false;
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void CloseOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // Everything up to the end of the stream.
  std::string ReadOutput() { return readAll(out_); }
  std::string ReadErrors() { return readAll(err_); }
  // The raw wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  static std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(KivoBridge, AnswersAndExitsWithZeroWhenInputCloses) {
  bridgeProcess p;
  p.Send("{\"cmd\":\"get_state\",\"id\":1}\n"
         "{\"cmd\":\"bogus\",\"id\":2}\r\n"
         "{\"cmd\":\"send_voice\",\"opus_b64\":\"AQID\"}\n"
         "{\"cmd\":\"get_channels\",\"id\":3}");
  p.CloseInput();
  EXPECT_EQ(p.ReadOutput(),
            "{\"type\":\"response\",\"id\":1,\"ok\":true,\"data\":\"0\"}\n"
            "{\"type\":\"response\",\"id\":2,\"ok\":false,\"error\":\"unknown command: bogus\"}\n"
            "{\"type\":\"response\",\"id\":3,\"ok\":true,\"data\":\"[]\"}\n");
  EXPECT_TRUE(ExitedWithZero(p.Wait()));
  EXPECT_EQ(p.ReadErrors(), "");
}

// Nothing listens on port 1, so the connect fails; with voice debugging on,
// neither the events, the reply nor the diagnostics may carry the password.
TEST(KivoBridge, NeverShowsThePassword) {
  const std::string password = "s3cret-Pa55";
  bridgeProcess p;
  p.Send("{\"cmd\":\"set_voice_debug\",\"id\":1,\"enabled\":true}\n"
         "{\"cmd\":\"connect\",\"id\":2,\"host\":\"127.0.0.1\",\"port\":1,\"username\":\"u\","
         "\"password\":\"" + password + "\"}\n");
  p.CloseInput();
  const std::string out = p.ReadOutput();
  EXPECT_NE(out.find("{\"type\":\"response\",\"id\":2,\"ok\":false,"), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos) << out;
  EXPECT_TRUE(ExitedWithZero(p.Wait()));
  const std::string err = p.ReadErrors();
  EXPECT_EQ(err.find(password), std::string::npos) << err;
}

// A parent that stops reading costs the lines, not the process.
TEST(KivoBridge, SurvivesAClosedOutput) {
  bridgeProcess p;
  p.CloseOutput();
  for (int i = 0; i < 100; ++i) p.Send("{\"cmd\":\"get_state\",\"id\":1}\n");
  p.CloseInput();
  const int status = p.Wait();
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  EXPECT_TRUE(ExitedWithZero(status));
}

// An over-long line ends the program as if its input had ended, though the
// input is still open.
TEST(KivoBridge, OverLongLineEndsItInOrder) {
  bridgeProcess p;
  // the program stops reading part way, so this write may fail
  p.TrySend("{\"cmd\":\"get_state\",\"id\":1}\n" + std::string(1048576, ' ') +
            "\n{\"cmd\":\"get_state\",\"id\":2}\n");
  EXPECT_EQ(p.ReadOutput(), "{\"type\":\"response\",\"id\":1,\"ok\":true,\"data\":\"0\"}\n");
  EXPECT_TRUE(ExitedWithZero(p.Wait()));
}

}  // namespace
