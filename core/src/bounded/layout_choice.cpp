/*
 * Prices a plan's tokens in each payload layout, picks the smallest layout that stays within
 * MAX_TOKENS codes, and shortens plans that pass a byte or code limit. The pricing rule sits in
 * add_token_cost; the other functions either sum it over a plan or a growing prefix, or repeat it
 * inline for short runs. Both cutting functions change the plan in place and start their sample
 * count at 1, because the first sample travels in the header and not in a token.
 */
#include "bounded/layout_choice.hpp"

#include <cstdint>

#include "bounded/bounded_encoder.hpp"
#include "codec/packet_header.hpp"

namespace orb_iot::bounded {

// Adds to the caller's sums without resetting them, so one pair of counters can run over a whole
// plan.
void add_token_cost(const RunToken& t, PayloadLayout layout, std::uint64_t& bits, std::uint32_t& codes) {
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
            // A full chunk is longer than one sample, so it pays for the 7-bit run field; only a
            // remainder of exactly 1 goes without. A zero run of 130 in the zero-run layout gives
            // full = 1 and rest = 1: two codes and 9 + 2 = 11 bits.
            bits += std::uint64_t{single + 7} * full + (rest == 1 ? single : rest > 1 ? single + 7 : 0);
            break;
        }
    }
}

LayoutCost layout_cost(const TokenList& tokens, PayloadLayout layout) {
    std::uint64_t bits = 0;
    std::uint32_t codes = 0;
    for (const RunToken& t : tokens.view()) add_token_cost(t, layout, bits, codes);
    return {static_cast<std::uint32_t>(MIN_PACKET_SIZE + (bits + 7) / 8), codes};
}

Choice best_layout(const Plan& plan, std::uint8_t mode) {
    // A plan of one sample has no payload: every layout is the header and
    // checksum alone, and the first the family may use is kept (packets of
    // one sample are common where readings jump beyond the bound's reach).
    if (plan.tokens.count == 0)
        return {plan.family == Family::Byte ? PayloadLayout::Byte : PayloadLayout::BitPlain,
                static_cast<std::uint32_t>(MIN_PACKET_SIZE)};
    Choice best;
    auto consider = [&](PayloadLayout layout, LayoutCost cost) {
        // The strict comparison makes ties keep the layout considered first, so the order of the
        // calls matters. If each layout considered has too many codes, best keeps its initial
        // bytes, the largest 32-bit value.
        if (cost.codes <= MAX_TOKENS && cost.bytes < best.bytes) best = {layout, cost.bytes};
    };
    if (plan.family == Family::Byte) {
        consider(PayloadLayout::Byte, layout_cost(plan.tokens, PayloadLayout::Byte));
        return best;
    }
    // The three layouts of the magnitude modes in one walk over the tokens
    // (the sums add_token_cost makes for each): the plain and word layouts
    // cut every run in codes of 127, the zero-run layout a zero run in codes
    // of 129.  Most runs need one code.
    std::uint64_t plain_bits = 0, zero_run_bits = 0;
    std::uint32_t codes = 0, zero_run_codes = 0;
    for (const RunToken& t : plan.tokens.view()) {
        const std::uint32_t run = t.run;
        const bool zero = t.code == 0;
        // Zero runs of 128 and 129 take one code in the zero-run layout but two in the plain one,
        // so the shortcut stops at the smaller limit and leaves them to add_token_cost.
        if (run <= BITS_CHUNK) {
            ++codes;
            ++zero_run_codes;
            plain_bits += run == 1 ? 10 : 17;
            zero_run_bits += zero ? (run == 1 ? 2 : 9) : (run == 1 ? 11 : 18);
            continue;
        }
        add_token_cost(t, PayloadLayout::BitPlain, plain_bits, codes);
        add_token_cost(t, PayloadLayout::BitZeroRun, zero_run_bits, zero_run_codes);
    }
    auto packet = [](std::uint64_t bits) { return static_cast<std::uint32_t>(MIN_PACKET_SIZE + (bits + 7) / 8); };
    consider(PayloadLayout::BitPlain, {packet(plain_bits), codes});
    consider(PayloadLayout::BitZeroRun, {packet(zero_run_bits), zero_run_codes});
    // The word layout cuts runs at 127 just as the plain one does, so the plain code count serves
    // here too, at 16 bits a code.
    if (mode == ANY_MODE) consider(PayloadLayout::Word, {packet(std::uint64_t{16} * codes), codes});
    return best;
}

