// The rig's own record builder and readers.
#include "client/testing/records.h"

#include <gtest/gtest.h>

namespace kivo::testing {
namespace {

TEST(Records, DecodeAndVoiceLayoutsRoundTrip) {
  auto d = Decoded::Parse(Fields().Varint(1, 5).String(3, "x").Bytes(3, Bytes{7}).Varint(300, 1).payload());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Varint(1), 5u);
  EXPECT_EQ(d->ByteString(3), Bytes{7});  // the last occurrence wins
  EXPECT_TRUE(d->Has(300));
  EXPECT_FALSE(Decoded::Parse(Bytes{0x0A, 0x05, 0x01}));  // length past the end
  auto v = ClientVoice::Parse(Bytes{0x9E, 0x05, 0x02, 0xAA, 0xBB});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->codec(), 4);
  EXPECT_EQ(v->target(), 30);
  EXPECT_EQ(v->sequence, 5);
  EXPECT_EQ(v->payload, (Bytes{0xAA, 0xBB}));
  EXPECT_FALSE(ClientVoice::Parse(Bytes{0x80, 0x05, 0x03, 0xAA}));
}

}  // namespace
}  // namespace kivo::testing
