/*
 * sensor_roundtrip: the orb_iot C interface on real sensor series.
 *
 *   sensor_roundtrip DIR
 *
 * Encodes every series DIR/<kind>_<name>.txt (one reading per line) twice
 * and prints one table for each way:
 *   1. with the preset for its kind of sensor (orb_iot_encode), which bounds
 *      no error;
 *   2. within 1 % of its range (orb_iot_fit_encode_series), in as many
 *      packets as the bound needs.
 * Each packet is decoded again; the tables give the bytes, the ratio and the
 * largest error, also as a share of the series' range, and mark the rows a
 * reader should look at twice.  Last, it decodes one hand-made packet of each
 * payload layout a decoder must read, as a check.
 *
 * Uses only the public headers and the shared libraries.
 */
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orb_iot.h>
#include <orb_iot_fit.h>

/* ------------------------------------------------------------------ part 1 */

struct sample_packet {
    const char *layout;
    uint8_t bytes[24];
    uint32_t len;
    uint32_t count;
    double samples[8];
};

/* One packet for each payload layout a decoder must read.  The encoder writes
 * only the first three; the word layout comes from older writers. */
static const struct sample_packet SAMPLE_PACKETS[] = {
    {"plain bit layout",
     {0x52, 0x4F, 0x01, 0x41, 0x04, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x64, 0x00, 0x92, 0x81, 0x00,
      0x00, 0x8D, 0x3F},
     18, 4, {1.5, 1.52, 1.54, 1.54}},
    {"zero-run bit layout",
     {0x53, 0x4F, 0x01, 0x81, 0x08, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xC4, 0x09, 0x41, 0xD5, 0x40,
      0xFC, 0x48},
     17, 8, {-2, -2, -2, -2, -2, -2, -3.5, -3.5}},
    {"byte layout",
     {0x52, 0x4F, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x20, 0x41, 0x88, 0x13, 0x22, 0xA2, 0xB2,
      0xD1},
     16, 5, {10, 10.5, 11, 7, 3}},
    {"word layout",
     {0x52, 0x4F, 0x01, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x74, 0x03, 0xF8,
      0x2F},
     16, 4, {0, 34, 68, 102}},
};

/* Decodes each hand-made packet and compares it with the samples it holds;
 * returns the number of packets that did not decode as expected. */
static int decode_sample_packets(void) {
    int failures = 0;
    for (size_t p = 0; p < sizeof SAMPLE_PACKETS / sizeof SAMPLE_PACKETS[0]; ++p) {
        const struct sample_packet *sp = &SAMPLE_PACKETS[p];
        /* The sample count travels in bytes 4-5, little-endian.  Checking the
         * packet first reads it and makes sure the runs of the payload cover
         * that many samples: in the byte and word layouts the decoder would
         * otherwise return fewer samples, or cut the series, without an
         * error. */
        orb_iot_fit_packet_summary summary;
        const int32_t checked = orb_iot_fit_check_packet(sp->bytes, sp->len, &summary);
        double out[16];
        if (checked != 0 || summary.sample_count != sp->count ||
            orb_iot_decode(sp->bytes, sp->len, out, summary.sample_count) != (int32_t)sp->count) {
            printf("the %s packet did not decode\n", sp->layout);
            ++failures;
            continue;
        }
        for (uint32_t i = 0; i < sp->count; ++i) {
            if (fabs(out[i] - sp->samples[i]) > 1e-9 * (1.0 + fabs(sp->samples[i]))) {
                printf("the %s packet decoded to other samples\n", sp->layout);
                ++failures;
                break;
            }
        }
    }
    return failures;
}

/* ------------------------------------------------------------------ part 2 */

struct kind_preset {
    const char *prefix;
    const char *preset_name;
    orb_iot_config (*preset)(void);
};

static const struct kind_preset KIND_PRESETS[] = {
    {"temperature", "temperature", orb_iot_preset_temperature},
    {"vibration", "vibration", orb_iot_preset_vibration},
    {"accelerometer", "accelerometer", orb_iot_preset_accelerometer},
    {"pressure", "pressure", orb_iot_preset_pressure},
    {"gps", "gps_track", orb_iot_preset_gps_track},
    {"voltage", "voltage", orb_iot_preset_voltage},
    {"current", "current", orb_iot_preset_current},
    {"flow", "flow", orb_iot_preset_flow},
};

