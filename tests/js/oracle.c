/* What the C library makes of packets, for comparison with the JavaScript
 * decoder.
 *
 *   oracle decode            reads packets from standard input, one a line in
 *                            hexadecimal, and prints one line for each:
 *                            the result of orb_iot_decode, then for each
 *                            sample the 16 hex digits of its bit pattern, or
 *                            "nan" for a NaN (JavaScript has a single NaN, so
 *                            its payload and sign are not compared)
 *   oracle encode DIR...     for every series DIR/NAME.txt (one reading a
 *                            line), prints "NAME SETTINGS HEX" for each packet
 *                            the library writes of it: the nine presets and the
 *                            three further settings of the determinism record,
 *                            and the error-bounded encoder at 0.1, 1 and 5 % of
 *                            the range, both efforts
 *   oracle windows DIR...    the same encoders on short windows of each series
 *                            (8 to 300 samples): small packets to mutate
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>

#include "orb_iot.h"
#include "orb_iot_fit.h"

static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void print_hex(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) printf("%02x", bytes[i]);
}

static int run_decode(void) {
    size_t cap = 1 << 16;
    char* line = malloc(cap);
    uint8_t* packet = malloc(cap / 2);
    double* out = malloc(sizeof(double) * 65535);
    size_t len = 0;
    int c;
    if (!line || !packet || !out) return 1;
    for (;;) {
        c = getchar();
        if (c != '\n' && c != EOF) {
            if (len + 1 >= cap) {
                cap *= 2;
                line = realloc(line, cap);
                packet = realloc(packet, cap / 2);
                if (!line || !packet) return 1;
            }
            line[len++] = (char)c;
            continue;
        }
        if (c == EOF && len == 0) break;
        size_t n = len / 2;
        for (size_t i = 0; i < n; ++i)
            packet[i] = (uint8_t)(hex_value(line[2 * i]) << 4 | hex_value(line[2 * i + 1]));
        len = 0;
        int32_t got = orb_iot_decode(packet, (uint32_t)n, out, 65535);
        printf("%d", (int)got);
        for (int32_t i = 0; i < got; ++i) {
            if (isnan(out[i])) {
                fputs(" nan", stdout);
            } else {
                uint64_t bits;
                memcpy(&bits, &out[i], sizeof bits);
                printf(" %016llx", (unsigned long long)bits);
            }
        }
        putchar('\n');
        if (c == EOF) break;
    }
    free(line);
    free(packet);
    free(out);
    return 0;
}

/* A series file: one reading a line, '#' comments and blank lines skipped. */
static double* read_series(const char* path, size_t* count) {
    FILE* f = fopen(path, "r");
    size_t n = 0, cap = 1024;
    double* x = malloc(cap * sizeof *x);
    char line[256];
    if (!f || !x) {
        if (f) fclose(f);
        free(x);
        return NULL;
    }
    while (fgets(line, sizeof line, f)) {
        const char* s = line + strspn(line, " \t\r");
        if (*s == '\0' || *s == '\n' || *s == '#') continue;
        if (n == cap) {
            cap *= 2;
            x = realloc(x, cap * sizeof *x);
            if (!x) break;
        }
        x[n++] = strtod(s, NULL);
    }
    fclose(f);
    if (n > ORB_IOT_MAX_SAMPLES) n = ORB_IOT_MAX_SAMPLES;
    *count = n;
    return x;
}

static void emit_preset(const char* name, const char* settings, const double* x, size_t n,
                        const orb_iot_config* config) {
    uint32_t cap = ORB_IOT_ENCODE_BOUND(n);
    uint8_t* out = malloc(cap);
    int32_t len = out ? orb_iot_encode(x, (uint32_t)n, config, out, cap) : -1;
    if (len > 0) {
        printf("%s %s ", name, settings);
        print_hex(out, (size_t)len);
        putchar('\n');
    }
    free(out);
}

/* Every packet of the error-bounded encoder over the series. */
static void emit_bounded(const char* name, const double* x, size_t n, uint8_t effort, uint8_t mode,
                         double share) {
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < n; ++i)
        if (isfinite(x[i])) {
            if (x[i] < lo) lo = x[i];
            if (x[i] > hi) hi = x[i];
        }
    const double base = hi > lo ? hi - lo : fmax(1.0, fabs(lo));
    orb_iot_fit_options options = orb_iot_fit_default_options();
    options.effort = effort;
    options.mode = mode;
    size_t scratch_size = orb_iot_fit_scratch_size(n, effort);
    void* scratch = malloc(scratch_size);
    size_t cap = ORB_IOT_FIT_SERIES_BOUND(n);
    uint8_t* out = malloc(cap);
    uint32_t* lengths = malloc(n * sizeof *lengths);
    uint64_t count = 0;
    options.scratch = scratch;
    options.scratch_size = scratch_size;
    if (scratch && out && lengths) {
        int64_t total = orb_iot_fit_encode_series(x, n, share * base, &options, out, cap, lengths, n,
                                                  &count, NULL);
        size_t offset = 0;
        for (uint64_t k = 0; total > 0 && k < count; ++k) {
            printf("%s bounded-%s-%s-%g ", name, effort == ORB_IOT_FIT_FAST ? "fast" : "thorough",
                   mode == ORB_IOT_FIT_ANY_MODE ? "any" : mode == 0 ? "mode0" : "mode1", share);
            print_hex(out + offset, lengths[k]);
            putchar('\n');
            offset += lengths[k];
        }
    }
    free(scratch);
    free(out);
    free(lengths);
}

