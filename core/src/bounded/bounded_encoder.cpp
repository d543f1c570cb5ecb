#include "bounded/bounded_encoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "bitpack/bit_writer.hpp"
#include "bitpack/payload_pack.hpp"
#include "codec/alphabet.hpp"
#include "codec/codec_types.hpp"
#include "codec/packet_header.hpp"
#include "magnitude/levels.hpp"

namespace orb_iot::bounded {

namespace {

constexpr std::uint32_t MAX_SAMPLES = 65535;

// Longest run one payload code carries, per layout.  The zero-run layout
// codes a zero run of up to 129 (k + 2 in seven bits), any other run up to
// 127.
constexpr std::uint32_t BYTE_CHUNK = 31;
constexpr std::uint32_t BITS_CHUNK = 127;
constexpr std::uint32_t ZERO_RUN_CHUNK = 129;

// The two alphabets of increments, as factors of the unit: mode 0's eight
// multipliers, and the magnitude modes' zero and signed levels.
enum class Family : std::uint8_t { Byte = 0, Level = 1 };

// A factor with the code that carries it.
struct Factor {
    std::int16_t value;
    std::uint16_t code;
};

// Mode 0: symbol s adds MULTIPLIERS[s]; the magnitude field is absent.
constexpr std::array<Factor, 8> BYTE_FACTORS = {{
    {-8, 5 << 6}, {-2, 6 << 6}, {-1, 7 << 6}, {0, 0}, {1, 1 << 6}, {2, 2 << 6}, {4, 3 << 6}, {8, 4 << 6},
}};

// The magnitude modes: every distinct level once, with the first magnitude
// index that has it, as symbol 1 (positive) or 5 (negative); zero is code 0.
constexpr std::size_t DISTINCT_LEVELS = [] {
    std::size_t count = 0;
    for (std::size_t j = 0; j < LEVELS.size(); ++j)
        if (j == 0 || LEVELS[j] != LEVELS[j - 1]) ++count;
    return count;
}();
using LevelFactors = std::array<Factor, 2 * DISTINCT_LEVELS + 1>;
constexpr LevelFactors LEVEL_FACTORS = [] {
    LevelFactors table{};
    std::size_t at = DISTINCT_LEVELS;  // the zero factor sits in the middle
    table[at] = {0, 0};
    std::size_t up = at + 1, down = at - 1;
    for (std::size_t j = 0; j < LEVELS.size(); ++j) {
        if (j > 0 && LEVELS[j] == LEVELS[j - 1]) continue;
        const auto level = static_cast<std::int16_t>(LEVELS[j]);
        table[up++] = {level, static_cast<std::uint16_t>(1u << 6 | j)};
        table[down--] = {static_cast<std::int16_t>(-level), static_cast<std::uint16_t>(5u << 6 | j)};
    }
    return table;
}();

std::span<const Factor> factors_of(Family family) {
    if (family == Family::Byte) return BYTE_FACTORS;
    return LEVEL_FACTORS;
}

// One candidate coding of a prefix: its unit, first value and tokens.
// Tokens are logical runs (up to 65534 samples); the payload cuts them into
// codes of the layout's longest run.
struct Plan {
    Family family = Family::Level;
    std::uint16_t units = 1;
    float first = 0.0f;
    std::uint32_t covered = 0;
    TokenList tokens;
};

std::uint32_t chunks_of(std::uint32_t run, std::uint32_t chunk) { return (run + chunk - 1) / chunk; }

// ------------------------------------------------------------------ costs

struct LayoutCost {
    std::uint32_t bytes;   // whole packet, header and checksum included
    std::uint32_t codes;   // payload codes
};

LayoutCost layout_cost(const TokenList& tokens, PayloadLayout layout) {
    std::uint64_t bits = 0;
    std::uint32_t codes = 0;
    for (const RunToken& t : tokens.view()) {
        const std::uint32_t run = t.run;
        switch (layout) {
            case PayloadLayout::Byte: {
                const std::uint32_t c = chunks_of(run, BYTE_CHUNK);
                codes += c;
                bits += 8u * c;
                break;
            }
            case PayloadLayout::Word: {
                const std::uint32_t c = chunks_of(run, BITS_CHUNK);
                codes += c;
                bits += 16u * c;
                break;
            }
            case PayloadLayout::BitPlain:
            case PayloadLayout::BitZeroRun: {
                const bool zero_code = layout == PayloadLayout::BitZeroRun && t.code == 0;
                const std::uint32_t chunk = zero_code ? ZERO_RUN_CHUNK : BITS_CHUNK;
                const std::uint32_t single = layout == PayloadLayout::BitPlain ? 10 : zero_code ? 2 : 11;
                const std::uint32_t full = run / chunk, rest = run % chunk;
                codes += full + (rest > 0 ? 1 : 0);
                bits += std::uint64_t{single + 7} * full + (rest == 1 ? single : rest > 1 ? single + 7 : 0);
                break;
            }
        }
    }
    return {static_cast<std::uint32_t>(MIN_PACKET_SIZE + (bits + 7) / 8), codes};
}

struct Choice {
    PayloadLayout layout = PayloadLayout::BitPlain;
    std::uint32_t bytes = std::numeric_limits<std::uint32_t>::max();
};

// The smallest layout the plan may use.  Ties keep the earlier of plain bit,
// zero-run bit and word layout, the quantiser's preference.
Choice best_layout(const Plan& plan, std::uint8_t mode) {
    Choice best;
    auto consider = [&](PayloadLayout layout) {
        const LayoutCost cost = layout_cost(plan.tokens, layout);
        if (cost.codes <= MAX_TOKENS && cost.bytes < best.bytes) best = {layout, cost.bytes};
    };
    if (plan.family == Family::Byte) {
        consider(PayloadLayout::Byte);
    } else {
        consider(PayloadLayout::BitPlain);
        consider(PayloadLayout::BitZeroRun);
        if (mode == ANY_MODE) consider(PayloadLayout::Word);
    }
    return best;
}

// ---------------------------------------------------------------- writing

std::uint32_t write_payload(const Plan& plan, PayloadLayout layout, std::uint8_t* out,
                            std::size_t capacity) {
    std::size_t index = HEADER_SIZE;
    if (layout == PayloadLayout::Byte || layout == PayloadLayout::Word) {
        const std::uint32_t chunk_max = layout == PayloadLayout::Byte ? BYTE_CHUNK : BITS_CHUNK;
        for (const RunToken& t : plan.tokens.view())
            for (std::uint32_t left = t.run; left > 0;) {
                const std::uint32_t chunk = std::min(left, chunk_max);
                left -= chunk;
                if (layout == PayloadLayout::Byte) {
                    out[index++] = static_cast<std::uint8_t>(t.symbol() << 5 | chunk);
                } else {
                    const std::uint32_t word = std::uint32_t{t.code} << 7 | chunk;
                    out[index++] = static_cast<std::uint8_t>(word >> 8);
                    out[index++] = static_cast<std::uint8_t>(word & 0xFF);
                }
            }
        return static_cast<std::uint32_t>(index);
    }
    BitWriter writer(out, capacity, HEADER_SIZE);
    const bool zero_run = layout == PayloadLayout::BitZeroRun;
    for (const RunToken& t : plan.tokens.view()) {
        const std::uint32_t code = t.code;
        const std::uint32_t chunk_max = zero_run && code == 0 ? ZERO_RUN_CHUNK : BITS_CHUNK;
        for (std::uint32_t left = t.run; left > 0;) {
            const std::uint32_t chunk = std::min(left, chunk_max);
            left -= chunk;
            if (!zero_run) {
                if (chunk == 1)
                    writer.write_bits(code, 10);
                else
                    writer.write_bits(1u << 16 | code << 7 | chunk, 17);
            } else if (code == 0) {
                if (chunk == 1)
                    writer.write_bits(0, 2);
                else
                    writer.write_bits(1u << 7 | (chunk - 2), 9);
            } else {
                if (chunk == 1)
                    writer.write_bits(2u << 9 | code, 11);
                else
                    writer.write_bits(3u << 16 | code << 7 | chunk, 18);
            }
        }
    }
    writer.finish();
    return static_cast<std::uint32_t>(writer.index());
}

// Writes the packet; `out` holds at least choice.bytes bytes.
void write_packet(const Plan& plan, const Choice& choice, const Options& options, std::uint8_t* out) {
    PacketHeader h;
    h.mode = plan.family == Family::Byte ? 0 : options.mode == 2 ? 2 : 1;
    h.bit_layout = choice.layout == PayloadLayout::BitPlain || choice.layout == PayloadLayout::BitZeroRun;
    h.zero_run = choice.layout == PayloadLayout::BitZeroRun;
    h.adaptive = false;
    h.preset_id = static_cast<std::uint8_t>(options.preset_id & 15);
    h.sample_count = static_cast<std::uint16_t>(plan.covered);
    h.first_sample = plan.first;
    h.step_units = plan.units;
    write_header(h, out);
    const std::uint32_t end = write_payload(plan, choice.layout, out, choice.bytes);
    const std::uint16_t crc = packet_crc16(out, end);
    out[end] = static_cast<std::uint8_t>(crc & 0xFF);
    out[end + 1] = static_cast<std::uint8_t>(crc >> 8);
}

// ------------------------------------------------------------ the search

// The increment of one sample, exactly as a decoder computes it: the unit
// times the exact factor, and exactly 0.0 for the zero token.
inline double increment_of(double unit, int factor) {
    return factor == 0 ? 0.0 : unit * static_cast<double>(factor);
}

double unit_of(std::uint16_t units) { return static_cast<double>(units) / 10000.0; }

// Follows x from the plan's first value with its unit, one token at a time:
// at each change, the factor whose run stays within the bound longest
// (ties: the zero factor, then the one ending nearest the sample).  Stops
// where no factor reaches the next sample, at 8192 payload codes, when the
// token list is full (a build with a smaller list codes a shorter prefix),
// or at the end of x.
void greedy_pass(const double* x, std::uint32_t n, double e, Plan& plan) {
    const double unit = unit_of(plan.units);
    const std::span<const Factor> factors = factors_of(plan.family);
    const std::uint32_t chunk = plan.family == Family::Byte ? BYTE_CHUNK : BITS_CHUNK;
    const int lowest = factors.front().value, highest = factors.back().value;
    plan.tokens.count = 0;
    double y = static_cast<double>(plan.first);
    std::uint32_t i = 0;  // the last sample coded
    std::uint32_t codes = 0;
    while (i + 1 < n && codes < MAX_TOKENS && !plan.tokens.full()) {
        const double target = x[i + 1];
        // The factors that can land within the bound of the next sample,
        // widened by one for the rounding of this estimate; the exact test
        // below decides.
        const double centre = (target - y) / unit, half = e / unit;
        const double from = centre - half - 1.0, to = centre + half + 1.0;
        if (!(to >= lowest && from <= highest)) break;
        const Factor* const end = factors.data() + factors.size();
        const Factor* first = std::lower_bound(factors.data(), end, from,
            [](const Factor& f, double v) { return f.value < v; });
        std::uint32_t best_run = 0;
        std::uint16_t best_code = 0;
        int best_factor = 0;
        double best_end = 0.0, best_miss = 0.0;
        const std::uint32_t left = n - 1 - i;
        for (const Factor* f = first; f != end && f->value <= to; ++f) {
            const double inc = increment_of(unit, f->value);
            double v = y + inc;
            if (!(std::fabs(v - target) <= e)) continue;
            std::uint32_t run = 1;
            const double* next = x + i + 2;
            while (run < left) {
                const double w = v + inc;
                if (!(std::fabs(w - next[run - 1]) <= e)) break;
                v = w;
                ++run;
            }
            const double miss = std::fabs(v - x[i + run]);
            const bool better = run > best_run ||
                (run == best_run && best_factor != 0 &&
                 (f->value == 0 || miss < best_miss));
            if (better) {
                best_run = run;
                best_code = f->code;
                best_factor = f->value;
                best_end = v;
                best_miss = miss;
            }
        }
        if (best_run == 0) break;
        std::uint32_t need = chunks_of(best_run, chunk);
        if (codes + need > MAX_TOKENS) {
            // The run that would pass 8192 codes is cut to what still fits;
            // its end value is replayed for the shorter run.
            best_run = (MAX_TOKENS - codes) * chunk;
            need = MAX_TOKENS - codes;
            const double inc = increment_of(unit, best_factor);
            best_end = y;
            for (std::uint32_t k = 0; k < best_run; ++k) best_end = best_end + inc;
        }
        (void)plan.tokens.push(RunToken(best_code >> 6, best_code & 63u, best_run));
        codes += need;
        y = best_end;
        i += best_run;
    }
    plan.covered = i + 1;
}

// Cuts the plan's tokens back to cover `covered` samples.
void truncate_plan(Plan& plan, std::uint32_t covered) {
    std::uint32_t left = covered - 1;
    std::uint32_t kept = 0;
    for (; kept < plan.tokens.count && left > 0; ++kept) {
        RunToken& t = plan.tokens.items[kept];
        if (t.run > left) t.run = static_cast<std::uint16_t>(left);
        left -= t.run;
    }
    plan.tokens.count = kept;
    plan.covered = covered;
}

// The step field nearest `unit`, or the largest not above it: a unit that
// must stay within twice the bound (so that every value has a lattice point
// within the bound) is rounded down.
std::uint16_t units_for(double unit, bool down = false) {
    const double q = down ? std::floor(unit * 10000.0) : std::round(unit * 10000.0);
    if (!(q >= 1.0)) return 1;
    if (q >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(q);
}

// Candidate units, in the order they are tried (earlier wins ties), in
// storage the caller provides: a few on the stack for the fast level, which
// must run in a small fixed stack, and a long list in the scratch for the
// thorough one.
constexpr std::size_t FAST_UNITS = 28;
constexpr std::size_t THOROUGH_UNITS = 320;
struct UnitList {
    std::span<std::uint16_t> items;
    std::size_t count = 0;
    void add(double unit, bool down = false) {
        const std::uint16_t u = units_for(unit, down);
        for (std::size_t k = 0; k < count; ++k)
            if (items[k] == u) return;
        if (count < items.size()) items[count++] = u;
    }
};

// The smallest non-zero change between neighbours: data that sit on a grid
// (integer counts, readings of 0.1 resolution) are coded exactly by a unit
// of that grid even where it exceeds twice the bound.
double smallest_change(const double* x, std::uint32_t n) {
    double q = std::numeric_limits<double>::infinity();
    for (std::uint32_t i = 1; i < n; ++i) {
        const double d = std::fabs(x[i] - x[i - 1]);
        if (d > 0.0 && d < q) q = d;
    }
    return q;
}

void add_candidate_units(UnitList& units, double e, Effort effort) {
    static constexpr double FAST_DIVISORS[] = {1.0, 1.5, 2.0, 3.0, 4.0};
    static constexpr double THOROUGH_DIVISORS[] = {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0};
    const double span = 2.0 * (e / 1.0);
    if (effort == Effort::Fast)
        for (const double d : FAST_DIVISORS) units.add(span / d, d == 1.0);
    else
        for (const double d : THOROUGH_DIVISORS) units.add(span / d, d == 1.0);
}

// A fine scan of units for short series, where a few greedy passes cost
// little and the best unit is often an odd one.
void add_fine_units(UnitList& units, double e, bool short_series) {
    const double span = 2.0 * e;
    if (short_series)
        for (double d = 0.8; d <= 10.0 && units.count < units.items.size(); d *= 1.015)
            units.add(span / d);
    // Just under twice the bound: wide enough for long holds, with some
    // slack for where the lattice falls.  Where the lattice meets the data
    // (readings on a grid) decides how far a unit reaches, and that changes
    // quickly with the unit: worth a scan at any length, a fine one for
    // short series.
    const int steps = short_series ? 70 : 40;
    const double stride = 0.005;
    for (int step = 1; step <= steps && units.count < units.items.size(); ++step)
        units.add(span / (1.0 + stride * step));
}

// Units from the data's own grid, looked for where the first candidates
// reached.
void add_grid_units(UnitList& units, const double* x, std::uint32_t reach, double e) {
    const double span = 2.0 * e;
    const double q = smallest_change(x, reach);
    if (!std::isfinite(q)) return;
    for (int j = 1; j <= 4; ++j)
        if (j == 1 || q / j >= span / 8.0) units.add(q / j);
    // Units for which both k and k + 1 of them land within the bound of one
    // grid step, [(q - e) / k, (q + e) / (k + 1)]: each step can then take
    // either and steer the lattice's drift back, so that long walks on the
    // grid stay reachable.  The middle of each such interval, for the
    // smallest few k that have one.
    if (!(q > e)) return;
    const double k_min = std::ceil((q / e - 1.0) / 2.0);
    for (double k = std::max(1.0, k_min); k < k_min + 3.0 && k <= 1e6; k += 1.0) {
        const double lo = (q - e) / k, hi = (q + e) / (k + 1.0);
        if (lo <= hi) units.add((lo + hi) / 2.0);
    }
}

// Where every candidate stalls, the series changes by more than the
// lattice can follow there.  Units that put that change, or the one after
// it (a dropout and its return), exactly on a level let a path through;
// the largest dozen of them up to twice the bound are tried.
void add_jump_units(UnitList& units, const double* x, std::uint32_t n, std::uint32_t reach, double e) {
    constexpr std::size_t per_jump = 12;
    const double span = 2.0 * e;
    for (std::uint32_t at = reach; at <= reach + 1 && at < n; ++at) {
        const double jump = std::fabs(x[at] - x[at - 1]);
        if (!(jump > span)) continue;
        std::size_t added = 0;
        for (std::size_t j = DISTINCT_LEVELS + 1; j < LEVEL_FACTORS.size() && added < per_jump; ++j) {
            const double unit = jump / LEVEL_FACTORS[j].value;
            if (unit > span) continue;
            if (unit < span / 12.0) break;
            units.add(unit);
            ++added;
        }
    }
}

// ------------------------------------------------- the thorough search

// Lattice points kept per sample by the dynamic programme.  Every value a
// decoder can reach is first + unit * m for an integer m (to within the
// rounding of its additions, which the programme tracks exactly); at each
// sample the programme keeps up to TUBE consecutive m around the sample:
// all of the bound's band when it is that narrow, else a tube around the
// greedy path, so that the result is never worse than that path.  Series
// of up to WIDE_UP_TO samples get a tube twice as wide: where the band is
// wide, holding a value and jumping (a zero run and one step) often beats
// the greedy path's ramps, and lies outside a narrow tube around them.
constexpr int TUBE = 12;
constexpr int WIDE_TUBE = 24;
constexpr std::uint32_t WIDE_UP_TO = 4096;

template <int Tube>
constexpr std::size_t tube_states = std::size_t{Tube} * Tube * 2;

template <int Tube>
std::size_t tube_bytes(std::uint32_t n) {
    return std::size_t{n} * (tube_states<Tube> + sizeof(std::int32_t) * 2 + 1) + 16;
}

std::size_t tube_scratch_bytes(std::uint32_t n) {
    return std::max(tube_bytes<TUBE>(n), tube_bytes<WIDE_TUBE>(std::min(n, WIDE_UP_TO)));
}

// Bits the programme charges: a token's first sample (zero token or other),
// and its second (the run field appears); later samples are free.  Runs
// longer than one code are priced exactly afterwards.
struct StepCosts {
    std::uint32_t start_zero, start_other, second;
};
constexpr StepCosts ZERO_RUN_COSTS{2, 11, 7};
constexpr StepCosts PLAIN_COSTS{10, 10, 7};
constexpr StepCosts BYTE_COSTS{8, 8, 0};

// Code of every factor from -255 to 255, or 0xFFFF where the family has none.
struct FactorCodes {
    std::array<std::uint16_t, 511> code;
    constexpr std::uint16_t at(int factor) const { return code[static_cast<std::size_t>(factor + 255)]; }
};
constexpr FactorCodes make_factor_codes(Family family) {
    FactorCodes t{};
    for (auto& c : t.code) c = 0xFFFF;
    if (family == Family::Byte)
        for (const Factor& f : BYTE_FACTORS) t.code[static_cast<std::size_t>(f.value + 255)] = f.code;
    else
        for (const Factor& f : LEVEL_FACTORS) t.code[static_cast<std::size_t>(f.value + 255)] = f.code;
    return t;
}
constexpr FactorCodes BYTE_CODES = make_factor_codes(Family::Byte);
constexpr FactorCodes LEVEL_CODES = make_factor_codes(Family::Level);

constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();

// How far some path on the unit's lattice can follow x, whatever it costs:
// the set of points within the bound that a chain of codable steps
// reaches, sample by sample (at most 64 points of a sample's band, around
// the sample).  Values are taken as first + unit * m, which the decoder's
// additions match to within their rounding, so this only ranks units for
// the programme, which decides exactly.
std::uint32_t lattice_reach(const double* x, std::uint32_t n, double e, Family family, std::uint16_t units,
                            float first) {
    const double unit = unit_of(units), start = static_cast<double>(first);
    const FactorCodes& codes = family == Family::Byte ? BYTE_CODES : LEVEL_CODES;
    std::uint64_t prev = 1;  // the first sample sits on point 0
    std::int64_t prev_base = 0;
    for (std::uint32_t i = 1; i < n; ++i) {
        const double lo_d = std::ceil((x[i] - e - start) / unit);
        const double hi_d = std::floor((x[i] + e - start) / unit);
        if (!(lo_d > -1e9 && hi_d < 1e9 && lo_d <= hi_d)) return i;
        auto lo = static_cast<std::int64_t>(lo_d), hi = static_cast<std::int64_t>(hi_d);
        if (hi - lo >= 64) {
            lo = static_cast<std::int64_t>(std::floor((x[i] - start) / unit)) - 31;
            hi = lo + 63;
        }
        std::uint64_t cur = 0;
        for (std::int64_t m = lo; m <= hi; ++m)
            for (std::uint64_t bits = prev; bits != 0; bits &= bits - 1) {
                const std::int64_t step = m - (prev_base + std::countr_zero(bits));
                if (step >= -255 && step <= 255 && codes.at(static_cast<int>(step)) != 0xFFFF) {
                    cur |= std::uint64_t{1} << (m - lo);
                    break;
                }
            }
        if (cur == 0) return i;
        prev = cur;
        prev_base = lo;
    }
    return n;
}

// The lattice position of every sample on the plan's own path.
void plan_path(const Plan& plan, std::int32_t* path) {
    std::int32_t m = 0;
    std::uint32_t i = 0;
    path[0] = 0;
    const auto& factors = FACTORS[plan.family == Family::Byte ? 0 : 1];
    for (const RunToken& t : plan.tokens.view()) {
        const auto factor = static_cast<std::int32_t>(factors[t.code]);
        for (std::uint32_t k = 0; k < t.run; ++k) path[++i] = m += factor;
    }
}

// The cheapest path (by `costs`) through the tube around `guide`'s path;
// fills `plan` (same family, unit and first value) and returns false when
// the scratch is too small.
template <int TUBE>
bool tube_pass(const double* x, std::uint32_t n, double e, const Plan& guide, const StepCosts& costs,
               std::span<std::byte> scratch, Plan& plan) {
    constexpr std::size_t TUBE_STATES = tube_states<TUBE>;
    if (scratch.size() < tube_bytes<TUBE>(n)) return false;
    // Scratch: back-pointers per sample and state, then each sample's window
    // base and width, then the guide's path.
    auto* raw = reinterpret_cast<std::uint8_t*>(scratch.data());
    std::uint8_t* const back = raw;
    raw += std::size_t{n} * TUBE_STATES;
    auto align4 = [](std::uint8_t* q) {
        return reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(q) + 3) & ~std::uintptr_t{3});
    };
    raw = align4(raw);
    auto* const base = reinterpret_cast<std::int32_t*>(raw);
    raw += std::size_t{n} * sizeof(std::int32_t);
    auto* const path = reinterpret_cast<std::int32_t*>(raw);
    raw += std::size_t{n} * sizeof(std::int32_t);
    std::uint8_t* const width = raw;