/* The preset for a file named <kind>_<anything>; generic for other kinds. */
static const struct kind_preset *preset_for(const char *file_name) {
    static const struct kind_preset generic = {"", "generic", orb_iot_preset_generic};
    const char *underscore = strchr(file_name, '_');
    if (underscore == NULL) return &generic;
    const size_t kind_len = (size_t)(underscore - file_name);
    for (size_t i = 0; i < sizeof KIND_PRESETS / sizeof KIND_PRESETS[0]; ++i) {
        if (strlen(KIND_PRESETS[i].prefix) == kind_len &&
            strncmp(file_name, KIND_PRESETS[i].prefix, kind_len) == 0)
            return &KIND_PRESETS[i];
    }
    return &generic;
}

/* Reads one number per line; blank lines and lines starting with '#' are
 * skipped.  Returns the count, or -1 (message printed) on failure. */
static long read_series(const char *path, double **samples_out) {
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    size_t count = 0, capacity = 1024;
    double *samples = malloc(capacity * sizeof *samples);
    char line[256];
    long line_no = 0;
    while (samples != NULL && fgets(line, sizeof line, f) != NULL) {
        ++line_no;
        char *p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#') continue;
        char *end;
        const double value = strtod(p, &end);
        if (end == p) {
            fprintf(stderr, "%s:%ld: not a number\n", path, line_no);
            free(samples);
            fclose(f);
            return -1;
        }
        if (count == capacity) {
            capacity *= 2;
            double *grown = realloc(samples, capacity * sizeof *samples);
            if (grown == NULL) {
                free(samples);
                samples = NULL;
                break;
            }
            samples = grown;
        }
        samples[count++] = value;
    }
    fclose(f);
    if (samples == NULL) {
        fprintf(stderr, "%s: out of memory\n", path);
        return -1;
    }
    *samples_out = samples;
    return (long)count;
}

static int compare_names(const void *a, const void *b) {
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* What one way of encoding did with one series: a row of a table. */
struct outcome {
    int coded;          /* 0: no packet could be written (see `why`) */
    const char *why;    /* a sentence for a series that could not be coded */
    uint64_t samples;
    uint64_t bytes;
    uint64_t packets;
    double largest;     /* the largest error of the decoded samples */
};

struct series_result {
    char name[64];
    const char *preset;
    double range;       /* largest minus smallest reading */
    double bound;       /* 1 % of the range */
    struct outcome with_preset;
    struct outcome bounded;
};

/* Rows worth a second look. */
#define LARGE_ERROR_SHARE 0.05

static double share_of_range(const struct series_result *r, double error) {
    return r->range > 0.0 ? error / r->range : (error > 0.0 ? INFINITY : 0.0);
}

/* The largest error of the packets in `out` against the samples; -1 when a
 * packet does not decode to the count its header gives. */
static double packets_error(const uint8_t *out, const uint32_t *lengths, uint64_t packets,
                            const double *samples, uint64_t n, double *decoded) {
    double worst = 0.0;
    uint64_t at = 0, offset = 0;
    for (uint64_t p = 0; p < packets; ++p) {
        const uint8_t *packet = out + offset;
        /* The sample count is bytes 4-5 of the packet; the decoder must give
         * exactly that many. */
        const uint32_t count = packet[4] | (uint32_t)packet[5] << 8;
        const int32_t got = orb_iot_decode(packet, lengths[p], decoded, ORB_IOT_MAX_SAMPLES);
        if (got != (int32_t)count || at + count > n) return -1.0;
        for (uint32_t i = 0; i < count; ++i) {
            const double error = fabs(decoded[i] - samples[at + i]);
            if (error > worst || isnan(error)) worst = error;
        }
        at += count;
        offset += lengths[p];
    }
    return at == n ? worst : -1.0;
}

/* The whole series (any length) within 1 % of its range, with the
 * error-bounded encoder: consecutive packets, each decoded and checked.
 * Returns 1 on an unexpected failure. */
static int bounded_round_trip(const double *samples, uint64_t n, double bound,
                              struct outcome *o) {
    o->samples = n;
    if (!(bound > 0.0)) {
        o->why = "a constant series: no range to take 1 % of";
        return 0;
    }
    uint8_t *out = malloc((size_t)ORB_IOT_FIT_SERIES_BOUND(n));
    uint32_t *lengths = malloc((size_t)n * sizeof *lengths);
    double *decoded = malloc(ORB_IOT_MAX_SAMPLES * sizeof *decoded);
    int status = 0;
    if (out == NULL || lengths == NULL || decoded == NULL) {
        o->why = "out of memory";
        status = 1;
        goto done;
    }
    orb_iot_fit_detail detail;
    const int64_t total = orb_iot_fit_encode_series(samples, n, bound, NULL, out,
                                                    ORB_IOT_FIT_SERIES_BOUND(n), lengths, n,
                                                    &o->packets, &detail);
    if (total == ORB_IOT_FIT_ERR_FIRST) {
        o->why = "no packet: its first reading as a 32-bit float is farther off than the bound";
        goto done;
    }
    if (total < 0) {
        o->why = "the encoder failed";
        status = 1;
        goto done;
    }
    o->bytes = (uint64_t)total;
    o->largest = packets_error(out, lengths, o->packets, samples, n, decoded);
    o->coded = 1;
    if (o->largest < 0.0 || o->largest > bound) status = 1;
done:
    free(decoded);
    free(lengths);
    free(out);
    return status;
}

/* One packet of the first 65535 samples with the kind's preset.  Returns 1
 * on an unexpected failure. */
static int preset_round_trip(const double *samples, uint32_t n, const orb_iot_config *config,
                             struct outcome *o) {
    o->samples = n;
    const uint32_t capacity = ORB_IOT_ENCODE_BOUND(n);
    uint8_t *packet = malloc(capacity);
    double *decoded = malloc((size_t)n * sizeof *decoded);
    int status = 0;
    if (packet == NULL || decoded == NULL) {
        o->why = "out of memory";
        status = 1;
        goto done;
    }
    const int32_t len = orb_iot_encode(samples, n, config, packet, capacity);
    if (len == ORB_IOT_ERR_INVALID) {
        /* The series changes too often for one packet (more than 8192 run
         * tokens): a real sender would split it into shorter series. */
        o->why = "changes too often for one packet: split it into shorter series";
        goto done;
    }
    if (len < 0 || orb_iot_decode(packet, (uint32_t)len, decoded, n) != (int32_t)n) {
        o->why = "encoding or decoding failed";
        status = 1;
        goto done;
    }
    o->largest = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double error = fabs(decoded[i] - samples[i]);
        if (error > o->largest || isnan(error)) o->largest = error;
    }
    o->bytes = (uint64_t)len;
    o->packets = 1;
    o->coded = 1;
done:
    free(decoded);
    free(packet);
    return status;
}

