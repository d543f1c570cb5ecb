// Types shared by the packet codec: failure kinds, run tokens, the packet
// header record and the quantiser's result.  Nothing here allocates; the one
// large object is the token list (8192 tokens of 4 bytes), which callers hold
// in automatic storage.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace orb_iot {

// Why a codec operation failed.  Front ends map these to C return codes and
// Python exceptions; the codec itself never reports anything else.
enum class CodecError : std::uint8_t {
    Unpack,  // header, checksum or payload rejected
    Decode,  // a valid packet without samples where an array was asked for
    Encode,  // more tokens than the list holds, or an invalid adaptive range
    Pack,    // output buffer too small
};

// Result of an operation that fills an out-parameter: empty on success.
using Failure = std::optional<CodecError>;

// A value or a failure kind, for results small enough to return by value.
template <class T>
class [[nodiscard]] Expected {
public:
    constexpr Expected(T value) : value_(value), ok_(true) {}
    constexpr Expected(CodecError error) : error_(error), ok_(false) {}

    constexpr bool has_value() const { return ok_; }
    constexpr explicit operator bool() const { return ok_; }
    constexpr T value() const { return value_; }
    constexpr CodecError error() const { return error_; }

private:
    T value_{};
    CodecError error_{};
    bool ok_;
};

// One run of samples that share one coded increment.  The symbol (0-7) and
// the magnitude (0-63; always 0 in step mode) are kept together as one code,
// symbol << 6 | magnitude: the order of the two fields in the bit layouts,
// and the index of the increment's factor.  A zero token (code 0) repeats the
// previous value.
struct RunToken {
    std::uint16_t code;
    std::uint16_t run;  // 1-65535

    RunToken() = default;
    constexpr RunToken(unsigned symbol, unsigned magnitude, unsigned run_length)
        : code(static_cast<std::uint16_t>(symbol << 6 | magnitude)),
          run(static_cast<std::uint16_t>(run_length)) {}
    // A token from one word: its code (below 512) in bits 0-15 and its run
    // in bits 16-31.  On a little-endian machine that word is the token's
    // own memory image, stored in one go.
    static RunToken of_word(std::uint32_t word) {
        RunToken t;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&t, &word, sizeof t);
        } else {
            t.code = static_cast<std::uint16_t>(word & 0xFFFF);
            t.run = static_cast<std::uint16_t>(word >> 16);
        }
        return t;
    }
    constexpr unsigned symbol() const { return code >> 6u; }
    constexpr unsigned magnitude() const { return code & 63u; }
};

static_assert(sizeof(RunToken) == 4 && offsetof(RunToken, code) == 0 && offsetof(RunToken, run) == 2);

// The most codes a packet's payload may hold: a decoder keeps up to this many
// tokens, and every encoder stays within it.
inline constexpr std::uint32_t MAX_TOKENS = 8192;

// How many tokens an encoder's list holds.  The host builds hold every token
// a packet may have; a build for a small device may choose fewer (a
// compile-time constant, ORB_IOT_TOKEN_CAPACITY), which costs 4 bytes of
// stack per token.  A smaller list never changes a packet: the preset
// encoder refuses a series whose tokens do not fit, as it does past 8192,
// and the error-bounded encoder codes a shorter prefix.
#ifndef ORB_IOT_TOKEN_CAPACITY
#define ORB_IOT_TOKEN_CAPACITY 8192
#endif
inline constexpr std::uint32_t TOKEN_CAPACITY = ORB_IOT_TOKEN_CAPACITY;
static_assert(TOKEN_CAPACITY >= 1 && TOKEN_CAPACITY <= MAX_TOKENS);

// Up to TOKEN_CAPACITY tokens in payload order.  Overflowing the list is a
// failure of the caller's operation, never a silent truncation.  The array
// is left uninitialised on purpose: only the first `count` entries are
// meaningful, and zeroing 32 KiB per call would cost more than a small decode.
struct TokenList {
    std::array<RunToken, TOKEN_CAPACITY> items;
    std::uint32_t count = 0;

    [[nodiscard]] bool full() const { return count == TOKEN_CAPACITY; }
    // Appends unless the list is full; returns false when it was full.
    [[nodiscard]] bool push(RunToken token) {
        if (full()) return false;
        items[count++] = token;
        return true;
    }
    std::span<const RunToken> view() const { return {items.data(), count}; }
};

// How the payload codes its tokens; follows from mode, bit_layout, zero_run.
enum class PayloadLayout : std::uint8_t { Byte, Word, BitPlain, BitZeroRun };

// The 12 header bytes as values.  The version byte is always 1 and not kept.
struct PacketHeader {
    bool zero_run = false;          // low bit of the magic
    std::uint8_t mode = 0;          // 0, 1 or 2
    bool bit_layout = false;        // flags bit 0
    bool adaptive = false;          // flags bit 1
    std::uint8_t preset_id = 0;     // flags bits 2-5
    std::uint16_t sample_count = 0; // bytes 4-5
    float first_sample = 0.0f;      // bytes 6-9, kept as stored
    std::uint16_t step_units = 0;   // bytes 10-11, step in units of 1/10000

    PayloadLayout layout() const {
        if (mode == 0) return PayloadLayout::Byte;
        if (!bit_layout) return PayloadLayout::Word;
        return zero_run ? PayloadLayout::BitZeroRun : PayloadLayout::BitPlain;
    }
};

// A validated packet: its header and the tokens of its payload.
struct UnpackedPacket {
    PacketHeader header;
    TokenList tokens;
};

// What the quantiser hands to packing.  `first` and `step` are unrounded:
// packing rounds them only when it writes the header.
struct QuantisedSeries {
    double first = 0.0;
    double step = 0.0;
    TokenList tokens;
    std::uint16_t sample_count = 0;
    std::uint8_t preset_id = 0;
    std::uint8_t mode = 1;  // effective mode: 0, 1 or 2
    bool adaptive = false;
};

}  // namespace orb_iot
