// The voice packet of the Mumble UDP voice channel and the variable-length
// integer used inside it (not the protocol-buffers varint of the control
// channel).
//
// Outgoing packet, as BuildPacket makes it:
//   header   1 byte    bits 7-5 codec, bits 4-0 voice target
//   sequence varint    the sender's frame sequence number
//   length   varint    payload length, low 13 bits only (AND 0x1FFF)
//   payload            one Opus frame
// An incoming packet carries the speaker's session id as a varint between the
// header and the sequence; the transport parses it.
//
// Varint forms (the first byte selects the form, the rest is big-endian):
//   0xxxxxxx              1 byte   0 .. 0x7F
//   10xxxxxx              2 bytes  up to 0x3FFF
//   110xxxxx              3 bytes  up to 0x1FFFFF
//   1110xxxx              4 bytes  up to 0xFFFFFFF
//   111100xx (F0-F3)      5 bytes  next four bytes, unsigned 32-bit
//   111101xx (F4-F7)      9 bytes  next eight bytes, 64-bit
//   111110xx (F8-FB)      1+inner  the negation of the varint that follows
//   111111xx (FC-FF)      1 byte   -1 (FC) .. -4 (FF)
//
// Where this differs from the stock Mumble encoder, on purpose:
//   - values 0x80000000 .. 0xFFFFFFFF are written in the 9-byte form (the
//     decoder reads both forms);
//   - below -4 the F8 prefix carries the magnitude: -5 is F8 05 (Mumble puts
//     the complement after F8), and every value below -4 uses F8;
//   - the most negative 64-bit value is its own negation, so it is written as
//     F8 bytes until the buffer is full.
// None of the values the client exchanges (sequence numbers, session ids,
// lengths) is negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mumble::audio {

// Header codec (type) numbers. Type 1 is the UDP ping and has no name.
inline constexpr std::uint8_t CodecCELTAlpha = 0;
inline constexpr std::uint8_t CodecSpeex = 2;
inline constexpr std::uint8_t CodecCELTBeta = 3;
// The only codec this client sends or expects.
inline constexpr std::uint8_t CodecOpus = 4;

// Voice target of the server's echo test; 0 is normal talking.
inline constexpr std::uint8_t EchoTestVoiceTarget = 30;

// Scratch size that holds any varint EncodeVarint writes.
inline constexpr std::size_t MaxVarintLen = 10;

// Samples in one 10 ms Opus frame at 48 kHz, the frame size the client sends.
inline constexpr int MaxOpusFrameSamples = 480;

// Returns header, varint sequence, varint (payload length AND 0x1FFF) and the
// payload. Codec and target are masked to 3 and 5 bits. The buffer is sized
// once and never grows. A payload of 8192 bytes or more is announced with a
// wrong length; Opus frames are at most 4000 bytes. Never fails.
std::vector<std::uint8_t> BuildPacket(std::uint8_t codec, std::uint8_t target, std::int64_t sequence,
                                      std::span<const std::uint8_t> payload);

// Bit of the length varint that marks the last packet of a burst (end of
// transmission): listeners end the talker's stream at once instead of
// waiting for packets that will not come.
inline constexpr std::int64_t EndOfTransmissionFlag = 0x2000;

// The same packet; with `last` its length varint also carries
// EndOfTransmissionFlag (a payload below 8192 bytes keeps its two-byte
// form). Never fails.
std::vector<std::uint8_t> BuildPacket(std::uint8_t codec, std::uint8_t target, std::int64_t sequence,
                                      std::span<const std::uint8_t> payload, bool last);

// Reads one varint at the start of b. Returns the number of bytes used and
// stores the value in *value. An empty or cut-off input (also an F8 prefix
// whose inner varint is cut off) returns 0 with *value 0. Works on any input:
// nested F8 prefixes are followed without recursion.
std::size_t DecodeVarint(std::span<const std::uint8_t> b, std::int64_t* value);

// Writes v at the start of out and returns the number of bytes written; an
// empty out gets nothing and returns 0, also after F8 prefixes (so -5 into one
// byte is F8, count 1). Precondition: out has room for the chosen form (at
// most 9 bytes for v >= 0, one more per F8 prefix; MaxVarintLen always
// suffices). A shorter buffer is the caller's error and ends the program with
// a message on standard error.
std::size_t EncodeVarint(std::span<std::uint8_t> out, std::int64_t v);

}  // namespace mumble::audio
