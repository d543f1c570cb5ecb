// Decoding without a token list, for devices whose stack cannot hold one.
//
// A packet may carry up to 8192 tokens, 32 KiB as a list.  This decoder keeps
// none: a first pass reads the whole payload and checks everything a packet
// must satisfy, a second pass reads it again and writes the samples.  Nothing
// is written before the first pass has succeeded, so a caller sees exactly
// what the token-list decoder gives: the same samples, the same counts and
// the same failures, for every input.  It costs one more read of the payload
// and a few hundred bytes of stack.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec_types.hpp"

namespace orb_iot::device {

// Validates `packet` in full, then writes min(capacity, sample_count,
// 1 + sum of runs) samples to out and returns that count (0 for a packet of
// 0 samples).  Fails with Unpack for a malformed packet, whatever the
// capacity, and with Pack for a valid one when capacity is 0; out is then
// untouched.
Expected<std::uint32_t> decode_two_pass(std::span<const std::uint8_t> packet, double* out,
                                        std::uint32_t capacity);

}  // namespace orb_iot::device
