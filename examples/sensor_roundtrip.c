/*
 * sensor_roundtrip: a tour of the orb_iot C interface.
 *
 *   sensor_roundtrip DIR
 *
 * 1. Decodes four hand-made packets, one per payload layout, and prints
 *    their samples.
 * 2. Encodes every series DIR/<kind>_<name>.txt (one reading per line) with
 *    the preset for its kind of sensor, decodes the packet again and prints
 *    the sizes, the compression ratio and the largest error per series.
 *
 * Uses only the public header and the shared library.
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
};

/* One packet for each payload layout a decoder must read.  The encoder writes
 * only the first three; the word layout comes from older writers. */
static const struct sample_packet SAMPLE_PACKETS[] = {
    {"plain bit layout",
     {0x52, 0x4F, 0x01, 0x41, 0x04, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x64, 0x00, 0x92, 0x81, 0x00,
      0x00, 0x8D, 0x3F},
     18},
    {"zero-run bit layout",
     {0x53, 0x4F, 0x01, 0x81, 0x08, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xC4, 0x09, 0x41, 0xD5, 0x40,
      0xFC, 0x48},
     17},
    {"byte layout",
     {0x52, 0x4F, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x20, 0x41, 0x88, 0x13, 0x22, 0xA2, 0xB2,
      0xD1},
     16},
    {"word layout",
     {0x52, 0x4F, 0x01, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x74, 0x03, 0xF8,
      0x2F},
     16},
};

