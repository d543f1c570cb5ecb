// Helpers shared by the test programs: packets written out by hand, a CRC
// independent of the codec's table-driven one, sentinel-filled buffers and
// the real sensor series.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_types.hpp"
#include "orb_iot.h"

namespace orb_iot_test {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/CCITT-FALSE bit by bit: deliberately not the codec's implementation,
// so that a fault in the table or the slicing shows up as a mismatch.
inline std::uint16_t reference_crc16(const std::uint8_t* data, std::size_t count) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Overwrites the last two bytes with the checksum of everything before them,
// so that a hand-made packet fails (or passes) for its own reason only.
inline Bytes with_crc(Bytes packet) {
    const std::size_t n = packet.size();
    const std::uint16_t crc = reference_crc16(packet.data(), n - 2);
    packet[n - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    packet[n - 1] = static_cast<std::uint8_t>(crc >> 8);
    return packet;
}

struct HeaderFields {
    std::uint16_t magic = 0x4F52;
    std::uint8_t version = 1;
    std::uint8_t flags = 0;
    std::uint16_t sample_count = 0;
    float first = 0.0f;
    std::uint16_t step_units = 0;
};

// A complete packet with a correct checksum around `payload`.
inline Bytes make_packet(const HeaderFields& h, const Bytes& payload) {
    std::uint32_t first_bits;
    std::memcpy(&first_bits, &h.first, 4);
    Bytes p = {static_cast<std::uint8_t>(h.magic & 0xFF), static_cast<std::uint8_t>(h.magic >> 8),
               h.version, h.flags,
               static_cast<std::uint8_t>(h.sample_count & 0xFF),
               static_cast<std::uint8_t>(h.sample_count >> 8),
               static_cast<std::uint8_t>(first_bits), static_cast<std::uint8_t>(first_bits >> 8),
               static_cast<std::uint8_t>(first_bits >> 16),
               static_cast<std::uint8_t>(first_bits >> 24),
               static_cast<std::uint8_t>(h.step_units & 0xFF),
               static_cast<std::uint8_t>(h.step_units >> 8)};
    p.insert(p.end(), payload.begin(), payload.end());
    p.push_back(0);
    p.push_back(0);
    return with_crc(std::move(p));
}

// Bits given as text ("1 001 001010", spaces ignored), padded with zero bits
// to whole bytes, most significant bit first.
inline Bytes bits(const std::string& text) {
    Bytes out;
    int used = 0;
    for (const char c : text) {
        if (c == ' ') continue;
        if (used == 0) out.push_back(0);
        if (c == '1') out.back() = static_cast<std::uint8_t>(out.back() | (0x80 >> used));
        used = (used + 1) % 8;
    }
    return out;
}

// The n-bit binary text of value, for use with bits().
inline std::string field(unsigned value, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += ((value >> i) & 1) ? '1' : '0';
    return s;
}

// A double whose bit pattern no codec would produce by accident; output
// buffers are filled with it to show which elements were written.
inline double sentinel() {
    const std::uint64_t bits = 0x7FF4DEADBEEF0001ull;  // a signalling-NaN payload
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool is_sentinel(double d) { return same_bits(d, sentinel()); }

inline std::vector<double> read_series(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<double> values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        double v = 0.0;
        const auto result = std::from_chars(line.data(), line.data() + line.size(), v);
        if (result.ec == std::errc{}) values.push_back(v);
    }
    return values;
}

struct Series {
    std::string name;
    std::vector<double> values;
};

// Every *.txt series in `dir`, sorted by name; empty when `dir` is absent.
inline std::vector<Series> load_series_dir(const std::filesystem::path& dir) {
    std::vector<Series> all;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".txt") continue;
        all.push_back({entry.path().filename().string(), read_series(entry.path())});
    }
    std::sort(all.begin(), all.end(), [](const Series& a, const Series& b) { return a.name < b.name; });
    return all;
}

inline std::vector<Series> repository_series() { return load_series_dir(ORB_IOT_TEST_SENSOR_DIR); }
inline std::vector<Series> extra_series() { return load_series_dir(ORB_IOT_TEST_EXTRA_SENSOR_DIR); }

// Settings with everything spelled out; the tests change single fields.
inline orb_iot_config settings(std::uint8_t mode, double threshold, double step,
                               std::initializer_list<double> bands = {1.0, 4.0, 16.0}) {
    orb_iot_config c{};
    c.mode = mode;
    c.threshold = threshold;
    c.step = step;
    int i = 0;
    for (const double b : bands) c.bands[i++] = b;
    c.adaptive = 0;
    c.thr_min = 0.001;
    c.thr_max = 1.0;
    c.alpha = 0.95;
    c.k = 0.15;
    c.preset_id = 0;
    return c;
}

inline std::vector<orb_iot_config> all_presets() {
    return {orb_iot_preset_temperature(), orb_iot_preset_vibration(),
            orb_iot_preset_accelerometer(), orb_iot_preset_pressure(),
            orb_iot_preset_gps_track(),   orb_iot_preset_voltage(),
            orb_iot_preset_current(),     orb_iot_preset_flow(),
            orb_iot_preset_generic()};
}

inline std::string hex(const Bytes& b) {
    std::ostringstream s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        static const char* digits = "0123456789ABCDEF";
        if (i) s << ' ';
        s << digits[b[i] >> 4] << digits[b[i] & 15];
    }
    return s.str();
}

// "52 4F 01 ..." to bytes.
inline Bytes unhex(const std::string& text) {
    Bytes out;
    std::istringstream s(text);
    std::string byte;
    while (s >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// A TokenList from (symbol, magnitude, run) triples.
inline orb_iot::TokenList token_list(std::initializer_list<orb_iot::RunToken> tokens) {
    orb_iot::TokenList list;
    for (const auto& t : tokens) list.items[list.count++] = t;
    return list;
}

inline std::vector<orb_iot::RunToken> tokens_of(const orb_iot::TokenList& list) {
    return {list.view().begin(), list.view().end()};
}

}  // namespace orb_iot_test

namespace orb_iot {
inline bool operator==(const RunToken& a, const RunToken& b) {
    return a.code == b.code && a.run == b.run;
}
inline std::ostream& operator<<(std::ostream& os, const RunToken& t) {
    return os << '(' << t.symbol() << ", " << t.magnitude() << ", " << t.run << ')';
}
}  // namespace orb_iot