    plan_path(guide, path);
    const FactorCodes& codes = guide.family == Family::Byte ? BYTE_CODES : LEVEL_CODES;
    const double unit = unit_of(guide.units);
    const double first = static_cast<double>(guide.first);

    // Costs and exact values of the states at the previous sample, indexed
    // [a][b][r]: a the point two samples back, b the point one sample back,
    // r whether the open token has run 1 (0) or more (1).
    using Costs = std::uint32_t[TUBE][TUBE][2];
    using Values = double[TUBE][TUBE][2];
    Costs cost_store[2];
    Values value_store[2];
    Costs* cost_prev_p = &cost_store[0];
    Costs* cost_cur_p = &cost_store[1];
    Values* value_prev_p = &value_store[0];
    Values* value_cur_p = &value_store[1];
    base[0] = 0;
    width[0] = 1;
    std::uint32_t last = 0;  // the last sample with a reachable state
    for (std::uint32_t i = 1; i < n; ++i) {
        // This sample's window of lattice points.
        // A path's value differs from first + unit * m only by the rounding
        // of its additions: a margin of a thousandth of a unit keeps every
        // point that can be within the bound, and the exact test decides.
        const double lo_d = std::ceil((x[i] - e - first) / unit - 1e-3);
        const double hi_d = std::floor((x[i] + e - first) / unit + 1e-3);
        if (!(lo_d > -1e9 && hi_d < 1e9)) break;
        auto lo = static_cast<std::int32_t>(lo_d), hi = static_cast<std::int32_t>(hi_d);
        if (hi - lo + 1 > TUBE) {
            const std::int32_t centre = i < guide.covered ? path[i]
                : static_cast<std::int32_t>(std::lround((x[i] - first) / unit));
            lo = std::clamp(centre - TUBE / 2, lo, hi - TUBE + 1);
            hi = lo + TUBE - 1;
        }
        base[i] = lo;
        width[i] = static_cast<std::uint8_t>(hi - lo + 1);
        const int wb = width[i - 1], wc = width[i];
        const int wa = i >= 2 ? width[i - 2] : 0;
        Costs& cost_prev = *cost_prev_p;
        Costs& cost_cur = *cost_cur_p;
        Values& value_prev = *value_prev_p;
        Values& value_cur = *value_cur_p;

        // The cheapest state ending at each point b of the previous sample.
        std::uint32_t best_in[TUBE];
        std::uint8_t best_from[TUBE];
        for (int b = 0; b < wb; ++b) {
            std::uint32_t cheapest = i == 1 ? 0 : UNREACHED;
            std::uint8_t from = 0;
            for (int a = 0; a < wa; ++a)
                for (int r = 0; r < 2; ++r) {
                    const std::uint32_t cost = cost_prev[a][b][r];
                    if (cost < cheapest) {
                        cheapest = cost;
                        from = static_cast<std::uint8_t>(a * 2 + r);
                    }
                }
            best_in[b] = cheapest;
            best_from[b] = from;
        }
        std::uint8_t* const back_here = back + std::size_t{i} * TUBE_STATES;
        const double xi = x[i];
        bool reached = false;
        for (int b = 0; b < wb; ++b) {
            const std::int32_t mb = base[i - 1] + b;
            auto& cost_row = cost_cur[b];
            auto& value_row = value_cur[b];
            for (int c = 0; c < wc; ++c) cost_row[c][0] = cost_row[c][1] = UNREACHED;
            if (i > 1 && best_in[b] == UNREACHED) continue;
            // The step from b to point c is step0 + c; only the points within
            // a step of 255 of b can follow it.
            const int step0 = static_cast<int>(base[i] - mb);
            const int c_lo = std::max(0, -255 - step0), c_hi = std::min(wc - 1, 255 - step0);
            // A new token at this sample, from b's cheapest state.
            {
                const std::uint8_t from = best_from[b];
                const double vb = i == 1 ? first : value_prev[from >> 1][b][from & 1];
                const std::uint32_t paid = i == 1 ? 0 : best_in[b];
                for (int c = c_lo; c <= c_hi; ++c) {
                    const int step = step0 + c;
                    if (codes.at(step) == 0xFFFF) continue;
                    const double v = vb + unit * static_cast<double>(step);
                    if (!(std::fabs(v - xi) <= e)) continue;
                    cost_row[c][0] = paid + (step == 0 ? costs.start_zero : costs.start_other);
                    value_row[c][0] = v;
                    back_here[(b * TUBE + c) * 2] = from;
                    reached = true;
                }
            }
            if (i < 2) continue;
            // The open token goes on: from the state (a, b) whose step was
            // the same, a = b - step, that is a = a0 - c.
            const int a0 = static_cast<int>(mb - base[i - 2]) - step0;
            const int c_from = std::max(c_lo, a0 - wa + 1), c_to = std::min(c_hi, a0);
            for (int c = c_from; c <= c_to; ++c) {
                const int step = step0 + c;
                if (codes.at(step) == 0xFFFF) continue;
                const int a = a0 - c;
                const std::uint32_t single = cost_prev[a][b][0];
                const std::uint32_t via_single = single == UNREACHED ? UNREACHED : single + costs.second;
                const std::uint32_t via_run = cost_prev[a][b][1];
                const int r = via_run <= via_single ? 1 : 0;
                const std::uint32_t total = r ? via_run : via_single;
                if (total == UNREACHED) continue;
                const double v = value_prev[a][b][r] + unit * static_cast<double>(step);
                if (!(std::fabs(v - xi) <= e)) continue;
                cost_row[c][1] = total;
                value_row[c][1] = v;
                back_here[(b * TUBE + c) * 2 + 1] = static_cast<std::uint8_t>(a * 2 + r);
                reached = true;
            }
        }
        if (!reached) break;
        last = i;
        std::swap(cost_prev_p, cost_cur_p);
        std::swap(value_prev_p, value_cur_p);
    }

