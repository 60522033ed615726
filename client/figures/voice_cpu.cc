// Measures the processor time of the desktop program's voice work: two
// desktop cores in this process (A talking, B listening through murmurd)
// and their two kivo-bridge processes, as user + system seconds per second
// of wall time, while speech is fed to the microphone and again while both
// are connected with audio stopped. Beside them, the PulseAudio daemon's own
// time: with audio running and nobody talking it serves only our two streams
// (A's microphone, B's speaker); while A talks it also serves the paplay
// that feeds the microphone. murmurd and paplay are not counted.
//
// Usage: voice_cpu [seconds per phase, default 10]
//
// Last comes a three-way call: a third core joins, and all three capture and
// play, so each sends a frame every 10 ms and mixes the other two, while
// speech is fed to the one microphone they share; the third kivo-bridge is
// counted with the other two.
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "client/desktop/src/lib/testing/voice_rig.h"
#include "client/testing/proc_cpu.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

double SelfSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Phase {
  double cores = 0.0;    // this process
  double bridges = 0.0;  // both kivo-bridge processes
  double server = 0.0;   // the PulseAudio daemon
};

Phase Measure(desktop::voice::rig::TwoCores& rig, std::chrono::seconds length) {
  const int pa = rig.a.sidecar_pid(), pb = rig.b.sidecar_pid();
  const double self0 = SelfSeconds(), b0 = kt::ProcessCpuSeconds(pa) + kt::ProcessCpuSeconds(pb);
  const double s0 = rig.pulse().CpuSeconds();
  const auto begin = SteadyClock::now();
  std::this_thread::sleep_for(length);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  return {(SelfSeconds() - self0) / wall, (kt::ProcessCpuSeconds(pa) + kt::ProcessCpuSeconds(pb) - b0) / wall,
          (rig.pulse().CpuSeconds() - s0) / wall};
}

void Print(const char* name, const Phase& p) {
  std::printf("%-28s desktop cores %.2f %%, kivo-bridges %.2f %%, together %.2f %% of one core; pulseaudio %.2f %%\n",
              name, p.cores * 100, p.bridges * 100, (p.cores + p.bridges) * 100, p.server * 100);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 10);
  try {
    desktop::voice::rig::TwoCores rig(KIVO_BRIDGE_PATH);
    kt::TempDir dir("kivo-cpu");
    const std::string speech = dir.File("speech.wav");
    kt::MakeSpeech(speech,
                   "The quick brown fox jumps over the lazy dog. Seven silver swans swam silently seaward. "
                   "Voice over the network, ten milliseconds at a time.");

    std::this_thread::sleep_for(2s);
    Print("connected, audio stopped:", Measure(rig, length));

    rig.StartAudio();
    std::this_thread::sleep_for(2s);
    Print("audio running, silent:", Measure(rig, length));
    std::atomic<bool> talking{true};
    std::thread feeder([&] {
      while (talking) {
        kt::PulsePlayer player(rig.pulse(), speech);
        player.Wait(30s);
      }
    });
    Print("A talks, B listens:", Measure(rig, length));
    talking = false;
    feeder.join();
    rig.StopAudio();
    std::this_thread::sleep_for(1s);
    Print("audio stopped again:", Measure(rig, length));

    desktop::lib::testing::ProgramHost c(rig.program_dir());
    rig.Join(c, "carol");
    desktop::bridge::testing::TestHost* call[] = {&rig.a, &rig.b, &c};
    for (auto* host : call) {
      desktop::voice::rig::Call(*host, "kivo_voice_start_playback");
      desktop::voice::rig::Call(*host, "kivo_voice_start_capture");
    }
    std::this_thread::sleep_for(2s);
    std::jthread speaking([&](std::stop_token stop) {
      while (!stop.stop_requested()) kt::PulsePlayer(rig.pulse(), speech).Wait(30s);
    });
    const double c0 = kt::ProcessCpuSeconds(c.sidecar_pid());
    const auto begin = SteadyClock::now();
    Phase three = Measure(rig, length);
    three.bridges += (kt::ProcessCpuSeconds(c.sidecar_pid()) - c0) /
                     std::chrono::duration<double>(SteadyClock::now() - begin).count();
    Print("three-way call, all talk:", three);
    speaking = {};
    for (auto* host : call) {
      desktop::voice::rig::Call(*host, "kivo_voice_stop_capture");
      desktop::voice::rig::Call(*host, "kivo_voice_stop_playback");
    }
    desktop::voice::rig::Call(c, "kivo_disconnect");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voice_cpu: %s\n", e.what());
    return 1;
  }
}
