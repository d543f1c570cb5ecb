#include "bounded/layout_choice.hpp"

#include <cstdint>

#include "bounded/bounded_encoder.hpp"
#include "codec/packet_header.hpp"

namespace orb_iot::bounded {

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

}  // namespace orb_iot::bounded
