// The first input byte picks a record, the rest is its payload. Unmarshal
// must not crash and may fail only with the codec's two errors. Where it
// succeeds, Marshal and Unmarshal again must give an equal record.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/pkg/mumble/protocol/messages/messages.h"
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace messages = mumble::protocol::messages;
namespace wire = mumble::protocol::wire;

namespace {

// The codec keeps a NaN's bits, but NaN == NaN is false, so floats are
// compared by bits when they are NaN. -0.0 comes back as +0.0 (it is not
// written), which == accepts.
bool SameFloat(float a, float b) {
  if (std::isnan(a)) return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  return a == b;
}

template <typename T>
bool Same(const T& a, const T& b) {
  return a == b;
}

bool Same(messages::Ping a, messages::Ping b) {
  for (float messages::Ping::*m : {&messages::Ping::UDPPingAvg, &messages::Ping::UDPPingVar,
                                   &messages::Ping::TCPPingAvg, &messages::Ping::TCPPingVar}) {
    if (!SameFloat(a.*m, b.*m)) return false;
    a.*m = b.*m = 0;
  }
  return a == b;
}

bool Same(messages::UserState a, messages::UserState b) {
  if (a.ListeningVolumeAdjustment.size() != b.ListeningVolumeAdjustment.size()) return false;
  for (std::size_t i = 0; i < a.ListeningVolumeAdjustment.size(); ++i) {
    float& x = a.ListeningVolumeAdjustment[i].Adjustment;
    float& y = b.ListeningVolumeAdjustment[i].Adjustment;
    if (!SameFloat(x, y)) return false;
    x = y = 0;
  }
  return a == b;
}

// The round trip does not hold for HasParent by the rules: Marshal writes
// Parent only when it is non-zero, so a decoded child of channel 0 comes
// back as a root. HasParent is compared only where Parent is non-zero. The
// presence bits of fields holding zero do not survive either, so every bit
// the encoded record has must have been set before.
bool Same(messages::ChannelState a, messages::ChannelState b) {
  if (a.Parent == 0) a.HasParent = b.HasParent = false;
  if ((b.SetFields & ~a.SetFields) != 0) return false;
  a.SetFields = b.SetFields = 0;
  return a == b;
}

template <typename T>
void Check(std::span<const std::uint8_t> payload) {
  T record;
  if (mumble::Error err = record.Unmarshal(payload)) {
    if (err != wire::ErrBufferTooShort && err != wire::ErrInvalidTag) std::abort();
    return;
  }
  std::vector<std::uint8_t> bytes;
  if (record.Marshal(&bytes)) std::abort();
  T again;
  if (again.Unmarshal(bytes)) std::abort();
  if (!Same(record, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0: Check<messages::Version>(payload); break;
    case 1: Check<messages::Authenticate>(payload); break;
    case 2: Check<messages::Ping>(payload); break;
    case 3: Check<messages::Reject>(payload); break;
    case 4: Check<messages::ServerSync>(payload); break;
    case 5: Check<messages::ServerConfig>(payload); break;
    case 6: Check<messages::PermissionDenied>(payload); break;
    case 7: Check<messages::ChannelState>(payload); break;
    case 8: Check<messages::UserState>(payload); break;
    case 9: Check<messages::UserRemove>(payload); break;
    case 10: Check<messages::TextMessage>(payload); break;
    case 11: Check<messages::PhotoShared>(payload); break;
    case 12: Check<messages::CryptSetup>(payload); break;
    case 13: Check<messages::ChannelRemove>(payload); break;
  }
  return 0;
}
