/* A sensor node's loop, on the device library: one reading at a time into
 * the error-bounded stream encoder, each packet out as soon as it is
 * settled, every packet within a LoRaWAN uplink's 51 bytes and every reading
 * within MAX_ERROR once decoded.  Here the "radio" decodes the packets, as
 * the network server would, and keeps score. */
#include <math.h>
#include <stdint.h>

#include "board.h"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "orb_iot_mcu.h"

extern const double series[]; /* daily mean temperature, degrees F */
extern const uint32_t series_count;

#define MAX_ERROR 0.5   /* degrees F */
#define MAX_BYTES 51u   /* one LoRaWAN uplink at data rates 0 to 2 (EU868) */
#define WINDOW 64u      /* most readings per packet: the longest a reading waits */

/* The stream's whole state: the readings not yet sent and room for one
 * packet (ORB_IOT_FIT_STREAM_BYTES(WINDOW) bytes, 8-byte aligned). */
static uint64_t stream[ORB_IOT_FIT_STREAM_WORDS(WINDOW)];

struct uplink {
    uint32_t packets, bytes, largest, decoded;
    double worst;
    int failed;
};

/* Called by the stream with each packet, while the call that settled it
 * runs: a node would queue it for the radio. */
static void send_packet(void* context, const uint8_t* packet, uint32_t length) {
    struct uplink* u = context;
    double readings[WINDOW];
    const int32_t n = orb_iot_decode(packet, length, readings, WINDOW);
    if (n <= 0 || u->decoded + (uint32_t)n > series_count) {
        u->failed = 1;
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const double error = fabs(readings[i] - series[u->decoded + (uint32_t)i]);
        if (error > u->worst) u->worst = error;
    }
    u->decoded += (uint32_t)n;
    u->packets += 1;
    u->bytes += length;
    if (length > u->largest) u->largest = length;
}

int main(void) {
    const orb_iot_fit_limits limits = {MAX_BYTES, WINDOW};
    orb_iot_fit_detail detail;
    if (orb_iot_fit_stream_init(stream, sizeof stream, MAX_ERROR, NULL, &limits, &detail) < 0) {
        board_print("stream_init refused\n");
        return 1;
    }
    struct uplink u = {0, 0, 0, 0, 0.0, 0};
    for (uint32_t i = 0; i < series_count; ++i)
        if (orb_iot_fit_stream_push(stream, &series[i], 1, send_packet, &u, &detail) < 0) {
            board_print("stream_push refused a reading\n");
            return 1;
        }
    if (orb_iot_fit_stream_flush(stream, send_packet, &u, &detail) < 0) return 1;

    board_print("streamed ");
    board_print_number(series_count, 0);
    board_print(" readings (token capacity ");
    board_print_number(ORB_IOT_MCU_TOKEN_CAPACITY, 0);
    board_print(") in ");
    board_print_number(u.packets, 0);
    board_print(" packets, ");
    board_print_number(u.bytes, 0);
    board_print(" bytes (");
    board_print_number((double)u.bytes / series_count, 2);
    board_print(" per reading); largest packet ");
    board_print_number(u.largest, 0);
    board_print(" of ");
    board_print_number(MAX_BYTES, 0);
    board_print(" bytes; worst error ");
    board_print_number(u.worst, 3);
    board_print(" of ");
    board_print_number(MAX_ERROR, 3);
    board_print("\n");
    const int ok = !u.failed && u.decoded == series_count && u.largest <= MAX_BYTES && u.worst <= MAX_ERROR;
    board_print(ok ? "example: all readings decoded within the bound\n" : "example: FAILED\n");
    return ok ? 0 : 1;
}
