// Real series compiled into the check image (the table is generated from
// data/sensors by firmware/CMakeLists.txt).  Only series under BSD or MIT
// terms are embedded; data/sensors/MANIFEST.md names their sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orb_iot.h"

struct SensorSeries {
    const char* name;
    const double* samples;
    std::uint32_t count;
    orb_iot_config (*preset)(void);  // the preset for this kind of sensor
    double bounds[2];                // two error bounds for the bounded encoder
    const char* bound_names[2];      // the same, as printed
};

extern const SensorSeries SENSOR_SERIES[];
extern const std::size_t SENSOR_SERIES_COUNT;