/* Reads and encodes one series both ways; returns 1 on an unexpected failure. */
static int round_trip(const char *dir, const char *name, struct series_result *r) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    double *samples = NULL;
    const long read = read_series(path, &samples);
    if (read < 0) return 1;
    const struct kind_preset *kp = preset_for(name);
    snprintf(r->name, sizeof r->name, "%.*s", (int)(strlen(name) - 4), name);
    r->preset = kp->preset_name;
    if (read == 0) {
        r->with_preset.why = r->bounded.why = "an empty file";
        free(samples);
        return 0;
    }
    double lo = samples[0], hi = samples[0];
    for (long i = 1; i < read; ++i) {
        if (samples[i] < lo) lo = samples[i];
        if (samples[i] > hi) hi = samples[i];
    }
    r->range = hi - lo;
    r->bound = 0.01 * r->range;
    /* One packet carries at most 65535 samples; the preset row takes the
     * first 65535 of a longer series. */
    const uint32_t n = read > (long)ORB_IOT_MAX_SAMPLES ? ORB_IOT_MAX_SAMPLES : (uint32_t)read;
    const orb_iot_config config = kp->preset();
    int status = preset_round_trip(samples, n, &config, &r->with_preset);
    status |= bounded_round_trip(samples, (uint64_t)read, r->bound, &r->bounded);
    free(samples);
    return status;
}

/* Prints one table and the notes for the marks it shows; returns the number
 * of marked rows. */
