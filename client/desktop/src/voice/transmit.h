// When the microphone's frames are sent: the transmit mode (continuous,
// voice activity, push to talk), self-mute and self-deafen, which the page
// commands set in TransmitControl, and the gate that the capture pipeline
// asks before it encodes each 10 ms frame.
//
// Continuous sends every frame, as the engine always has. Voice activity
// sends speech: a frame is speech when its level reaches the user's
// threshold and libspeexdsp's preprocessor (noise estimate, denoise) judges
// it likely speech; a burst goes on for kHoldFrames after the last speech
// frame and starts with the kPreRollFrames heard just before the onset, so
// that the first syllable is not cut. Push to talk sends while the page's
// button, a key in the window or the global key is held. Muted or deafened,
// nothing is sent in any mode. While nothing is sent nothing is encoded; the
// first frame after a burst is sent marked as its last. A mute or a deafen
// ends a burst at once: nothing heard after it leaves, but one frame of
// silence goes out marked as the last, so that listeners stop at once, as
// at the end of any other burst.
#pragma once

#include <speex/speex_preprocess.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/voice/codec.h"

namespace desktop::voice {

enum class TransmitMode : int { kContinuous = 0, kVoiceActivity = 1, kPushToTalk = 2 };

// The voice-activity threshold's range and default, in dB below full scale.
inline constexpr int kLeastThresholdDb = -60;
inline constexpr int kDefaultThresholdDb = -40;
// A burst goes on this long after the last frame of speech (300 ms).
inline constexpr int kHoldFrames = 30;
// Frames kept from before the onset of speech and sent ahead of it (50 ms).
inline constexpr std::size_t kPreRollFrames = 5;
// The preprocessor's speech probability (percent) from which a loud enough
// frame is speech: speech reaches 90 and more from its first frame, steady
// noise stays below 60 once the preprocessor has learnt it (within about a
// second).
inline constexpr int kSpeechProbability = 70;
// The level reported for digital silence.
inline constexpr float kSilenceDb = -96.0f;

// Set by the page commands and the key watcher, read by the capture pipeline
// before each frame and by the page's status command; plain atomics, no lock.
struct TransmitControl {
  std::atomic<bool> muted{false};
  std::atomic<bool> deafened{false};
  std::atomic<int> mode{static_cast<int>(TransmitMode::kContinuous)};
  std::atomic<int> threshold_db{kDefaultThresholdDb};
  // Push to talk: the page's button, a key while the window has focus, the
  // key while another window has it.
  std::atomic<bool> button_held{false};
  std::atomic<bool> key_held{false};
  std::atomic<bool> global_key_held{false};

  // Written by the pipeline: voice is being sent, and the loudest frame
  // level (dB below full scale) since the status was last read.
  std::atomic<bool> sending{false};
  std::atomic<float> peak_db{kSilenceDb};
  // Counts the changes of `sending` (set_sending), so that a SendingWatch
  // can sleep until the next one instead of polling.
  std::atomic<std::uint32_t> sending_changes{0};
};

// Sets control.sending; on a change (only then) counts it in
// sending_changes and wakes whoever waits on that. Takes no lock and
// allocates nothing, so the audio thread may call it: the wake-up is an
// atomic add and a futex wake, once per edge and never per frame.
void set_sending(TransmitControl& control, bool sending);

// The level of a 16-bit frame: 20 log10 of its RMS over full scale, at
// least kSilenceDb.
float frame_level_db(std::span<const std::int16_t> frame);

// libspeexdsp's preprocessor on 480-sample frames at 48 kHz, with its noise
// suppression: the probability (percent) that a frame is speech.
class SpeechDetector {
 public:
  // Fails with "could not create speech detector".
  static platform::Result<SpeechDetector> Create();
  // Runs the preprocessor on a copy of `frame` (kFrameSamples samples); the
  // frame itself is left as it is. Allocates nothing.
  int SpeechPercent(std::span<const std::int16_t> frame);

 private:
  struct Free {
    void operator()(SpeexPreprocessState* s) const noexcept { speex_preprocess_state_destroy(s); }
  };
  explicit SpeechDetector(SpeexPreprocessState* s) : state_(s) {}
  std::unique_ptr<SpeexPreprocessState, Free> state_;
};

// The per-stream half: decides frame by frame what goes out. Owned by the
// capture pipeline; used on its thread only.
class TransmitGate {
 public:
  // What to do with one frame. `preroll` frames (oldest first, each
  // kFrameSamples) go out first, then the frame itself when `send`, marked
  // as the burst's last when `last`. `restart` asks for a fresh encoder
  // state before a burst. `cut`: a mute or a deafen ended the burst; the
  // frame itself stays, and a frame of silence goes out marked as the last.
  struct Decision {
    bool send = false;
    bool last = false;
    bool restart = false;
    std::size_t preroll = 0;
    bool cut = false;
  };

  // Fails as SpeechDetector::Create does.
  static platform::Result<TransmitGate> Create(std::shared_ptr<TransmitControl> control);

  // Decides for one frame of kFrameSamples samples. Allocates nothing.
  Decision Decide(std::span<const std::int16_t> frame);
  // The i-th of the `preroll` frames of the last decision, oldest first.
  std::span<const std::int16_t> PreRoll(std::size_t i) const;

 private:
  TransmitGate(std::shared_ptr<TransmitControl> control, SpeechDetector detector)
      : control_(std::move(control)), detector_(std::move(detector)) {}
  // Keeps `frame` among the last kPreRollFrames while nothing is sent.
  void Remember(std::span<const std::int16_t> frame);
  void Publish(float level_db);

  std::shared_ptr<TransmitControl> control_;
  SpeechDetector detector_;
  bool sending_ = false;
  int hold_ = 0;
  std::array<std::array<std::int16_t, kFrameSamples>, kPreRollFrames> ring_{};
  std::size_t ring_next_ = 0;
  std::size_t ring_count_ = 0;
  // Where the pre-roll of the last decision starts in ring_.
  std::size_t preroll_first_ = 0;
};

}  // namespace desktop::voice