    plan.family = guide.family;
    plan.units = guide.units;
    plan.first = guide.first;
    plan.tokens.count = 0;
    plan.covered = last + 1;
    if (last == 0) return true;
    // The cheapest final state, then back along the pointers to the path.
    const Costs& cost_prev = *cost_prev_p;
    int fb = 0, fc = 0, fr = 0;
    std::uint32_t best = UNREACHED;
    for (int b = 0; b < width[last - 1]; ++b)
        for (int c = 0; c < width[last]; ++c)
            for (int r = 0; r < 2; ++r)
                if (cost_prev[b][c][r] < best) {
                    best = cost_prev[b][c][r];
                    fb = b, fc = c, fr = r;
                }
    // path[] is reused for the chosen path.
    path[last] = base[last] + fc;
    for (std::uint32_t i = last; i >= 1; --i) {
        const int b = fb, c = fc, r = fr;
        path[i] = base[i] + c;
        path[i - 1] = base[i - 1] + b;
        if (i == 1) break;
        const std::uint8_t from = back[std::size_t{i} * TUBE_STATES + (b * TUBE + c) * 2 + r];
        fc = b;
        fb = from >> 1;
        fr = from & 1;
    }
    // Equal consecutive steps form one token.
    for (std::uint32_t i = 1; i <= last;) {
        const std::int32_t step = path[i] - path[i - 1];
        std::uint32_t run = 1;
        while (i + run <= last && path[i + run] - path[i + run - 1] == step && run < 65535) ++run;
        const std::uint16_t code = codes.at(step);
        (void)plan.tokens.push(RunToken(code >> 6, code & 63u, run));
        if (plan.tokens.full()) {
            plan.covered = i + run;
            break;
        }
        i += run;
    }
    return true;
}

// A greedy result the thorough search may refine: what it reached, its
// size, its unit.
struct Lead {
    std::uint32_t covered = 0, bytes = 0;
    std::uint16_t units = 0;
};

// The thorough level's scratch: the programme's area, then the unit list
// and the leads of both families (aligned within the caller's bytes).
constexpr std::size_t LIST_BYTES =
    alignof(Lead) + 2 * THOROUGH_UNITS * sizeof(Lead) + THOROUGH_UNITS * sizeof(std::uint16_t);

// Starts the lifetime of `count` value-initialised T in suitably aligned
// scratch bytes.
template <class T>
T* construct_in(std::byte* at, std::size_t count) {
    T* const first = reinterpret_cast<T*>(at);
    for (std::size_t k = 0; k < count; ++k) ::new (static_cast<void*>(first + k)) T{};
    return std::launder(first);
}

// Cuts the plan where its payload would pass 8192 codes in `layout`.
void fit_codes(Plan& plan, PayloadLayout layout) {
    std::uint32_t codes = 0, samples = 1;
    for (std::uint32_t k = 0; k < plan.tokens.count; ++k) {
        RunToken& t = plan.tokens.items[k];
        const std::uint32_t chunk = layout == PayloadLayout::Byte ? BYTE_CHUNK
            : layout == PayloadLayout::BitZeroRun && t.code == 0 ? ZERO_RUN_CHUNK : BITS_CHUNK;
        const std::uint32_t need = chunks_of(t.run, chunk);
        if (codes + need > MAX_TOKENS) {
            const std::uint32_t run = (MAX_TOKENS - codes) * chunk;
            if (run > 0) {
                t.run = static_cast<std::uint16_t>(std::min<std::uint32_t>(run, t.run));
                samples += t.run;
                ++k;
            }
            plan.tokens.count = k;
            plan.covered = samples;
            return;
        }
        codes += need;
        samples += t.run;
    }
}

// Replays the plan as a decoder would and checks every sample: the tube's
// values are exact already, so this only guards the search itself.
bool plan_holds(const double* x, double e, const Plan& plan) {
    const double unit = unit_of(plan.units);
    double y = static_cast<double>(plan.first);
    if (!(std::fabs(y - x[0]) <= e)) return false;
    std::uint32_t i = 0;
    const auto& factors = FACTORS[plan.family == Family::Byte ? 0 : 1];
    for (const RunToken& t : plan.tokens.view()) {
        const double inc = increment_of(unit, static_cast<int>(factors[t.code]));
        for (std::uint32_t k = 0; k < t.run; ++k) {
            y = y + inc;
            if (!(std::fabs(y - x[++i]) <= e)) return false;
        }
    }
    return i + 1 == plan.covered;
}

bool better_plan(std::uint32_t covered, std::uint32_t bytes, std::uint32_t best_covered,
                 std::uint32_t best_bytes) {
    return covered > best_covered || (covered == best_covered && bytes < best_bytes);
}

Outcome refuse(Limit limit, std::uint64_t index, double value) {
    Outcome o;
    o.refusal = {limit, index, value};
    return o;
}

}  // namespace