static int decode_sample_packets(void) {
    int failures = 0;
    printf("Decoding one packet of each payload layout:\n");
    for (size_t p = 0; p < sizeof SAMPLE_PACKETS / sizeof SAMPLE_PACKETS[0]; ++p) {
        const struct sample_packet *sp = &SAMPLE_PACKETS[p];
        printf("  %-20s %2u bytes ->", sp->layout, (unsigned)sp->len);
        /* The sample count travels in bytes 4-5, little-endian.  Checking the
         * packet first reads it and makes sure the runs of the payload cover
         * that many samples: in the byte and word layouts the decoder would
         * otherwise return fewer samples, or cut the series, without an
         * error. */
        orb_iot_fit_packet_summary summary;
        const int32_t checked = orb_iot_fit_check_packet(sp->bytes, sp->len, &summary);
        if (checked != 0 || summary.sample_count > 16) {
            printf(" refused (%d)\n", (int)checked);
            ++failures;
            continue;
        }
        double out[16];
        const int32_t got = orb_iot_decode(sp->bytes, sp->len, out, summary.sample_count);
        if (got != (int32_t)summary.sample_count) {
            printf(" %d samples of %u\n", (int)got, (unsigned)summary.sample_count);
            ++failures;
            continue;
        }
        for (int32_t i = 0; i < got; ++i) printf(" %g", out[i]);
        printf("\n");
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

/* The whole series (any length) within a bound of 1 % of its range, with the
 * error-bounded encoder: consecutive packets, each decoded and checked. */
static int bounded_round_trip(const double *samples, uint64_t n) {
    double lo = samples[0], hi = samples[0];
    for (uint64_t i = 1; i < n; ++i) {
        if (samples[i] < lo) lo = samples[i];
        if (samples[i] > hi) hi = samples[i];
    }
    const double bound = 0.01 * (hi - lo);
    if (!(bound > 0.0)) return 0;
    uint8_t *out = malloc((size_t)ORB_IOT_FIT_SERIES_BOUND(n));
    uint32_t *lengths = malloc((size_t)n * sizeof *lengths);
    double *decoded = malloc(ORB_IOT_MAX_SAMPLES * sizeof *decoded);
    int status = 0;
    if (out == NULL || lengths == NULL || decoded == NULL) {
        printf("   bounded: out of memory\n");
        status = 1;
        goto done;
    }
    uint64_t packets = 0;
    orb_iot_fit_detail detail;
    const int64_t total = orb_iot_fit_encode_series(samples, n, bound, NULL, out,
                                                    ORB_IOT_FIT_SERIES_BOUND(n), lengths, n,
                                                    &packets, &detail);
    if (total < 0) {
        /* For example -6: a sample that would start a packet is farther than
         * the bound from its 32-bit float. */
        printf("   within %.4g: refused (%d) at sample %llu\n", bound, (int)total,
               (unsigned long long)detail.index);
        goto done;
    }
    double worst = 0.0;
    uint64_t at = 0, offset = 0;
    for (uint64_t p = 0; p < packets; ++p) {
        const uint8_t *packet = out + offset;
        /* The sample count is bytes 4-5 of the packet; the decoder must give
         * exactly that many. */
        const uint32_t count = packet[4] | (uint32_t)packet[5] << 8;
        const int32_t got = orb_iot_decode(packet, lengths[p], decoded, ORB_IOT_MAX_SAMPLES);
        if (got != (int32_t)count || at + count > n) {
            printf("   bounded packet %llu decodes to %d samples, not %u\n",
                   (unsigned long long)p, (int)got, (unsigned)count);
            status = 1;
            goto done;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const double error = fabs(decoded[i] - samples[at + i]);
            if (error > worst) worst = error;
        }
        at += count;
        offset += lengths[p];
    }
    printf("   within %-10.4g %7llu %7lld %7.2f  %.6g in %llu packets\n", bound,
           (unsigned long long)n, (long long)total, 8.0 * (double)n / (double)total, worst,
           (unsigned long long)packets);
    if (worst > bound || at != n) status = 1;
done:
    free(decoded);
    free(lengths);
    free(out);
    return status;
}

/* Encodes and decodes one series; returns 0, or 1 on an unexpected failure. */
static int round_trip(const char *dir, const char *name, uint64_t *total_samples,
                      uint64_t *total_bytes) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    double *samples = NULL;
    const long read = read_series(path, &samples);
    if (read < 0) return 1;
    const struct kind_preset *kp = preset_for(name);
    printf("%-44s %-13s", name, kp->preset_name);
    if (read == 0) {
        printf(" empty file, skipped\n");
        free(samples);
        return 0;
    }
    /* One packet carries at most 65535 samples; longer series need several. */
    const uint32_t n = read > (long)ORB_IOT_MAX_SAMPLES ? ORB_IOT_MAX_SAMPLES : (uint32_t)read;

    const orb_iot_config config = kp->preset();
    const uint32_t capacity = ORB_IOT_ENCODE_BOUND(n);
    uint8_t *packet = malloc(capacity);
    double *decoded = malloc((size_t)n * sizeof *decoded);
    int status = 0;
    if (packet == NULL || decoded == NULL) {
        printf(" out of memory\n");
        status = 1;
        goto done;
    }

    const int32_t len = orb_iot_encode(samples, n, &config, packet, capacity);
    if (len == ORB_IOT_ERR_INVALID) {
        /* The series changes too often for one packet (more than 8192 run
         * tokens): a real sender would split it into shorter series. */
        printf(" %7u  refused (-2): needs more than 8192 tokens; split it\n", (unsigned)n);
        goto done;
    }
    if (len < 0) {
        printf(" encode failed: %d\n", (int)len);
        status = 1;
        goto done;
    }
    const int32_t got = orb_iot_decode(packet, (uint32_t)len, decoded, n);
    if (got != (int32_t)n) {
        printf(" decode returned %d, expected %u\n", (int)got, (unsigned)n);
        status = 1;
        goto done;
    }
    double max_error = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double error = fabs(decoded[i] - samples[i]);
        if (error > max_error || isnan(error)) max_error = error;
    }
    printf(" %7u %7d %7.2f  %.6g%s\n", (unsigned)n, (int)len,
           (double)orb_iot_compression_ratio((uint32_t)len, n), max_error,
           (long)n < read ? "  (first 65535 samples)" : "");
    *total_samples += n;
    *total_bytes += (uint64_t)len;
    status = bounded_round_trip(samples, (uint64_t)read);
done:
    free(decoded);
    free(packet);
    free(samples);
    return status;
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

    printf("\nEncoding the series in %s with the preset for each kind of sensor:\n", dir);
    printf("%-44s %-13s %7s %7s %7s  %s\n", "series", "preset", "samples", "bytes", "ratio",
           "max |error|");
    int failures = 0;
    uint64_t total_samples = 0, total_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        failures += round_trip(dir, names[i], &total_samples, &total_bytes);
        free(names[i]);
    }
    free(names);
    if (total_bytes > 0)
        printf("total: %llu samples (%llu bytes as doubles) in %llu packet bytes, ratio %.2f\n",
               (unsigned long long)total_samples, (unsigned long long)(total_samples * 8),
               (unsigned long long)total_bytes,
               (double)(total_samples * 8) / (double)total_bytes);
    return failures;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY-OF-SERIES\n", argv[0]);
        return 2;
    }
    int failures = decode_sample_packets();
    failures += encode_directory(argv[1]);
    return failures == 0 ? 0 : 1;
}
