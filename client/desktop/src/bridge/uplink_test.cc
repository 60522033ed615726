#include "client/desktop/src/bridge/uplink.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/platform/testing/captured_lines.h"

namespace desktop::bridge {
namespace {

using testing::IsEvent;
using testing::Json;
using Frame = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Frame MakeFrame(std::size_t size, std::uint8_t seed) {
  Frame f(size);
  // Bytes step by 7 from the seed and wrap at 256, so frames with different seeds differ; seed 9
  // gives 9, 16, 23, ….
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  return f;
}

class UplinkTest : public ::testing::Test {
 protected:
  UplinkTest() { dir_.Install(testing::FakeSidecarPath()); }

  // Runs the uplink over `frames` until it has taken them all.
  void RunUplink(const std::vector<Frame>& frames) {
    auto [tx, rx] = platform::FrameQueue::Make();
    for (const Frame& f : frames) tx.Send(f);
    // Releasing the sender closes the queue, which is what lets voice_uplink_task return after
    // taking the last frame.
    tx.Reset();
    voice_uplink_task(host_.app(), std::move(rx));
  }
  // Every line the running stand-in has read, as read.
  std::vector<std::string> RawSidecarLog() {
    auto r = bridge_request(host_.app(), "log", Json::object());
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return {};
    // The reply is a JSON string whose text is itself a JSON array of the lines, hence the second
    // parse.
    return Json::parse(r.value().get<std::string>()).get<std::vector<std::string>>();
  }
  // The same lines as JSON.
  std::vector<Json> SidecarLog() {
    std::vector<Json> lines;
    for (const std::string& text : RawSidecarLog()) lines.push_back(Json::parse(text));
    return lines;
  }
  static std::vector<std::string> VoiceIn(const std::vector<Json>& log) {
    std::vector<std::string> b64;
    for (const Json& line : log) {
      if (line["cmd"] == "send_voice") b64.push_back(line["opus_b64"]);
    }
    return b64;
  }

  testing::ProgramDir dir_;
  // Declared after dir_, so the host is built from the folder's path and destroyed before the
  // folder.
  testing::TestHost host_{dir_.path()};
};

TEST(SendVoiceLine, IsTheTwoMembersInOrderWithPaddedBase64) {
  EXPECT_EQ(send_voice_line(Frame{1}), "{\"cmd\":\"send_voice\",\"opus_b64\":\"AQ==\"}\n");
  EXPECT_EQ(send_voice_line(Frame{1, 2}), "{\"cmd\":\"send_voice\",\"opus_b64\":\"AQI=\"}\n");
  EXPECT_EQ(send_voice_line(Frame{1, 2, 3}), "{\"cmd\":\"send_voice\",\"opus_b64\":\"AQID\"}\n");
  const Frame biggest = MakeFrame(4000, 9);
  const std::string line = send_voice_line(biggest);
  // 4000 bytes are 1334 base64 groups of 4, so 5336 characters, plus the line feed.
  EXPECT_EQ(line.size(), std::string(R"({"cmd":"send_voice","opus_b64":""})").size() + 5336 + 1);
  EXPECT_EQ(Json::parse(line), Json({{"cmd", "send_voice"}, {"opus_b64", kivo::base64::Encode(biggest)}}));
}

TEST_F(UplinkTest, TheFirstFrameStartsTheSidecarAndFramesArriveInOrder) {
  std::vector<Frame> frames;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 60; ++i) {
    // Sizes run from 1 to 3999 bytes; i = 31 gives 1 + 4061 % 4000 = 62.
    frames.push_back(MakeFrame(1 + (i * 131) % 4000, static_cast<std::uint8_t>(i)));
    expected.push_back(kivo::base64::Encode(frames.back()));
  }
  EXPECT_FALSE(host_.sidecar_running());
  RunUplink(frames);  // returns once the closed queue is drained
  EXPECT_TRUE(host_.sidecar_running());
  std::vector<Json> log = SidecarLog();
  EXPECT_EQ(VoiceIn(log), expected);
  for (const Json& line : log) {
    if (line["cmd"] == "send_voice") {
      // Only "cmd" and "opus_b64": a voice line carries no id.
      EXPECT_EQ(line.size(), 2u) << line;  // no id
    }
  }
  // No request is left waiting, as voice awaits no reply.
  EXPECT_EQ(host_.pending_count(), 0u);
}

TEST_F(UplinkTest, WithoutAProgramFramesAreDroppedSilently) {
  dir_.Uninstall();
  RunUplink({Frame{1}, Frame{2}, Frame{3}});
  EXPECT_FALSE(host_.sidecar_running());
  EXPECT_TRUE(host_.events().Events().empty());
  dir_.Install(testing::FakeSidecarPath());
  RunUplink({Frame{4}});
  // "BA==" is the byte 4 alone: the three frames sent without a program were not kept for later.
  EXPECT_EQ(VoiceIn(SidecarLog()), std::vector<std::string>{"BA=="});
}

TEST_F(UplinkTest, AfterTheSidecarIsKilledTheNextFrameStartsANewOne) {
  auto [tx, rx] = platform::FrameQueue::Make();
  std::thread uplink([&, rx = std::move(rx)]() mutable { voice_uplink_task(host_.app(), std::move(rx)); });
  tx.Send(Frame{1});
  auto pid = bridge_request(host_.app(), "pid", Json::object());
  ASSERT_TRUE(pid.ok());
  ASSERT_EQ(kill(std::stoi(pid.value().get<std::string>()), SIGKILL), 0);
  // Waiting for the end to be seen makes frame 2 meet no running sidecar, so it must start a new
  // one whose log holds only that frame.
  ASSERT_TRUE(host_.events().WaitFor(IsEvent("bridge_terminated"), 5s));
  tx.Send(Frame{2});
  tx.Reset();
  uplink.join();
  EXPECT_TRUE(host_.sidecar_running());
  EXPECT_EQ(VoiceIn(SidecarLog()), std::vector<std::string>{"Ag=="});
}

TEST_F(UplinkTest, VoiceAndRequestLinesNeverMix) {
  auto [tx, rx] = platform::FrameQueue::Make();
  std::thread uplink([&, rx = std::move(rx)]() mutable { voice_uplink_task(host_.app(), std::move(rx)); });
  std::thread requests([&] {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(bridge_request(host_.app(), "echo", {{"pad", std::string(3000, 'x')}}).ok());
  });
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    Frame f = MakeFrame(3000, static_cast<std::uint8_t>(i));
    expected.push_back(kivo::base64::Encode(f));
    tx.Send(std::move(f));
  }
  tx.Reset();
  uplink.join();
  requests.join();
  std::vector<Json> log = SidecarLog();  // every line parsed whole
  EXPECT_EQ(VoiceIn(log), expected);
  // 300 voice lines and 30 echo requests, each parsed whole, so none was split by another.
  EXPECT_EQ(log.size(), 330u);
}

