/*
 * A table-driven test of parseIncomingVoicePacket. Each case gives a hex packet, whether parsing
 * succeeds and, on success, the expected session, sequence, payload bytes and end-of-transmission
 * flag. The cases cover varint widths, length bits above and at the flag, and every point where
 * input can be cut short.
 */
#include "client/mumblelib/internal/voicepacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"

namespace mumblelib::internal {
namespace {

using mumble::protocol::internal::Hex;

TEST(ParseIncomingVoicePacket, Cases) {
  struct Case {
    const char* name;
    const char* packet;
    bool ok;
    std::uint32_t session;
    std::int64_t sequence;
    const char* payload;
    // Defaults to false, so only the cases that set the end-of-transmission bit need to name it.
    bool last = false;
  };
  // For example, "80 05 07 03 AA BB CC" reads as header 80, session 5, sequence 7 and length 3,
  // giving payload AA BB CC. In "90 00 AA" the length is 0x1000, far more than the one byte left,
  // so parsing fails.
  const Case cases[] = {
      {"plain", "80 05 07 03 AA BB CC", true, 5, 7, "AA BB CC"},
      {"empty payload", "80 05 07 00", true, 5, 7, ""},
      {"header bits not examined", "FF 01 02 01 AA", true, 1, 2, "AA"},
      {"bytes after payload ignored", "80 01 02 01 AA BB CC", true, 1, 2, "AA"},
      {"end-of-transmission bit", "80 01 02 A0 02 AA BB", true, 1, 2, "AA BB", true},
      {"end-of-transmission bit, empty payload", "80 01 02 A0 00", true, 1, 2, "", true},
      {"bits above 13 dropped", "80 01 02 C0 40 01 AA", true, 1, 2, "AA"},
      {"bit 0x2000 with a bit above it", "80 01 02 C0 60 01 AA", true, 1, 2, "AA", true},
      {"bit 0x2000 in a four-byte length", "80 01 02 E0 00 20 01 AA", true, 1, 2, "AA", true},
      {"bit 0x1000 is length, not the flag", "80 01 02 90 00 AA", false, 0, 0, ""},
      {"two-byte sequence", "80 01 81 2C 00", true, 1, 300, ""},
      {"session low 32 bits", "80 F4 00 00 00 01 00 00 00 09 00 00", true, 9, 0, ""},
      {"negative sequence", "80 01 FC 00", true, 1, -1, ""},
      {"empty", "", false, 0, 0, ""},
      {"header only", "80", false, 0, 0, ""},
      {"session cut off", "80 81", false, 0, 0, ""},
      {"sequence missing", "80 05", false, 0, 0, ""},
      {"length missing", "80 05 07", false, 0, 0, ""},
      {"length cut off", "80 05 07 81", false, 0, 0, ""},
      {"payload short by one", "80 05 07 03 AA BB", false, 0, 0, ""},
      {"negation prefix cut off", "80 F8", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> in = Hex(c.packet);
    VoicePacket p;
    ASSERT_EQ(parseIncomingVoicePacket(in, &p), c.ok);
    // Failing cases assert only the return value; the contents of `p` after a false return are not
    // specified.
    if (!c.ok) continue;
    EXPECT_EQ(p.session, c.session);
    EXPECT_EQ(p.sequence, c.sequence);
    EXPECT_EQ(p.last, c.last);
    // The payload span points into `in`, so its bytes are copied out and compared while `in` is
    // still alive.
    EXPECT_EQ(std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), Hex(c.payload));
  }
}

}  // namespace
}  // namespace mumblelib::internal
