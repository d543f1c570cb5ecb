// The search: every candidate unit's greedy pass (and at the thorough level
// the programme around the best of them), the best plan cut to end before a
// sample the next packet can start from, and the packet written.
#include "bounded/bounded_encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "bitpack/payload_pack.hpp"
#include "bounded/byte_share.hpp"
#include "bounded/candidate_units.hpp"
#include "bounded/greedy_pass.hpp"
#include "bounded/lattice_programme.hpp"
#include "bounded/layout_choice.hpp"
#include "bounded/packet_writer.hpp"
#include "bounded/plan.hpp"
#include "codec/binade_steps.hpp"
#include "codec/packet_header.hpp"

namespace orb_iot::bounded {

namespace {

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

Outcome refuse(Limit limit, std::uint64_t index, double value) {
    Outcome o;
    o.refusal = {limit, index, value};
    return o;
}

}  // namespace

double binary32_error(double x) {
#if ORB_IOT_SOFTWARE_DOUBLES
    if (binade::is_binary32(x)) return 0.0;  // readings of a float, or whole numbers
#endif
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
    if (!binade::positive_finite(bound)) return refuse(Limit::Bound, 0, bound);
    if (options.max_bytes != 0 && options.max_bytes < MIN_BUDGET)
        return refuse(Limit::Budget, 0, static_cast<double>(options.max_bytes));
    if (options.max_samples < 1 || options.max_samples > MAX_SAMPLES)
        return refuse(Limit::Window, 0, static_cast<double>(options.max_samples));
    // The packet's window: the samples it may cover, all of which the search
    // may look at.
    const std::uint32_t window = options.max_samples;
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(samples.size(), window));
    if (options.effort == Effort::Thorough && options.max_bytes != 0) {
        // No packet of max_bytes covers more than this (a run code covers
        // at most 129 samples for 9 bits), so the programme, whose cost
        // grows with its samples, looks no further.
        const std::uint64_t bits = std::uint64_t{options.max_bytes - MIN_BUDGET} * 8;
        n = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 1 + bits * ZERO_RUN_CHUNK / 9));
    }
    const double* x = samples.data();
    if (!options.finite_checked)
        for (std::uint32_t i = 0; i < n; ++i)
            if (!std::isfinite(x[i])) return refuse(Limit::NonFinite, i, x[i]);
    const double first_error = binary32_error(x[0]);
    // (Both non-negative and not NaN: a comparison of bit patterns, cheap
    // where doubles are software.)
    if (!binade::at_least(bound, first_error)) return refuse(Limit::Binary32, 0, first_error);
    const bool thorough = options.effort == Effort::Thorough;
    if (thorough && options.scratch.size() < scratch_size(n, Effort::Thorough))
        return refuse(Limit::Scratch, 0, static_cast<double>(scratch_size(n, Effort::Thorough)));
    // A stream gives the samples it holds so far, more to come: the window
    // may hold more samples than given, how many is not known yet.  The
    // packet is settled when nothing the search did looked past the samples
    // given, and so would be the same with any that follow.
    const bool window_open = options.more_follow && n < window;
    // (Made only where it is returned: a packet's fixed cost matters on a
    // device, where packets may hold two samples.)
    auto unsettled = [] {
        Outcome o;
        o.ok = true;
        o.settled = false;
        return o;
    };
    // (A full window with more to follow needs the sample after it given.)
    if ((window_open && thorough) || (options.more_follow && samples.size() <= n && !window_open))
        return unsettled();

    // Try every candidate; keep the one that covers most, then the smallest.
    Plan trial, best;
    Choice best_choice;
    best.covered = 0;
    // A series coded at the fast level without a budget sizes a plan only
    // where a size decides: between plans that cover as many samples, and
    // for the packet written.  (Its greedy plans fit their layouts' codes,
    // and nothing cuts them.)  Elsewhere the sizes rank the thorough
    // search's leads and settle a stream's packets.
    const bool sizes_when_tied = !thorough && !window_open && options.max_bytes == 0;
    bool best_sized = true;  // best_choice is the best plan's
    // Where two plans cover as many samples in as many bytes, the one tried
    // first in the search's order wins: every level pass, then every byte
    // pass, each in the order of the units, then the thorough search's.
    // The key of a plan is its place in that order (which passes are made
    // in, below, may differ).
    std::uint32_t best_key = 0;
    constexpr std::uint32_t BYTE_KEYS = 1u << 16, LAST_KEY = ~0u;
    // Keeps the plan if it is better than the best so far; returns its size
    // in its smallest layout (after cutting it to 8192 codes if need be), or
    // 0 where not sized.
    auto keep_if_better = [&](Plan& plan, std::uint32_t key) -> std::uint32_t {
        // A plan that covers fewer samples than the best cannot win (cutting
        // it only shortens it); the fast level needs no size for it.
        if (!thorough && best.covered != 0 && plan.covered < best.covered) return 0;
        Choice choice;
        const bool sized = !sizes_when_tied || plan.covered == best.covered;
        if (sized) {
            if (!best_sized) {
                best_choice = best_layout(best, options.mode);
                best_sized = true;
            }
            if (options.max_bytes != 0) cut_to_budget(plan, options.mode, options.max_bytes);
            choice = best_layout(plan, options.mode);
            if (choice.bytes == std::numeric_limits<std::uint32_t>::max()) {
                // Past 8192 codes in every layout (a path from the thorough
                // search): cut it to what the zero-run or byte layout holds.
                fit_codes(plan, plan.family == Family::Byte ? PayloadLayout::Byte : PayloadLayout::BitZeroRun);
                choice = best_layout(plan, options.mode);
            }
            if (best.covered != 0 && !better_plan(plan.covered, choice.bytes, best.covered, best_choice.bytes) &&
                !(plan.covered == best.covered && choice.bytes == best_choice.bytes && key < best_key))
                return choice.bytes;
        }
        best.family = plan.family;
        best.units = plan.units;
        best.first = plan.first;
        best.covered = plan.covered;
        best.tokens.count = plan.tokens.count;
        std::copy_n(plan.tokens.items.begin(), plan.tokens.count, best.tokens.items.begin());
        best_choice = choice;
        best_sized = sized;
        best_key = key;
        return sized ? choice.bytes : 0;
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
    // Whether the pass that reached furthest stopped at the byte budget:
    // then no unit stalled there, and no unit is sought to get past it.
    bool reach_spent = false;
    // Units a stream tries only to see whether they would change the packet.
    std::size_t probes_from = SIZE_MAX;
    const bool level_family = options.mode != 0;
    const bool byte_family = options.mode == 0 || options.mode == ANY_MODE;
    // A pass found open returns at once, with its unit: the caller asks
    // about it first next time.  Its pass stays open, and so the packet
    // unsettled, as long as it reaches the last sample given; the units
    // tried never change while it does (they follow from the first
    // candidates' passes, which are closed by the time any other unit is
    // tried, and stay so), so that asking about it first changes no answer.
    // Each pass a stream may ask about again writes where it stands there.
    auto* const kept_point = window_open ? static_cast<PassPoint*>(options.open_point) : nullptr;
    static_assert(sizeof(PassPoint) <= OPEN_POINT_BYTES && alignof(PassPoint) <= 8);
    auto open_pass = [&](const Plan& plan) {
        Outcome o = unsettled();
        o.open_units = plan.units;
        o.open_in_byte_family = plan.family == Family::Byte;
        return o;
    };
    if (window_open && options.open_units != 0 &&
        (options.open_in_byte_family ? byte_family : level_family)) {
        trial.family = options.open_in_byte_family ? Family::Byte : Family::Level;
        trial.units = options.open_units;
        trial.first = first;
        greedy_pass(x, n, bound, trial, options.max_bytes, options.mode, kept_point, kept_point);
        if (trial.open) return open_pass(trial);
    }
    // The byte alphabet's factors are the smallest levels: where the first
    // token of a unit's level pass left none of them in range, that unit's
    // byte pass stops there, as it does for most units of a wide bound (bit
    // k for the k-th unit; not in a stream's open window, whose passes also
    // note where they stand).
    std::uint32_t byte_stops_at_once = 0;
    // No increment reaches further than the largest level times the largest
    // step field: where the pass of those stops at its first token, every
    // pass does, of any unit and either alphabet, all from the same first
    // value, and the first plan (of one sample, the header alone, which no
    // other is smaller than) is the packet.  Readings that jump further than
    // the bound's reach make many such packets.
    bool none_reach = false;
    // At the fast level without a budget or a stream's window, each unit's
    // byte pass is made right after its level pass, from its tokens
    // (share_level_tokens); the keys keep the plan chosen the same.
    // (The units sought where the first passes stall follow from the level
    // passes alone, as before.)
    const bool interleave = !thorough && !window_open && options.max_bytes == 0 && level_family && byte_family;
    for (int family = 0; family < 2 && !none_reach; ++family) {
        if (family == 0 && !level_family) continue;
        if (family == 1 && (!byte_family || interleave)) continue;
        for (std::size_t k = 0;; ++k) {
            if (k == first_units && family == 0) {
                add_grid_units(units, x, std::min(n, reach + 1), bound);
                if (thorough) {
                    if (reach < n) add_jump_units(units, x, n, reach, bound);
                    add_fine_units(units, bound, reach <= FINE_SCAN_UP_TO);
                } else if (reach < n && !reach_spent) {
                    bool short_window = n <= FAST_JUMPS_UP_TO;
                    if (window_open) {
                        // The window holds more than n samples: short
                        // when even all it may hold are few, long when the
                        // samples given are many already; otherwise not
                        // known yet.  The units also look at the sample
                        // after the stall, which must have been given.
                        if (n > FAST_JUMPS_UP_TO) {
                            short_window = false;
                        } else if (window > FAST_JUMPS_UP_TO) {
                            // Either: the packet is settled if none of
                            // these units would be kept.
                            probes_from = units.count;
                            short_window = true;
                        }
                        if (short_window && reach + 1 >= n) return unsettled();
                    }
                    if (short_window) add_jump_units(units, x, n, reach, bound);
                }
            }
            if (k >= units.count) break;
            trial.family = family == 0 ? Family::Level : Family::Byte;
            trial.units = units.items[k];
            trial.first = first;
            if (family == 1 && k < 32 && (byte_stops_at_once >> k & 1u) != 0) {
                // What the pass would give, without its set-up.
                trial.tokens.count = 0;
                trial.covered = 1;
                trial.open = trial.spent = false;
            } else {
                greedy_pass(x, n, bound, trial, options.max_bytes, options.mode, nullptr, kept_point);
            }
            if (family == 0 && k < 32 && !window_open && stops_at_once(trial, Family::Byte))
                byte_stops_at_once |= 1u << k;
            if (window_open && trial.open) return open_pass(trial);
            if (trial.covered > reach) reach_spent = trial.spent;
            reach = std::max(reach, trial.covered);
            const std::uint32_t kept_before = best.covered, kept_bytes = best_choice.bytes;
            const std::uint32_t bytes = keep_if_better(trial, static_cast<std::uint32_t>(family) * BYTE_KEYS +
                                                                  static_cast<std::uint32_t>(k));
            if (k >= probes_from && (best.covered != kept_before || best_choice.bytes != kept_bytes))
                return unsettled();
            if (k == 0 && family == 0 && !window_open && !thorough && trial.units == 65535 &&
                stops_at_once(trial, Family::Level)) {
                none_reach = true;
                break;
            }
            if (interleave) {
                if (stops_at_once(trial, Family::Byte)) {
                    trial.family = Family::Byte;
                    trial.tokens.count = 0;
                    trial.covered = 1;
                    trial.open = trial.spent = false;
                } else {
                    PassPoint from;
                    if (!share_level_tokens(trial, options.mode, from))
                        greedy_pass(x, n, bound, trial, 0, options.mode, &from, nullptr);
                }
                (void)keep_if_better(trial, BYTE_KEYS + static_cast<std::uint32_t>(k));
            }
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
            const bool done = tube_pass(x, n, bound, guide, costs, wide_tube, options.scratch, trial);
            result.covered = result.bytes = 0;
            if (!done || !plan_holds(x, bound, trial)) return;
            result.bytes = keep_if_better(trial, LAST_KEY);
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

    if (!best_sized) best_choice = best_layout(best, options.mode);

    // The next packet starts where this one ends, from that sample's binary32
    // value: end before a sample where that is within the bound.
    if (best.covered < samples.size() || options.more_follow) {
        std::uint32_t end = best.covered;
        while (end > 1 && !binade::at_least(bound, binary32_error(x[end]))) --end;
        if (end != best.covered && end >= 1 && binade::at_least(bound, binary32_error(x[end]))) {
            truncate_plan(best, end);
            best_choice = best_layout(best, options.mode);
        }
    }

    if (best_choice.bytes > out.size()) return refuse(Limit::Capacity, 0, best_choice.bytes);
    write_packet(best, best_choice, options, out.data());
    return {.ok = true, .packed = {best_choice.bytes, best.covered}, .refusal = {}};
}

}  // namespace orb_iot::bounded
