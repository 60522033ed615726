/*
 * Checks where CryptSetup departs from the common rules. Marshal emits Key whenever it is present,
 * even when empty, and omits empty nonces. Unmarshal makes Key present only when field 1 is read
 * in full, and keeps the fields read before a failure.
 */
#include "server/pkg/mumble/protocol/messages/crypt_setup.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace mumble::protocol::messages {
namespace {

using internal::Hex;
using Bytes = std::vector<std::uint8_t>;

TEST(CryptSetupMarshal, KeyIsWrittenWheneverPresent) {
  struct Case {
    const char* name;
    CryptSetup setup;
    Bytes want;
  };
  CryptSetup empty_key;
  empty_key.Key = Bytes();
  CryptSetup reply;  // the client's answer: its encrypt nonce as ServerNonce
  reply.ServerNonce = Bytes(16, 0x5A);
  Bytes reply_bytes = Hex("1A 10");
  reply_bytes.insert(reply_bytes.end(), 16, 0x5A);
  CryptSetup full;
  full.Key = Hex("01 02");
  full.ClientNonce = Hex("03");
  full.ServerNonce = Hex("04");
  // Covers four cases: no fields gives no bytes, a present empty key gives only its tag and zero
  // length, a lone ServerNonce leaves Key and ClientNonce out, and all three fields come out in
  // ascending number order.
  const Case cases[] = {
      {"nothing set", CryptSetup(), Bytes()},
      {"present empty key", empty_key, Hex("0A 00")},
      {"reply with only ServerNonce", reply, reply_bytes},
      {"all three", full, Hex("0A 02 01 02 12 01 03 1A 01 04")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_EQ(c.setup.Marshal(&out), Error());
    EXPECT_EQ(out, c.want);
  }
}

TEST(CryptSetupUnmarshal, KeyPresence) {
  CryptSetup none;
  // Without field 1, Key stays absent even though other fields decode.
  ASSERT_EQ(none.Unmarshal(Hex("12 01 03")), Error());
  EXPECT_FALSE(none.Key.has_value());
  EXPECT_EQ(none.ClientNonce, Hex("03"));

  CryptSetup empty;
  // A zero-length field 1 still makes Key present, while a zero-length ServerNonce is
  // indistinguishable from none.
  ASSERT_EQ(empty.Unmarshal(Hex("0A 00 1A 00")), Error());
  ASSERT_TRUE(empty.Key.has_value());
  EXPECT_TRUE(empty.Key->empty());
  EXPECT_TRUE(empty.ServerNonce.empty());

  Bytes secure = Hex("0A 20");
  secure.insert(secure.end(), 32, 0xC3);
  CryptSetup key;
  ASSERT_EQ(key.Unmarshal(secure), Error());
  EXPECT_EQ(key.Key, Bytes(32, 0xC3));

  CryptSetup cut;
  // The key field is cut short, so decoding fails with ErrBufferTooShort. ClientNonce, which was
  // read before it, stays set.
  EXPECT_EQ(cut.Unmarshal(Hex("12 01 03 0A 10 01")), wire::ErrBufferTooShort);
  EXPECT_FALSE(cut.Key.has_value()) << "a key that failed to read is not present";
  EXPECT_EQ(cut.ClientNonce, Hex("03"));
}

}  // namespace
}  // namespace mumble::protocol::messages
