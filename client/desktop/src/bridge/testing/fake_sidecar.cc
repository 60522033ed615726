// A stand-in for kivo-bridge in the bridge's and the page commands' tests. It
// reads JSON request lines and, by "cmd":
//   "hang"           no reply, ever
//   "emit"           writes each text of "stdout" and each base64 byte string
//                    of "stdout_b64" to standard output, then a line of
//                    "long_line" bytes "x" (when given) and each text of
//                    "after", and each of "stderr" to standard error, exactly
//                    as given, in that order; then replies unless "quiet" is
//                    true (with "reply_first" true, replies before writing)
//   "script"         "replies" maps a cmd to the members (ok, data, error) of
//                    its replies from now on
//   "reply_after_ms" replies after "ms" milliseconds from a thread of its own
//   "pid"            replies with its process id as data
//   "log"            replies with the JSON array of every line read so far
//                    (this one excluded) as data
//   "exit"           ends at once with status "code"
//   "flood"          replies, then writes "count" "voice_packet" events with
//                    sequence 1, 2, ... at "rate" a second from a thread of
//                    its own, as kivo-bridge writes them, and last the event
//                    "flood_done" with "sequence" the count
//   "send_voice"     no reply (the line is logged)
// Any other request gets {"type":"response","id":ID,"ok":true,"data":LINE},
// LINE being the request line as read. Lines that are not JSON objects are
// logged and otherwise ignored. End of input ends it with status 0.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"

namespace {

using nlohmann::json;

std::mutex out_mu;

void write_out(std::FILE* stream, const std::string& bytes) {
  std::lock_guard lock(out_mu);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// The array member `key` of `request`, or an empty array.
json list(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_array() ? *it : json::array();
}

void reply(const json& id, json members) {
  members["type"] = "response";
  members["id"] = id;
  write_out(stdout, members.dump() + "\n");
}

// Voice events as kivo-bridge writes them, one every 1/rate seconds: the
// member order of its own writer and a 52-byte frame, as speech at 40 kbit/s.
void flood(std::int64_t count, std::int64_t rate) {
  std::vector<std::uint8_t> frame(52);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string head = R"({"type":"event","event":"voice_packet","data":")" + kivo::base64::Encode(frame) +
                           R"(","session":2,"sequence":)";
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::int64_t>(rate, 1));
  auto due = std::chrono::steady_clock::now();
  for (std::int64_t n = 1; n <= count; ++n) {
    std::this_thread::sleep_until(due);
    due += period;
    write_out(stdout, head + std::to_string(n) + "}\n");
  }
  write_out(stdout, R"({"type":"event","event":"flood_done","sequence":)" + std::to_string(count) + "}\n");
}

}  // namespace

int main() {
  std::map<std::string, json> scripted;
  std::vector<std::string> log;
  std::string line;
  while (std::getline(std::cin, line)) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) {
      log.push_back(line);
      continue;
    }
    const std::string cmd = request.value("cmd", "");
    const json id = request.value("id", json(0));
    if (cmd == "log") {
      reply(id, {{"ok", true}, {"data", json(log).dump()}});
      continue;
    }
    log.push_back(line);
    if (cmd == "hang" || cmd == "send_voice") continue;
    if (cmd == "exit") _exit(request.value("code", 0));
    if (cmd == "emit") {
      const bool reply_first = request.value("reply_first", false);
      if (reply_first) reply(id, {{"ok", true}});
      for (const auto& text : list(request, "stdout")) write_out(stdout, text.get<std::string>());
      for (const auto& b64 : list(request, "stdout_b64")) {
        std::vector<std::uint8_t> bytes;
        kivo::base64::Decode(b64.get<std::string>(), &bytes);
        write_out(stdout, std::string(bytes.begin(), bytes.end()));
      }
      if (std::size_t left = request.value("long_line", std::size_t{0}); left > 0) {
        const std::string chunk(1 << 20, 'x');  // written in pieces: the line is never held whole
        for (; left > 0; left -= std::min(left, chunk.size())) {
          write_out(stdout, chunk.substr(0, std::min(left, chunk.size())));
        }
        write_out(stdout, "\n");
      }
      for (const auto& text : list(request, "after")) write_out(stdout, text.get<std::string>());
      for (const auto& text : list(request, "stderr")) write_out(stderr, text.get<std::string>());
      if (!reply_first && !request.value("quiet", false)) reply(id, {{"ok", true}});
      continue;
    }
    if (cmd == "script") {
      const json replies = request.value("replies", json::object());
      for (const auto& [name, members] : replies.items()) scripted[name] = members;
      reply(id, {{"ok", true}});
      continue;
    }
    if (cmd == "reply_after_ms") {
      std::thread([id, line, ms = request.value("ms", 0)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply(id, {{"ok", true}, {"data", line}});
      }).detach();
      continue;
    }
    if (cmd == "flood") {
      reply(id, {{"ok", true}});
      std::thread(flood, request.value("count", 0), request.value("rate", 1000)).detach();
      continue;
    }
    if (cmd == "pid") {
      reply(id, {{"ok", true}, {"data", std::to_string(getpid())}});
      continue;
    }
    if (auto it = scripted.find(cmd); it != scripted.end()) {
      reply(id, it->second);
      continue;
    }
    reply(id, {{"ok", true}, {"data", line}});
  }
  return 0;
}
