// A private PulseAudio daemon with virtual devices for the voice suites: the
// default microphone "mic" is fed through the null sink "micsrc" (play into
// it with PulsePlayer), the default speaker is the null sink "spk" (record
// its monitor "spk.monitor" with PulseRecorder). Each daemon lives in a
// folder of its own (runtime, state, home and configuration), so suites run
// side by side and never touch a user's daemon; it is stopped by its process
// id. Test audio is made on the spot with sox and espeak-ng.
//
// Set-up failures throw std::runtime_error; destructors never throw; every
// wait has a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/testing/murmur_fixture.h"

namespace kivo::testing {

struct PulseOptions {
  // The daemon's sample rate: its default and alternate rate, at which all
  // its devices run.
  std::uint32_t rate = 48000;
  // Channel count of the default source "mic" and of the speaker "spk".
  std::uint16_t mic_channels = 1;
  std::uint16_t speaker_channels = 2;
};

class PulseServer {
 public:
  // Starts the daemon and waits up to `timeout` until it answers and has its
  // default devices set.
  explicit PulseServer(PulseOptions options = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer();

  // SIGTERM, then SIGKILL if it has not ended within 5 s; reaps it (a
  // paused daemon is resumed first).
  void Stop() noexcept;
  // An audio server that stops answering: SIGSTOP, and SIGCONT to go on.
  // Its socket still takes connections meanwhile.
  void Pause() const;
  void Resume() const;
  // An audio server that dies: SIGKILL, reaped; its clients see their
  // connection end.
  void Kill() noexcept;
  // Starts the daemon again in the same folder, on the same socket, with
  // the same devices and defaults, and waits as the constructor does.
  void Restart(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const PulseOptions& options() const { return options_; }

  // The environment a client of this daemon needs: PULSE_SERVER, and a
  // client configuration without autospawn.
  std::map<std::string, std::string> ClientEnv() const;
  // Sets ClientEnv() in this process, for the audio code under test; call
  // it before any audio thread runs. The destructor does not undo it.
  void UseInThisProcess() const;

  // Runs pactl against this daemon; its standard output, or throws.
  std::string Pactl(const std::vector<std::string>& args) const;
  // Unloads the module that made the sink or source `name` ("spk", "mic",
  // "micsrc"); false when there is none.
  bool UnloadDevice(const std::string& name) const;
  // Unloads the native protocol module, which cuts off every client.
  bool UnloadProtocol() const;
  // The streams of `kind` ("source-outputs": recording, "sink-inputs":
  // playing) that clients have open, or only those of the process `pid`.
  int CountStreams(const std::string& kind, pid_t pid = 0) const;
  // Everything the daemon logged so far.
  std::string Log() const;
  // User + system seconds the daemon has used so far: the audio server's own
  // cost of the streams on it. Precondition: running().
  double CpuSeconds() const;
  const std::string& dir() const { return dir_.path(); }

 private:
  // Starts the daemon and waits until it answers.
  void Launch(std::chrono::milliseconds timeout);
  bool UnloadModuleWhere(const std::string& needle) const;

  PulseOptions options_;
  TempDir dir_;
  pid_t pid_ = -1;
};

// A program run in the background against a PulseServer; killed and reaped
// when the object goes.
class PulseChild {
 public:
  PulseChild(const PulseServer& server, const std::vector<std::string>& argv, const std::string& stdout_file);
  PulseChild(const PulseChild&) = delete;
  PulseChild& operator=(const PulseChild&) = delete;
  ~PulseChild();
  // Waits up to `limit` for the end; true when it ended with status 0.
  bool Wait(std::chrono::milliseconds limit);
  // SIGINT (paplay and parec flush and stop on it), then SIGKILL after 2 s.
  void Interrupt() noexcept;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// paplay of a WAV file into `device` (the microphone's feed by default).
class PulsePlayer {
 public:
  PulsePlayer(const PulseServer& server, const std::string& wav, const std::string& device = "micsrc");
  bool Wait(std::chrono::milliseconds limit) { return child_.Wait(limit); }

 private:
  PulseChild child_;
};

// parec of `source` (the speaker's monitor by default) as 16-bit mono at
// `rate`, into a file of its own.
//
// A null sink that no stream asks for a short latency renders in blocks of
// up to 2 s, and a stream that joins it waits out the block before it is
// first played or recorded. A speaker stream opened then is not asked for
// audio for up to 2 s, and whatever the voice engine receives meanwhile is
// heard that much later. Recording the speaker first keeps its blocks at
// the recorder's 100 ms, so a suite that listens to the speaker makes its
// recorder before the speaker opens.
class PulseRecorder {
 public:
  // Returns once parec records: its first samples are in the file. A parec
  // whose stream the daemon lists may not record yet, and whatever is played
  // before it does would be lost from the recording's start. Throws when
  // nothing is recorded within `limit`.
  PulseRecorder(const PulseServer& server, const std::string& source = "spk.monitor", std::uint32_t rate = 48000,
                std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Ends the recording and returns every sample it took.
  std::vector<std::int16_t> Stop();
  // The samples recorded so far.
  std::vector<std::int16_t> Snapshot() const;
  // How many samples are recorded so far.
  std::size_t Recorded() const;
  // Waits up to `limit` until at least `samples` are recorded.
  bool WaitForSamples(std::size_t samples, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  std::string file_;
  PulseChild child_;
};

// Test audio as WAV files of 16-bit mono, made with sox and espeak-ng.
// A sine of `frequency` Hz and `amplitude` (of full scale).
void MakeTone(const std::string& path, double frequency, double seconds, double amplitude = 0.5,
              std::uint32_t rate = 48000);
// Silence.
void MakeSilence(const std::string& path, double seconds, std::uint32_t rate = 48000);
// `text` spoken by espeak-ng, converted to `rate`.
void MakeSpeech(const std::string& path, const std::string& text, std::uint32_t rate = 48000);
// The samples of any audio file sox reads, as 16-bit mono at `rate`.
std::vector<std::int16_t> ReadSamples(const std::string& path, std::uint32_t rate = 48000);
// Writes samples as a 16-bit mono WAV file.
void WriteWav(const std::string& path, const std::vector<std::int16_t>& samples, std::uint32_t rate = 48000);

// Signal measures for the voice suites.
// The RMS of each `window` samples.
std::vector<double> Envelope(const std::vector<std::int16_t>& samples, std::size_t window);
// The Pearson correlation of `b` shifted by `lag` windows against `a`, over
// their overlap; 0 when either is flat there.
double Correlation(const std::vector<double>& a, const std::vector<double>& b, std::size_t lag);
// The lag (0 to max_lag) at which Correlation is largest, and that value.
struct BestLag {
  std::size_t lag = 0;
  double correlation = 0.0;
};
BestLag FindBestLag(const std::vector<double>& a, const std::vector<double>& b, std::size_t max_lag);
// The power of `frequency` in `samples` relative to their total power
// (Goertzel), 0 to 1: near 1 for a pure tone of that frequency.
double ToneShare(const std::vector<std::int16_t>& samples, double frequency, double rate = 48000.0);

}  // namespace kivo::testing
