/*
 * The public header as a strict C11 caller sees it: it must compile without
 * a warning under -std=c11 -pedantic, give the settings record the layout the
 * library was built with, and every exported function must be callable.
 */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "orb_iot.h"

/* The same numbers as in the C++ test, checked by the C compiler, so a difference in layout stops
   the build. C11 requires the message argument, unlike newer C++. */
_Static_assert(sizeof(orb_iot_config) == 96, "orb_iot_config size");
_Static_assert(offsetof(orb_iot_config, mode) == 0, "mode");
_Static_assert(offsetof(orb_iot_config, threshold) == 8, "threshold");
_Static_assert(offsetof(orb_iot_config, step) == 16, "step");
_Static_assert(offsetof(orb_iot_config, bands) == 24, "bands");
_Static_assert(offsetof(orb_iot_config, adaptive) == 48, "adaptive");
_Static_assert(offsetof(orb_iot_config, thr_min) == 56, "thr_min");
_Static_assert(offsetof(orb_iot_config, thr_max) == 64, "thr_max");
_Static_assert(offsetof(orb_iot_config, alpha) == 72, "alpha");
_Static_assert(offsetof(orb_iot_config, k) == 80, "k");
_Static_assert(offsetof(orb_iot_config, preset_id) == 88, "preset_id");

/* Failures are counted and do not end the program, so one run reports them all; main turns the
   count into the exit code. */
static int failures = 0;

/* The do and while (0) make the macro a single statement, so it can be the whole body of a for
   loop, as it is below. It does not leave the function, so code that depends on a condition needs
   its own guard. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,      \
                    __LINE__, #cond);                                    \
            ++failures;                                                  \
        }                                                                \
    } while (0)

typedef orb_iot_config (*preset_fn)(void);

int main(void) {
    /* The order matters: the index in this table must equal the preset_id of the record returned. */
    static const preset_fn presets[9] = {
        orb_iot_preset_temperature, orb_iot_preset_vibration, orb_iot_preset_accelerometer,
        orb_iot_preset_pressure,    orb_iot_preset_gps_track, orb_iot_preset_voltage,
        orb_iot_preset_current,     orb_iot_preset_flow,      orb_iot_preset_generic,
    };
    /* Multiples of 0.25, which a double holds exactly, so the decoded values can be compared with
       ==. */
    static const double samples[6] = {20.0, 20.25, 20.5, 20.5, 20.5, 20.0};
    uint8_t packet[ORB_IOT_ENCODE_BOUND(6)];
    double decoded[8];
    int i;

    for (i = 0; i < 9; ++i) {
        const orb_iot_config c = presets[i]();
        int32_t len, n;
        CHECK(c.preset_id == i);
        CHECK(c.mode == 1 && c.adaptive == 1);
        CHECK(c.thr_min == 0.001 && c.thr_max == 1.0 && c.alpha == 0.95 && c.k == 0.15);
        len = orb_iot_encode(samples, 6, &c, packet, (uint32_t)sizeof packet);
        CHECK(len >= (int32_t)ORB_IOT_MIN_PACKET && len <= (int32_t)sizeof packet);
        /* A negative length would become a huge unsigned one in the decode call, and CHECK has not
           stopped the loop. */
        if (len < 0) continue;
        /* The preset id takes the four bits below the mode in byte 3: id 8 is stored as 8 << 2 =
           0x20. */
        CHECK(((packet[3] >> 2) & 15) == i);
        n = orb_iot_decode(packet, (uint32_t)len, decoded, 8);
        CHECK(n == 6);
        /* Only the first sample is compared here; the next block compares all six, with a step
           that fits the data. */
        CHECK(decoded[0] == 20.0);
        /* 48 is 8 x 6 samples. The same float division on both sides allows an exact comparison: a
           length of 16 gives 3. */
        CHECK(orb_iot_compression_ratio((uint32_t)len, 6) == (float)48 / (float)len);
    }

    /* Explicit settings, field by field, as a C caller fills them. */
    {
        orb_iot_config c;
        int32_t len;
        /* Gives the fields not set below, such as adaptive and alpha, a defined value of zero. */
        memset(&c, 0, sizeof c);
        c.mode = 0;
        c.threshold = 0.1;
        /* The differences 0.25, 0.25, 0, 0 and -0.5 are whole multiples of this step, +1, +1, 0, 0
           and -2, and the nonzero ones exceed the threshold, so nothing is lost. */
        c.step = 0.25;
        c.bands[0] = 1.0;
        c.bands[1] = 4.0;
        c.bands[2] = 16.0;
        c.preset_id = 3;
        len = orb_iot_encode(samples, 6, &c, packet, (uint32_t)sizeof packet);
        /* Tokens (+1, 2), (0, 2), (-2, 1): three payload bytes. */
        CHECK(len == 17);
        /* Mode 0 leaves the top bits clear and preset 3 gives 3 << 2 = 0x0C. */
        CHECK(packet[3] == 0x0C);
        CHECK(orb_iot_decode(packet, (uint32_t)len, decoded, 8) == 6);
        for (i = 0; i < 6; ++i) CHECK(decoded[i] == samples[i]);
    }

    /* Return codes. */
    {
        const orb_iot_config c = orb_iot_preset_generic();
        CHECK(orb_iot_encode(NULL, 6, &c, packet, (uint32_t)sizeof packet) == ORB_IOT_ERR_NULL);
        CHECK(orb_iot_encode(samples, 0, &c, packet, (uint32_t)sizeof packet) == ORB_IOT_ERR_INVALID);
        /* 13 is one byte less than the smallest packet, both as an output capacity here and as an
           input length below. */
        CHECK(orb_iot_encode(samples, 6, &c, packet, 13) == ORB_IOT_ERR_CAPACITY);
        CHECK(orb_iot_decode(NULL, 14, decoded, 8) == ORB_IOT_ERR_NULL);
        CHECK(orb_iot_decode(packet, 13, decoded, 8) == ORB_IOT_ERR_INVALID);
        CHECK(orb_iot_compression_ratio(0, 10) == 0.0f);
        /* Two decimal digits each for minor and patch: 1.2.3 would be 10203. */
        CHECK(ORB_IOT_VERSION_NUMBER ==
              ORB_IOT_VERSION_MAJOR * 10000 + ORB_IOT_VERSION_MINOR * 100 + ORB_IOT_VERSION_PATCH);
    }

    /* The exit code is how a test runner learns the result. */
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("C interface: all checks passed");
    return 0;
}
