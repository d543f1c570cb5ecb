// A streaming front for the error-bounded encoder: samples arrive one or a
// few at a time, packets leave as soon as they are settled.
//
// The stream writes exactly the packets that the series loop writes for the
// same samples (each packet the encoder's choice for the samples from its
// start, at most a window of them): it holds the samples not yet coded and
// asks the encoder, with "more may follow", whether the packet starting at
// the first of them is settled, that is, whether the encoder's search
// stopped short of the newest sample in every unit it tried.  A packet is
// then the same whatever comes next, and is written.  A window that fills
// up is coded when the sample after it arrives (the packet must end before
// a sample the next one can start from), and flush codes what is left as
// the series loop codes the end of a series.
//
// All state lives in the caller's memory: a fixed part (the stream's
// settings and counts, and where the pass that kept the packet open stood,
// so that asking again is a short step), the samples held (window + 1
// doubles) and room for one packet.  Nothing is allocated and
// the stack is that of one encode call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bounded/bounded_encoder.hpp"

namespace orb_iot::bounded {

// Bytes of the state's fixed part, and of the whole state for a window.
inline constexpr std::size_t STREAM_FIXED_BYTES = 128;
constexpr std::size_t stream_packet_room(std::uint32_t window) {
    return (14u + (10u * (window - 1u) + 7u) / 8u + 7u) & ~std::size_t{7};
}
constexpr std::size_t stream_bytes(std::uint32_t window) {
    return STREAM_FIXED_BYTES + 8u * (std::size_t{window} + 1u) + stream_packet_room(window);
}

// Receives each packet as it is written; the bytes are valid during the call.
using PacketSink = void (*)(void* context, const std::uint8_t* packet, std::uint32_t length);

struct StreamOutcome {
    bool ok = false;
    std::uint64_t packets = 0;  // written by this call (also on a refusal)
    Refusal refusal;            // index: the sample's place since init
};

// Sets up a stream in `memory` (8-byte aligned, at least
// stream_bytes(options.max_samples)) for the bound and options (fast level;
// max_bytes and max_samples as for encode_bounded).
StreamOutcome stream_init(std::span<std::byte> memory, double bound, const Options& options);

// Takes the samples; writes every packet they settle.  A NaN or infinite
// sample, or a first sample no packet can start from, refuses the whole call
// and leaves the stream as it was.
StreamOutcome stream_push(std::byte* memory, std::span<const double> samples, PacketSink sink, void* context);

// Writes the packets of the samples held; the stream is then empty and goes
// on with the next sample as the start of a new series.
StreamOutcome stream_flush(std::byte* memory, PacketSink sink, void* context);

// Whether `memory` holds a stream set up by stream_init.
bool stream_valid(const std::byte* memory);

}  // namespace orb_iot::bounded
