// The real sensor series the benchmarks run on: where they are, and reading
// them (one number a line).
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orb_iot_bench {

struct SensorSeries {
    std::string name;  // the file's stem, e.g. temperature_chicago_daily
    std::vector<double> samples;
};

inline std::vector<double> read_series(const std::filesystem::path& path) {
    std::vector<double> values;
    std::ifstream in(path);
    double v;
    while (in >> v) values.push_back(v);
    return values;
}

// Every non-empty series of the directory, in name order.
inline std::vector<SensorSeries> read_sensor_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<SensorSeries> all;
    for (const auto& path : files) {
        std::vector<double> x = read_series(path);
        if (!x.empty()) all.push_back({path.stem().string(), std::move(x)});
    }
    return all;
}

// The full shared collection when it is present, else the selection shipped
// in data/sensors; `--sensors DIR` overrides both.  The option is taken out of
// argv so that what is left can go to benchmark::Initialize.
inline std::filesystem::path sensor_dir_from_args(std::vector<char*>& args) {
    std::filesystem::path dir = ORB_IOT_SENSOR_DIR;
    if (!std::filesystem::is_directory(dir)) dir = ORB_IOT_LOCAL_SENSOR_DIR;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (std::strcmp(args[i], "--sensors") == 0 && i + 1 < args.size()) {
            dir = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    return dir;
}

}  // namespace orb_iot_bench