void PrefixCost::add(const RunToken& t) {
    // k is the layout's enum value, the numbering bit_of uses for the mask. Layouts that aren't
    // allowed keep zero sums, which is why fits has to test the mask as well.
    for (unsigned k = 0; k < 4; ++k)
        if (allowed & (1u << k)) {
            std::uint64_t more = 0;
            add_token_cost(t, static_cast<PayloadLayout>(k), more, codes[k]);
            bits[k] += static_cast<std::uint32_t>(more);
        }
}

bool PrefixCost::fits(std::uint32_t max_bytes) const {
    for (unsigned k = 0; k < 4; ++k)
        if ((allowed & (1u << k)) && codes[k] <= MAX_TOKENS && MIN_PACKET_SIZE + (std::uint64_t{bits[k]} + 7) / 8 <= max_bytes)
            return true;
    return false;
}

void cut_to_budget(Plan& plan, std::uint8_t mode, std::uint32_t max_bytes) {
    PrefixCost cost(plan.family, mode);
    std::uint32_t samples = 1;
    for (std::uint32_t k = 0; k < plan.tokens.count; ++k) {
        RunToken& t = plan.tokens.items[k];
        // The token is tried on a copy, since an added token can't be taken back out of the sums.
        PrefixCost with = cost;
        with.add(t);
        if (with.fits(max_bytes)) {
            cost = with;
            samples += t.run;
            continue;
        }
        // The longest part of this run that still fits: sizes grow with the
        // run, so a bisection finds it.
        std::uint32_t lo = 0, hi = t.run - 1u;
        while (lo < hi) {
            // Rounding up keeps the loop moving: with lo = 3 and hi = 4, rounding down would give
            // mid = 3 and leave lo unchanged for ever.
            const std::uint32_t mid = (lo + hi + 1) / 2;
            PrefixCost part = cost;
            part.add(RunToken(t.symbol(), t.magnitude(), mid));
            if (part.fits(max_bytes))
                lo = mid;
            else
                hi = mid - 1;
        }
        // With lo = 0 token k is dropped whole; otherwise it stays, with its run shortened to lo.
        plan.tokens.count = lo > 0 ? k + 1 : k;
        if (lo > 0) t.run = static_cast<std::uint16_t>(lo);
        plan.covered = samples + lo;
        return;
    }
}

void fit_codes(Plan& plan, PayloadLayout layout) {
    std::uint32_t codes = 0, samples = 1;
    for (std::uint32_t k = 0; k < plan.tokens.count; ++k) {
        RunToken& t = plan.tokens.items[k];
        const std::uint32_t chunk = layout == PayloadLayout::Byte ? BYTE_CHUNK
            : layout == PayloadLayout::BitZeroRun && t.code == 0 ? ZERO_RUN_CHUNK : BITS_CHUNK;
        const std::uint32_t need = chunks_of(t.run, chunk);
        if (codes + need > MAX_TOKENS) {
            // This branch means the run needs more codes than remain, so the product is below
            // t.run and fits its 16 bits. With 2 codes left and chunks of 127, 254 samples are
            // kept.
            const std::uint32_t run = (MAX_TOKENS - codes) * chunk;
            if (run > 0) {
                t.run = static_cast<std::uint16_t>(std::min<std::uint32_t>(run, t.run));
                samples += t.run;
                // Counts the shortened token in. When no codes were left, k stays put and the cut
                // falls before this token.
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

}  // namespace orb_iot::bounded