static void emit_all(const char* name, const double* x, size_t n) {
    static const char* names[] = {"temperature", "vibration", "accelerometer", "pressure",
                                  "gps_track", "voltage", "current", "flow", "generic"};
    orb_iot_config presets[9];
    presets[0] = orb_iot_preset_temperature();
    presets[1] = orb_iot_preset_vibration();
    presets[2] = orb_iot_preset_accelerometer();
    presets[3] = orb_iot_preset_pressure();
    presets[4] = orb_iot_preset_gps_track();
    presets[5] = orb_iot_preset_voltage();
    presets[6] = orb_iot_preset_current();
    presets[7] = orb_iot_preset_flow();
    presets[8] = orb_iot_preset_generic();
    for (int i = 0; i < 9; ++i) emit_preset(name, names[i], x, n, &presets[i]);
    /* Step mode with an estimated and with a fixed step, and a magnitude
     * mode with a fixed step that is not a power of two. */
    orb_iot_config step_estimated = orb_iot_preset_generic();
    step_estimated.mode = 0;
    emit_preset(name, "mode0-estimated", x, n, &step_estimated);
    orb_iot_config fixed = {0};
    fixed.threshold = 0.05;
    fixed.step = 0.0625;
    fixed.bands[0] = 1.0;
    fixed.bands[1] = 4.0;
    fixed.bands[2] = 16.0;
    fixed.thr_min = 0.001;
    fixed.thr_max = 1.0;
    fixed.alpha = 0.95;
    fixed.k = 0.15;
    emit_preset(name, "mode0-fixed", x, n, &fixed);
    fixed.mode = 1;
    fixed.threshold = 0.0625;
    fixed.step = 0.0417;
    emit_preset(name, "mode1-fixed", x, n, &fixed);
    static const double shares[] = {0.001, 0.01, 0.05};
    for (int s = 0; s < 3; ++s) {
        emit_bounded(name, x, n, ORB_IOT_FIT_FAST, ORB_IOT_FIT_ANY_MODE, shares[s]);
        emit_bounded(name, x, n, ORB_IOT_FIT_THOROUGH, ORB_IOT_FIT_ANY_MODE, shares[s]);
    }
    emit_bounded(name, x, n, ORB_IOT_FIT_FAST, 0, 0.01);
    emit_bounded(name, x, n, ORB_IOT_FIT_THOROUGH, 1, 0.01);
}

static int compare_names(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

static int run_encode(int argc, char** argv, int windows) {
    for (int d = 0; d < argc; ++d) {
        DIR* dir = opendir(argv[d]);
        if (!dir) {
            fprintf(stderr, "cannot open %s\n", argv[d]);
            return 1;
        }
        char* names[1024];
        size_t count = 0;
        struct dirent* entry;
        while ((entry = readdir(dir)) != NULL && count < 1024) {
            size_t len = strlen(entry->d_name);
            if (len > 4 && strcmp(entry->d_name + len - 4, ".txt") == 0)
                names[count++] = strdup(entry->d_name);
        }
        closedir(dir);
        qsort(names, count, sizeof names[0], compare_names);
        for (size_t i = 0; i < count; ++i) {
            char path[4096];
            size_t n = 0;
            snprintf(path, sizeof path, "%s/%s", argv[d], names[i]);
            names[i][strlen(names[i]) - 4] = '\0';
            double* x = read_series(path, &n);
            if (x && n > 0) {
                if (!windows) {
                    emit_all(names[i], x, n);
                } else {
                    /* Windows of growing length from a few places in the
                     * series. */
                    static const size_t lengths[] = {8, 33, 100, 300};
                    for (size_t w = 0; w < 4; ++w)
                        for (size_t start = 0; start + lengths[w] <= n; start += n / 3 + 1)
                            emit_all(names[i], x + start, lengths[w]);
                }
            }
            free(x);
            free(names[i]);
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "decode") == 0) return run_decode();
    if (argc >= 3 && strcmp(argv[1], "encode") == 0) return run_encode(argc - 2, argv + 2, 0);
    if (argc >= 3 && strcmp(argv[1], "windows") == 0) return run_encode(argc - 2, argv + 2, 1);
    fprintf(stderr, "usage: %s decode | encode DIR... | windows DIR...\n", argv[0]);
    return 2;
}