double binary32_error(double x) {
    const float f = first_sample_binary32(x);
    if (std::isinf(f)) return std::numeric_limits<double>::infinity();
    return std::fabs(static_cast<double>(f) - x);
}

std::size_t scratch_size(std::uint64_t sample_count, Effort effort) {
    if (effort != Effort::Thorough) return 0;
    return tube_scratch_bytes(static_cast<std::uint32_t>(std::min<std::uint64_t>(sample_count, MAX_SAMPLES))) +
           LIST_BYTES;
}

Outcome encode_bounded(std::span<const double> samples, double bound, const Options& options,
                       std::span<std::uint8_t> out) {
    if (options.effort != Effort::Fast && options.effort != Effort::Thorough)
        return refuse(Limit::Effort, 0, static_cast<double>(options.effort));
    if (options.mode > 2 && options.mode != ANY_MODE)
        return refuse(Limit::Mode, 0, static_cast<double>(options.mode));
    if (samples.empty()) return refuse(Limit::Count, 0, 0.0);
    if (!(bound > 0.0) || !std::isfinite(bound)) return refuse(Limit::Bound, 0, bound);
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(samples.size(), MAX_SAMPLES));
    const double* x = samples.data();
    if (!options.finite_checked)
        for (std::uint32_t i = 0; i < n; ++i)
            if (!std::isfinite(x[i])) return refuse(Limit::NonFinite, i, x[i]);
    const double first_error = binary32_error(x[0]);
    if (!(first_error <= bound)) return refuse(Limit::Binary32, 0, first_error);
    const bool thorough = options.effort == Effort::Thorough;
    if (thorough && options.scratch.size() < scratch_size(n, Effort::Thorough))
        return refuse(Limit::Scratch, 0, static_cast<double>(scratch_size(n, Effort::Thorough)));

    // Try every candidate; keep the one that covers most, then the smallest.
    Plan trial, best;
    Choice best_choice;
    best.covered = 0;
    // Keeps the plan if it is better than the best so far; returns its size
    // in its smallest layout (after cutting it to 8192 codes if need be).
    auto keep_if_better = [&](Plan& plan) -> std::uint32_t {
        Choice choice = best_layout(plan, options.mode);
        if (choice.bytes == std::numeric_limits<std::uint32_t>::max()) {
            // Past 8192 codes in every layout (a path from the thorough
            // search): cut it to what the zero-run or byte layout holds.
            fit_codes(plan, plan.family == Family::Byte ? PayloadLayout::Byte : PayloadLayout::BitZeroRun);
            choice = best_layout(plan, options.mode);
        }
        if (best.covered != 0 && !better_plan(plan.covered, choice.bytes, best.covered, best_choice.bytes))
            return choice.bytes;
        best.family = plan.family;
        best.units = plan.units;
        best.first = plan.first;
        best.covered = plan.covered;
        best.tokens.count = plan.tokens.count;
        std::copy_n(plan.tokens.items.begin(), plan.tokens.count, best.tokens.items.begin());
        best_choice = choice;
        return choice.bytes;
    };
    // The thorough search keeps every greedy result of each family and
    // refines the best of them: as many as a fixed budget of lattice samples
    // allows (at least two), so that short series get a wide choice of
    // units and long ones stay affordable.
    UnitList units;
    std::array<std::uint16_t, FAST_UNITS> fast_units;
    std::array<std::span<Lead>, 2> leads;
    std::array<std::size_t, 2> lead_count{};
    if (thorough) {
        std::byte* tail = options.scratch.data() + tube_scratch_bytes(n);
        tail += (alignof(Lead) - reinterpret_cast<std::uintptr_t>(tail) % alignof(Lead)) % alignof(Lead);
        Lead* const lead_store = construct_in<Lead>(tail, 2 * THOROUGH_UNITS);
        leads = {std::span<Lead>(lead_store, THOROUGH_UNITS),
                 std::span<Lead>(lead_store + THOROUGH_UNITS, THOROUGH_UNITS)};
        units.items = {construct_in<std::uint16_t>(reinterpret_cast<std::byte*>(lead_store + 2 * THOROUGH_UNITS),
                                                   THOROUGH_UNITS),
                       THOROUGH_UNITS};
    } else {
        units.items = fast_units;
    }

    const float first = first_sample_binary32(x[0]);
    add_candidate_units(units, bound, options.effort);
    const std::size_t first_units = units.count;
    constexpr std::uint32_t FINE_SCAN_UP_TO = 2048;  // samples
    // A stall costs a short series a whole packet header, a long one little:
    // the fast level looks for units that get past it only in short series.
    constexpr std::uint32_t FAST_JUMPS_UP_TO = 256;  // samples
    std::uint32_t reach = 1;
    const bool level_family = options.mode != 0;
    const bool byte_family = options.mode == 0 || options.mode == ANY_MODE;
    for (int family = 0; family < 2; ++family) {
        if (family == 0 && !level_family) continue;
        if (family == 1 && !byte_family) continue;
        for (std::size_t k = 0;; ++k) {
            if (k == first_units && family == 0) {
                add_grid_units(units, x, std::min(n, reach + 1), bound);
                if (thorough) {
                    if (reach < n) add_jump_units(units, x, n, reach, bound);
                    add_fine_units(units, bound, reach <= FINE_SCAN_UP_TO);
                } else if (reach < n && n <= FAST_JUMPS_UP_TO) {
                    add_jump_units(units, x, n, reach, bound);
                }
            }
            if (k >= units.count) break;
            trial.family = family == 0 ? Family::Level : Family::Byte;
            trial.units = units.items[k];
            trial.first = first;
            greedy_pass(x, n, bound, trial);
            reach = std::max(reach, trial.covered);
            const std::uint32_t bytes = keep_if_better(trial);
            if (thorough) {
                // Where the greedy path stalls, the lattice may still go on:
                // rank by how far it can, and by the greedy path's size
                // scaled to that length.
                std::uint32_t rank_cover = trial.covered;
                std::uint64_t rank_bytes = bytes;
                if (trial.covered < n) {
                    rank_cover = std::max(trial.covered, lattice_reach(x, n, bound, trial.family, trial.units, first));
                    rank_bytes = rank_bytes * rank_cover / trial.covered;
                }
                const Lead lead{rank_cover, static_cast<std::uint32_t>(std::min<std::uint64_t>(rank_bytes, UINT32_MAX)),
                                trial.units};
                auto& count = lead_count[static_cast<std::size_t>(family)];
                if (count < THOROUGH_UNITS) leads[static_cast<std::size_t>(family)][count++] = lead;
            }
        }
    }

    if (thorough) {
        Plan guide;
        // The programme around one unit's greedy path, with one cost model,
        // in the narrow or the wide tube; `result` receives what it reached,
        // for ranking.  (The scratch was checked above.)
        auto refine_lead = [&](Family lead_family, std::uint16_t lead_units, const StepCosts& costs,
                               bool wide_tube, Lead& result) {
            guide.family = lead_family;
            guide.units = lead_units;
            guide.first = first;
            greedy_pass(x, n, bound, guide);
            const bool done = wide_tube
                ? tube_pass<WIDE_TUBE>(x, n, bound, guide, costs, options.scratch, trial)
                : tube_pass<TUBE>(x, n, bound, guide, costs, options.scratch, trial);
            result.covered = result.bytes = 0;
            if (!done || !plan_holds(x, bound, trial)) return;
            result.bytes = keep_if_better(trial);
            result.covered = trial.covered;
        };
        const bool wide = n <= WIDE_UP_TO;
        for (int family = 0; family < 2; ++family) {
            auto& list = leads[static_cast<std::size_t>(family)];
            const std::size_t count = lead_count[static_cast<std::size_t>(family)];
            if (count == 0) continue;
            // Best first (stable, so that earlier units win ties).
            std::stable_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count),
                [](const Lead& p, const Lead& q) { return better_plan(p.covered, p.bytes, q.covered, q.bytes); });
            // Each lead gets the programme with the costs of the zero-run
            // layout (mode 0's byte layout for its multipliers); the best
            // result then gets it once more with the plain layout's costs.
            // Mode 0's eight multipliers rarely win on their lattice against
            // the levels: one of its units gets the programme.
            constexpr std::uint64_t LATTICE_BUDGET = 65535, MAX_REFINED = 24, MAX_REFINED_BYTE = 1;
            constexpr std::size_t PLAIN_LEADS = 1;
            const std::size_t refine = std::min<std::size_t>(count,
                std::clamp<std::uint64_t>(LATTICE_BUDGET / list[0].covered, family == 1 ? 1 : 2,
                                          family == 1 ? MAX_REFINED_BYTE : MAX_REFINED));
            const bool is_byte = family == 1;
            for (std::size_t li = 0; li < refine; ++li)
                refine_lead(is_byte ? Family::Byte : Family::Level, list[li].units,
                            is_byte ? BYTE_COSTS : ZERO_RUN_COSTS, false, list[li]);
            if (is_byte) continue;
            std::stable_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(refine),
                [](const Lead& p, const Lead& q) { return better_plan(p.covered, p.bytes, q.covered, q.bytes); });
            // The best with the plain layout's costs, and for short series
            // in the wide tube.
            for (std::size_t li = 0; li < std::min(refine, PLAIN_LEADS); ++li) {
                Lead ignored;
                refine_lead(Family::Level, list[li].units, PLAIN_COSTS, wide, ignored);
                if (wide) refine_lead(Family::Level, list[li].units, ZERO_RUN_COSTS, true, ignored);
            }
        }
        // The step fields next to the best one: the lattice meets the data
        // differently at each, and for short series a few more passes are
        // cheap.
        constexpr std::uint32_t NEIGHBOURS_UP_TO = 8192;  // samples
        constexpr int NEIGHBOURS = 3;
        if (n <= NEIGHBOURS_UP_TO && best.covered != 0) {
            const Family best_family = best.family;
            const int centre = best.units;
            for (int d = -NEIGHBOURS; d <= NEIGHBOURS; ++d) {
                const int u = centre + d;
                if (d == 0 || u < 1 || u > 65535) continue;
                Lead ignored;
                refine_lead(best_family, static_cast<std::uint16_t>(u),
                            best_family == Family::Byte ? BYTE_COSTS : ZERO_RUN_COSTS, false, ignored);
            }
        }
    }

    // The next packet starts where this one ends, from that sample's binary32
    // value: end before a sample where that is within the bound.
    if (best.covered < samples.size()) {
        std::uint32_t end = best.covered;
        while (end > 1 && !(binary32_error(x[end]) <= bound)) --end;
        if (end != best.covered && end >= 1 && binary32_error(x[end]) <= bound) {
            truncate_plan(best, end);
            best_choice = best_layout(best, options.mode);
        }
    }

    if (best_choice.bytes > out.size()) return refuse(Limit::Capacity, 0, best_choice.bytes);
    write_packet(best, best_choice, options, out.data());
    Outcome o;
    o.ok = true;
    o.packed = {best_choice.bytes, best.covered};
    return o;
}

}  // namespace orb_iot::bounded
