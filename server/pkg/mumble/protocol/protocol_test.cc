/*
 * Tests framing and ReadFull over in-memory streams. MemoryStream records each write and can limit
 * read sizes, FailingReader ends in a chosen error, and Frame builds the expected frames through
 * WritePacket itself. The cases cover exact header bytes, consecutive and empty frames, the
 * MaxPayloadSize boundary, every place a stream can end or fail inside a frame, and reads split at
 * each offset.
 */
#include "server/pkg/mumble/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"

namespace mumble::protocol {
namespace {

using internal::Hex;
using internal::MemoryStream;
using Bytes = std::vector<std::uint8_t>;

// Hands out `data`, then fails with `err`.
class FailingReader : public Reader {
 public:
  FailingReader(Bytes data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  // Hands out as much of the rest as fits; once nothing is left it returns err with *n = 0, so the
  // data always arrives before the failure.
  Error Read(std::span<std::uint8_t> buf, std::size_t* n) override {
    *n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), *n, buf.begin());
    pos_ += *n;
    return *n > 0 ? Error() : err_;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  Error err_;
};

// Expected frames come from WritePacket, so the read checks compare against the write path.
Bytes Frame(std::uint16_t type, const Bytes& payload) {
  MemoryStream s({});
  EXPECT_EQ(WritePacket(s, static_cast<MessageType>(type), payload), Error());
  EXPECT_EQ(s.writes.size(), 1u);
  return s.writes.empty() ? Bytes() : s.writes[0];
}

TEST(ReadFull, EndOfStreamAndErrors) {
  struct Case {
    const char* name;
    std::size_t available;
    std::size_t want;
    Error err;
  };
  const Case cases[] = {
      {"all there", 6, 6, Error()},
      {"more than needed", 9, 6, Error()},
      {"nothing there", 0, 6, ErrEOF},
      {"ends inside", 3, 6, ErrUnexpectedEOF},
      {"empty buffer reads nothing", 0, 0, Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s(Bytes(c.available, 0xAB));
    // One byte per read makes ReadFull loop, and lets the 'ends inside' case stop after some bytes
    // have arrived.
    s.max_read = 1;  // every byte in its own read
    Bytes buf(c.want);
    EXPECT_EQ(ReadFull(s, buf), c.err);
    if (!c.err) {
      EXPECT_EQ(buf, Bytes(c.want, 0xAB));
    }
    // An empty buffer must not call Read at all, since Read requires a non-empty buffer.
    if (c.want == 0) {
      EXPECT_EQ(s.reads, 0u);
    }
  }
}

TEST(ReadFull, PassesTheStreamsOwnErrorThrough) {
  const Error timeout = Error::New("net: i/o timeout");
  // The error comes back unchanged whether the stream fails before any byte or after two.
  for (const char* data : {"", "01 02"}) {
    FailingReader r(Hex(data), timeout);
    Bytes buf(4);
    EXPECT_EQ(ReadFull(r, buf), timeout) << data;
  }
}

TEST(WritePacket, OneWriteCallPerFrame) {
  struct Case {
    std::uint16_t type;
    Bytes payload;
    Bytes want;
  };
  Bytes big(300, 0x5A);
  // 300 is 0x12C, so the length field is 00 00 01 2C; the type 0x1234 is not a defined MessageType
  // and is still written.
  Bytes big_frame = Hex("12 34 00 00 01 2C");
  big_frame.insert(big_frame.end(), big.begin(), big.end());
  const Case cases[] = {
      {MessagePing, Hex("08 01"), Hex("00 03 00 00 00 02 08 01")},
      {MessageVersion, {}, Hex("00 00 00 00 00 00")},
      {0x1234, big, big_frame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    MemoryStream s({});
    ASSERT_EQ(WritePacket(s, static_cast<MessageType>(c.type), c.payload), Error());
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0], c.want);
  }
}

TEST(WritePacket, ReturnsTheStreamsError) {
  MemoryStream s({});
  s.fail_writes_with = Error::New("tls: connection closed");
  EXPECT_EQ(WritePacket(s, MessagePing, Hex("08 01")), s.fail_writes_with);
}

TEST(ReadPacket, ConsecutiveFramesIncludingEmptyOnes) {
  Bytes input = Frame(MessagePing, {});
  for (const Bytes& f : {Frame(MessageUserState, Hex("08 05 48 01")), Frame(0xFFFF, Hex("2A"))}) {
    input.insert(input.end(), f.begin(), f.end());
  }
  MemoryStream s(input);
  MessageType type{};
  // Preset so that the first check shows an empty payload replacing the old contents.
  Bytes payload = {9, 9};

  ASSERT_EQ(ReadPacket(s, &type, &payload), Error());
  EXPECT_EQ(type, MessagePing);
  EXPECT_TRUE(payload.empty());

  ASSERT_EQ(ReadPacket(s, &type, &payload), Error());
  EXPECT_EQ(type, MessageUserState);
  EXPECT_EQ(payload, Hex("08 05 48 01"));

  // A number outside the table still comes through as it is.
  ASSERT_EQ(ReadPacket(s, &type, &payload), Error());
  EXPECT_EQ(static_cast<std::uint16_t>(type), 0xFFFF);
  EXPECT_EQ(payload, Hex("2A"));

  // The stream ends exactly on a frame boundary, which gives ErrEOF rather than ErrUnexpectedEOF.
  EXPECT_EQ(ReadPacket(s, &type, &payload), ErrEOF);
}

TEST(ReadPacket, LargestPayloadIsAcceptedAndRead) {
  // The length 00 80 00 00 is 8388608, exactly MaxPayloadSize, which is allowed.
  Bytes input = Hex("00 01 00 80 00 00");
  input.resize(TCPHeaderSize + MaxPayloadSize, 0x11);
  // A distinct last byte shows that the read went all the way to the end.
  input.back() = 0x22;
  MemoryStream s(input);
  s.max_read = 65536;  // as a TLS record layer would hand it out
  MessageType type{};
  Bytes payload;
  ASSERT_EQ(ReadPacket(s, &type, &payload), Error());
  EXPECT_EQ(type, MessageUDPTunnel);
  ASSERT_EQ(payload.size(), MaxPayloadSize);
  EXPECT_EQ(payload.front(), 0x11);
  EXPECT_EQ(payload.back(), 0x22);
  EXPECT_EQ(s.remaining(), 0u);
}

TEST(ReadPacket, OversizedLengthIsRefusedBeforeAnyPayloadByte) {
  // 00 80 00 01 is one above the limit; FF FF FF FF is the largest length.
  for (const char* header : {"00 01 00 80 00 01", "00 01 FF FF FF FF"}) {
    SCOPED_TRACE(header);
    Bytes input = Hex(header);
    input.resize(input.size() + 100, 0x33);
    MemoryStream s(input);
    MessageType type = MessageVersion;
    Bytes payload = {7};
    EXPECT_EQ(ReadPacket(s, &type, &payload), ErrPayloadTooLarge);
    EXPECT_EQ(s.remaining(), 100u) << "payload bytes were consumed";
    EXPECT_EQ(type, MessageVersion);
    EXPECT_EQ(payload, Bytes{7});
  }
}

TEST(ReadPacket, EndOfStreamReturnsTheStreamsError) {
  struct Case {
    const char* name;
    const char* input;
    Error err;
  };
  const Case cases[] = {
      {"before the header", "", ErrEOF},
      {"after three header bytes", "00 03 00", ErrUnexpectedEOF},
      {"right after the header", "00 03 00 00 00 02", ErrEOF},
      {"inside the payload", "00 03 00 00 00 02 08", ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s(Hex(c.input));
    MessageType type = MessageVersion;
    Bytes payload = {7};
    EXPECT_EQ(ReadPacket(s, &type, &payload), c.err);
    EXPECT_EQ(type, MessageVersion) << "no frame is returned";
    EXPECT_EQ(payload, Bytes{7});
  }
}

TEST(ReadPacket, PassesTheStreamsOwnErrorThrough) {
  const Error reset = Error::New("tls: connection reset");
  const Bytes frame = Hex("00 03 00 00 00 02 08 01");
  // Failures before the header, inside it, right after it and inside the payload.
  for (std::size_t good : {0, 3, 6, 7}) {
    SCOPED_TRACE(good);
    FailingReader r(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(good)), reset);
    MessageType type{};
    Bytes payload;
    EXPECT_EQ(ReadPacket(r, &type, &payload), reset);
  }
}

TEST(ReadPacket, EveryFrameSplitAtEveryOffsetIntoTwoReads) {
  const Bytes frames[] = {
      Frame(MessagePing, {}),
      Frame(MessagePing, Hex("08 01")),
      Frame(MessagePhotoShared, Bytes(40, 0x61)),
  };
  for (const Bytes& frame : frames) {
    for (std::size_t split = 1; split < frame.size(); ++split) {
      SCOPED_TRACE(std::to_string(frame.size()) + " bytes split at " + std::to_string(split));
      MemoryStream s(frame);
      // Each split from 1 to size - 1 is tried, so both the header and the payload get cut.
      s.read_sizes = {split};
      MessageType type{};
      Bytes payload;
      ASSERT_EQ(ReadPacket(s, &type, &payload), Error());
      // Writing the decoded frame back must reproduce the input bytes.
      EXPECT_EQ(Frame(type, payload), frame);
      EXPECT_EQ(s.remaining(), 0u);
    }
  }
}

TEST(ReadPacket, ByteAtATime) {
  Bytes frame = Frame(MessageTextMessage, Hex("08 01 2A 02 68 69"));
  MemoryStream s(frame);
  s.max_read = 1;
  MessageType type{};
  Bytes payload;
  ASSERT_EQ(ReadPacket(s, &type, &payload), Error());
  EXPECT_EQ(type, MessageTextMessage);
  EXPECT_EQ(payload, Hex("08 01 2A 02 68 69"));
  // Six header bytes plus six payload bytes, one read each: twelve reads.
  EXPECT_EQ(s.reads, frame.size());
}

}  // namespace
}  // namespace mumble::protocol