static int print_table(const char *title, const struct series_result *results, size_t count,
                       int bounded) {
    printf("\n%s\n", title);
    printf("%-36s %-13s %7s %7s %7s %13s %9s\n", "series", bounded ? "bound" : "preset",
           "samples", "bytes", "ratio", "largest error", "of range");
    int large = 0, small_ratio = 0, not_coded = 0;
    uint64_t samples = 0, bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const struct series_result *r = &results[i];
        const struct outcome *o = bounded ? &r->bounded : &r->with_preset;
        char second[16];
        if (bounded)
            snprintf(second, sizeof second, "%.4g", r->bound);
        else
            snprintf(second, sizeof second, "%s", r->preset);
        printf("%-36s %-13s %7llu", r->name, second, (unsigned long long)o->samples);
        if (!o->coded) {
            printf("  - %s\n", o->why);
            ++not_coded;
            continue;
        }
        const double ratio = 8.0 * (double)o->samples / (double)o->bytes;
        const double share = share_of_range(r, o->largest);
        const int too_large = !(share <= LARGE_ERROR_SHARE);
        const int below_one = ratio < 1.0;
        large += too_large;
        small_ratio += below_one;
        samples += o->samples;
        bytes += o->bytes;
        printf(" %7llu %7.2f %13.6g %8.3g%% %s%s\n", (unsigned long long)o->bytes, ratio,
               o->largest, 100.0 * share, too_large ? "!" : "", below_one ? "<" : "");
    }
    if (bytes > 0)
        printf("%-36s %-13s %7llu %7llu %7.2f\n", "all coded series", "",
               (unsigned long long)samples, (unsigned long long)bytes,
               8.0 * (double)samples / (double)bytes);
    if (large)
        printf("! the largest error is past %g %% of the series' range: a preset is made for\n"
               "  one scale of readings and bounds no error; on another scale it can flatten\n"
               "  a series while the ratio looks good.  Table 2 bounds the error instead.\n",
               100.0 * LARGE_ERROR_SHARE);
    if (small_ratio)
        printf("< ratio below 1: the packets are larger than the readings as doubles.  A packet\n"
               "  codes changes in whole steps of at least 1/10000, so readings that vary by far\n"
               "  less than that need a new packet every few samples; a frame (the Python part)\n"
               "  scales them first.\n");
    if (not_coded)
        printf("- not coded, for the reason given; frames (the Python part) code every series.\n");
    return large + small_ratio + not_coded;
}

static int encode_directory(const char *dir) {
    DIR *d = opendir(dir);
    if (d == NULL) {
        fprintf(stderr, "cannot open directory %s: %s\n", dir, strerror(errno));
        return 1;
    }
    char **names = NULL;
    size_t count = 0, capacity = 0;
    const struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        const size_t len = strlen(entry->d_name);
        if (len < 5 || strcmp(entry->d_name + len - 4, ".txt") != 0) continue;
        if (count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            char **grown = realloc(names, capacity * sizeof *names);
            if (grown == NULL) break;
            names = grown;
        }
        names[count] = strdup(entry->d_name);
        if (names[count] != NULL) ++count;
    }
    closedir(d);
    if (count == 0) {
        fprintf(stderr, "no *.txt series in %s\n", dir);
        free(names);
        return 1;
    }
    qsort(names, count, sizeof *names, compare_names);

    struct series_result *results = calloc(count, sizeof *results);
    if (results == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    int failures = 0;
    for (size_t i = 0; i < count; ++i) {
        failures += round_trip(dir, names[i], &results[i]);
        free(names[i]);
    }
    free(names);

    printf("The %zu series in %s, each encoded and decoded again.\n", count, dir);
    const int marked = print_table(
        "1. With the preset for each kind of sensor (orb_iot_encode; no bound on the error):",
        results, count, 0);
    print_table(
        "2. Within 1 % of each series' range (orb_iot_fit_encode_series; as many packets as "
        "the bound needs):",
        results, count, 1);
    int kept = 0, coded = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!results[i].bounded.coded) continue;
        ++coded;
        kept += results[i].bounded.largest <= results[i].bound;
    }
    printf("\nIn short: with the presets, %d of %zu series need a second look (marked above); "
           "within\n1 %% of the range, %d of the %d series that packets could hold kept the "
           "bound, as the\nencoder promises, and %zu could not be held in packets at that "
           "bound.\n",
           marked, count, kept, coded, count - (size_t)coded);
    free(results);
    return failures;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY-OF-SERIES\n", argv[0]);
        return 2;
    }
    int failures = encode_directory(argv[1]);
    const int layouts = decode_sample_packets();
    if (layouts == 0)
        printf("Check: one hand-made packet of each of the four payload layouts decoded as "
               "expected.\n");
    failures += layouts;
    return failures == 0 ? 0 : 1;
}
