// What the check program needs from where it runs: the emulated board (a
// Cortex-M4 with a UART, platform_mps2.cpp) or a host process
// (platform_host.cpp), so that both print the same text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw {

// Appends text to the output (the UART on the board, stdout on a host).
void write(const char* text, std::size_t length);

// Runs fn(arg) and returns the bytes of stack it used, measured by painting
// a stack of its own; 0 where nothing is measured (a host).
std::uint32_t run_measured(void (*fn)(void*), void* arg);

// Ends the program: 0 for success, anything else for failure.
[[noreturn]] void finish(int status);

}  // namespace fw
