// The check program as a host process: output to stdout, no measurements.
#include <cstdio>
#include <cstdlib>

#include "platform.hpp"

namespace fw {

void write(const char* text, std::size_t length) { std::fwrite(text, 1, length, stdout); }

std::uint32_t run_measured(void (*fn)(void*), void* arg) {
    fn(arg);
    return 0;
}

void finish(int status) {
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace fw

int orb_iot_check_main();

int main() { fw::finish(orb_iot_check_main()); }
