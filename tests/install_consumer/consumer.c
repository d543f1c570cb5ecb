/* Decodes a known packet, encodes a short series and codes it within a
 * bound with the installed libraries, checks the packet and the libraries'
 * version; prints what it got so that the test can compare. */
#include <stdio.h>
#include <string.h>

#include <orb_iot.h>
#include <orb_iot_fit.h>

int main(void) {
    /* Five samples in the byte layout: 10, 10.5, 11, 7, 3. */
    static const uint8_t packet[] = {0x52, 0x4F, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00,
                                     0x20, 0x41, 0x88, 0x13, 0x22, 0xA2, 0xB2, 0xD1};
    static const double series[3] = {20.0, 20.0, 20.0};
    double out[8];
    uint8_t encoded[ORB_IOT_ENCODE_BOUND(3)];
    const orb_iot_config config = orb_iot_preset_temperature();
    int32_t i;
    const int32_t n = orb_iot_decode(packet, (uint32_t)sizeof packet, out, 8);
    const int32_t len = orb_iot_encode(series, 3, &config, encoded, (uint32_t)sizeof encoded);

    printf("decoded %d:", (int)n);
    for (i = 0; i < n; ++i) printf(" %.17g", out[i]);
    uint32_t covered = 0;
    const int32_t bounded = orb_iot_fit_encode(series, 3, 0.01, NULL, encoded,
                                               (uint32_t)sizeof encoded, &covered, NULL);

    orb_iot_fit_packet_summary summary;
    const int32_t checked = orb_iot_fit_check_packet(packet, (uint32_t)sizeof packet, &summary);
    const int same_version = orb_iot_fit_version() == ORB_IOT_VERSION_NUMBER &&
                             strcmp(orb_iot_fit_version_string(), ORB_IOT_FIT_VERSION_STRING) == 0;

    printf("\nencoded %d bytes\n", (int)len);
    printf("bounded %d bytes for %u samples\n", (int)bounded, (unsigned)covered);
    printf("check %d: %u samples, runs %u\n", (int)checked, (unsigned)summary.sample_count,
           (unsigned)summary.run_sum);
    printf("library version %s\n", same_version ? "as in the headers" : "DIFFERS from the headers");
    return n == 5 && len == 16 && bounded == 15 && covered == 3 && checked == 0 && same_version
               ? 0
               : 1;
}
