/*
 * Implements the gate. Decide measures each frame's level and folds it into peak_db, then asks the
 * mode whether the frame is wanted. It then settles mute, the onset of a burst, the end of a burst
 * or a quiet frame, keeping quiet frames in a five-frame ring for pre-roll. Only a change of
 * `sending` goes through set_sending's wake-up.
 */
#include "client/desktop/src/voice/transmit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace desktop::voice {

float frame_level_db(std::span<const std::int16_t> frame) {
  if (frame.empty()) return kSilenceDb;
  double sum = 0.0;
  for (std::int16_t s : frame) sum += static_cast<double>(s) * s;
  // A frame of all 3277 gives an RMS of 0.1, so -20 dB; a frame of all -32768 gives 1, so 0 dB.
  const double rms = std::sqrt(sum / static_cast<double>(frame.size())) / 32768.0;
  // A sum of zero means an all-zero frame, whose log would be minus infinity.
  if (rms <= 0.0) return kSilenceDb;
  return std::max(kSilenceDb, static_cast<float>(20.0 * std::log10(rms)));
}

void set_sending(TransmitControl& control, bool sending) {
  // exchange returns the old value; if it is unchanged there is no edge, so nothing is counted or
  // woken.
  if (control.sending.exchange(sending, std::memory_order_release) == sending) return;
  control.sending_changes.fetch_add(1, std::memory_order_release);
  control.sending_changes.notify_all();
}

platform::Result<SpeechDetector> SpeechDetector::Create() {
  SpeexPreprocessState* state = speex_preprocess_state_init(kFrameSamples, kCodecRate);
  if (state == nullptr) return platform::Fail("could not create speech detector");
  int on = 1, off = 0;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  return SpeechDetector(state);
}

int SpeechDetector::SpeechPercent(std::span<const std::int16_t> frame) {
  // The preprocessor denoises in place: the frame that is sent stays as heard.
  std::array<spx_int16_t, kFrameSamples> copy{};
  // A short frame leaves the rest of the copy zero; samples past kFrameSamples are ignored.
  std::copy_n(frame.begin(), std::min(frame.size(), copy.size()), copy.begin());
  speex_preprocess_run(state_.get(), copy.data());
  int percent = 0;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_GET_PROB, &percent);
  return percent;
}

platform::Result<TransmitGate> TransmitGate::Create(std::shared_ptr<TransmitControl> control) {
  auto detector = SpeechDetector::Create();
  if (!detector.ok()) return platform::Fail(detector.error());
  return TransmitGate(std::move(control), std::move(detector).value());
}

void TransmitGate::Remember(std::span<const std::int16_t> frame) {
  std::copy_n(frame.begin(), std::min(frame.size(), std::size_t{kFrameSamples}), ring_[ring_next_].begin());
  ring_next_ = (ring_next_ + 1) % kPreRollFrames;
  // The count caps at five, so the sixth quiet frame overwrites the oldest.
  ring_count_ = std::min(ring_count_ + 1, kPreRollFrames);
}

std::span<const std::int16_t> TransmitGate::PreRoll(std::size_t i) const {
  return ring_[(preroll_first_ + i) % kPreRollFrames];
}

void TransmitGate::Publish(float level_db) {
  float seen = control_->peak_db.load(std::memory_order_relaxed);
  // On failure `seen` is reloaded; the loop ends once the stored peak is at least this level, so
  // the peak only rises.
  while (level_db > seen && !control_->peak_db.compare_exchange_weak(seen, level_db, std::memory_order_relaxed)) {
  }
}

TransmitGate::Decision TransmitGate::Decide(std::span<const std::int16_t> frame) {
  const float level = frame_level_db(frame);
  Publish(level);
  const auto mode = static_cast<TransmitMode>(control_->mode.load(std::memory_order_relaxed));
  bool wanted = true;
  if (mode == TransmitMode::kVoiceActivity) {
    // The detector hears every frame, so that its noise estimate keeps up.
    const int percent = detector_.SpeechPercent(frame);
    const bool speech = percent >= kSpeechProbability && level >= static_cast<float>(control_->threshold_db.load());
    // After the last speech frame, hold_ falls from 29 to 1 over 29 wanted frames; the 30th, at 0,
    // goes out marked last.
    hold_ = speech ? kHoldFrames : std::max(0, hold_ - 1);
    wanted = speech || hold_ > 0;
  } else if (mode == TransmitMode::kPushToTalk) {
    wanted = control_->button_held.load() || control_->key_held.load() || control_->global_key_held.load();
  }

  Decision decision;
  if (control_->muted.load() || control_->deafened.load()) {
    // Nothing leaves, not even what was heard just before the unmute.
    decision.cut = sending_;
    sending_ = false;
    hold_ = 0;
    // Clearing the ring keeps frames heard while muted out of any later pre-roll.
    ring_count_ = 0;
  } else if (wanted) {
    decision.send = true;
    if (!sending_) {
      decision.restart = true;
      decision.preroll = mode == TransmitMode::kVoiceActivity ? ring_count_ : 0;
      // Points at the oldest remembered frame: with ring_next_ 2 and a full ring, the pre-roll
      // starts at slot 2; with three frames and ring_next_ 3, it starts at slot 0.
      preroll_first_ = (ring_next_ + kPreRollFrames - ring_count_) % kPreRollFrames;
      ring_count_ = 0;
    }
    sending_ = true;
  } else if (sending_) {
    // The first unwanted frame still goes out, marked as the burst's last.
    decision.send = true;
    decision.last = true;
    sending_ = false;
  } else {
    Remember(frame);
  }
  // a plain load per frame; the edge alone pays for the wake-up
  if (control_->sending.load(std::memory_order_relaxed) != sending_) set_sending(*control_, sending_);
  return decision;
}

}  // namespace desktop::voice