// Sends SIGCONT to a stopped process when it goes, whatever the test did.
class Stopped {
 public:
  // The destructor resumes the sidecar even when an assertion leaves the test early.
  explicit Stopped(int pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
  ~Stopped() { kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  int pid_;
};

TEST_F(UplinkTest, ASidecarThatReadsNothingCostsDroppedFramesNotAStuckUplink) {
  platform::testing::CapturedLines diagnostics;
  auto pid = bridge_request(host_.app(), "pid", Json::object());
  ASSERT_TRUE(pid.ok()) << pid.error();
  std::vector<Frame> frames;
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {  // far more than the sidecar's input pipe holds
    frames.push_back(MakeFrame(3000, static_cast<std::uint8_t>(i)));
    sent.push_back(kivo::base64::Encode(frames.back()));
  }
  {
    // Declared before `stopped`, so at the block's end SIGCONT is sent first and only then does
    // the future's destructor wait for the uplink.
    std::future<void> uplink;  // waited for after the sidecar is continued, whatever happens
    Stopped stopped(std::stoi(pid.value().get<std::string>()));
    uplink = std::async(std::launch::async, [&] { RunUplink(frames); });
    // A stalled frame waits at most kSidecarStallLimit, after which later frames are dropped at
    // once, so 30 s is far beyond a working uplink's need.
    ASSERT_EQ(uplink.wait_for(30s), std::future_status::ready) << "the uplink waited for the stopped sidecar";
  }
  // The sidecar read whole lines only: the first frames, in order, until its
  // input was full; the others were dropped and counted.
  std::vector<std::string> voice;
  for (const std::string& text : RawSidecarLog()) {
    // Parsing without exceptions turns a broken line into a non-object that the next assertion
    // reports.
    Json line = Json::parse(text, nullptr, false);
    ASSERT_TRUE(line.is_object()) << "a broken line reached the sidecar: " << text.substr(0, 80);
    if (line.value("cmd", "") == "send_voice") voice.push_back(line["opus_b64"]);
  }
  ASSERT_FALSE(voice.empty());
  ASSERT_LT(voice.size(), sent.size());
  // The frames that got through are exactly the first ones sent, in order.
  EXPECT_TRUE(std::equal(voice.begin(), voice.end(), sent.begin()));
  std::size_t reported = 0;
  for (const std::string& line : diagnostics.lines()) {
    const std::string prefix = "[voice] sidecar is not taking voice, frames dropped: ";
    // Every diagnostic captured must be a drop report.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    reported += std::stoul(line.substr(prefix.size()));
  }
  // The reported counts add up to exactly the frames the sidecar never read.
  EXPECT_EQ(reported, sent.size() - voice.size());
}

}  // namespace
}  // namespace desktop::bridge
