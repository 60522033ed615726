// A minimal blocking TLS client for the rig's own tests: it proves that a
// server's certificate verifies against a given CA and host name, and sends
// and reads control frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::testing {

class TlsClient {
 public:
  TlsClient() = default;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  // Connects to 127.0.0.1:port (dropping any earlier connection) and completes a verified handshake against
  // `ca_file` and `host` (an IP literal is checked as an address). Returns
  // the empty text on success, otherwise OpenSSL's reason.
  std::string Connect(int port, const std::string& ca_file, const std::string& host,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

  bool WriteFrame(std::uint16_t type, std::span<const std::uint8_t> payload);
  // Reads one frame within `limit`; empty on time-out, end or error.
  std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> ReadFrame(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool ReadExactly(std::uint8_t* out, std::size_t n);
  void Reset();
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  int fd_ = -1;
};

}  // namespace kivo::testing
