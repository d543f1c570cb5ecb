// The encoder's first stage: a closed-loop delta quantiser.  Each sample is
// compared with the value the decoder will have rebuilt at that point, the
// difference is classified by a dead zone and three band edges into a step
// symbol (plus a magnitude level in the magnitude modes), and equal
// classifications in a row merge into run tokens.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec_types.hpp"
#include "orb_iot.h"

namespace orb_iot {

// The step a series gets when `step` <= 0: population standard deviation
// divided by 64, or 0.001 for a constant series or a single sample.  NaN
// when a sample is NaN or infinite.
double estimate_step(std::span<const double> samples);

// Samples (at least one) and settings to tokens.  Fails with Encode when more
// than 8192 tokens are needed, or when adaptation is on with thr_min >
// thr_max or a NaN bound (for two or more samples).
Failure quantise_series(std::span<const double> samples, const orb_iot_config& settings,
                        QuantisedSeries& out);

}  // namespace orb_iot
