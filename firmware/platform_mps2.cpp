// The check program on the emulated board: an Arm MPS2 with the AN386 image
// (a Cortex-M4 with FPU), as QEMU's machine mps2-an386 models it; the
// Cortex-M0+ build runs there too.  Output goes
// to UART0; the program ends through semihosting, which tells QEMU to exit
// with the program's status.  Start-up is here too: the vector table, the
// FPU switched on, .data copied and .bss cleared.  There are no static
// constructors to run: the linker script refuses any.
#include <cstdint>

#include "platform.hpp"

int orb_iot_check_main();

namespace {

// UART0 of the board (CMSDK APB UART).
struct Uart {
    volatile std::uint32_t data;
    volatile std::uint32_t state;  // bit 0: transmit buffer full
    volatile std::uint32_t ctrl;   // bit 0: transmitter enabled
    volatile std::uint32_t int_status;
    volatile std::uint32_t baud_divider;
};
Uart& uart0() { return *reinterpret_cast<Uart*>(0x40004000u); }

// Semihosting: SYS_EXIT with "application exit" (status 0) or "run-time
// error" (anything else); QEMU exits with 0 or 1 accordingly.
[[noreturn]] void semihosting_exit(int status) {
    register std::uint32_t operation asm("r0") = 0x18;
    register std::uint32_t reason asm("r1") = status == 0 ? 0x20026u : 0x20023u;
    asm volatile("bkpt 0xab" : : "r"(operation), "r"(reason) : "memory");
    for (;;) {
    }
}

// Each measured call runs on this stack, painted beforehand; the deepest
// word no longer holding the paint marks how far the call reached.
constexpr std::uint32_t PAINT = 0x5AC3A55Cu;
constexpr std::size_t MEASURE_WORDS = 4096;  // 16 KiB
alignas(8) std::uint32_t measure_stack[MEASURE_WORDS];

}  // namespace

// Calls fn(arg) with the stack pointer at `top`, then returns to the caller's
// stack.  r4 keeps the caller's stack pointer; the push keeps 8-byte alignment.
extern "C" __attribute__((naked)) void orb_iot_call_on_stack(void (*)(void*), void*, void*) {
    asm volatile(
        "push {r4, lr}\n"
        "mov r4, sp\n"
        "mov sp, r2\n"
        "mov r3, r0\n"
        "mov r0, r1\n"
        "blx r3\n"
        "mov sp, r4\n"
        "pop {r4, pc}\n");
}

namespace fw {

void write(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        while ((uart0().state & 1u) != 0) {
        }
        uart0().data = static_cast<std::uint8_t>(text[i]);
    }
}

std::uint32_t run_measured(void (*fn)(void*), void* arg) {
    for (std::uint32_t& word : measure_stack) word = PAINT;
    orb_iot_call_on_stack(fn, arg, measure_stack + MEASURE_WORDS);
    std::size_t untouched = 0;
    while (untouched < MEASURE_WORDS && measure_stack[untouched] == PAINT) ++untouched;
    if (untouched == 0) {
        static const char overflow[] = "FAULT: a call used all 16 KiB of its stack\n";
        write(overflow, sizeof overflow - 1);
        semihosting_exit(1);
    }
    return static_cast<std::uint32_t>((MEASURE_WORDS - untouched) * sizeof(std::uint32_t));
}

void finish(int status) { semihosting_exit(status); }

}  // namespace fw

// ------------------------------------------------------------ start-up

extern "C" {
extern std::uint32_t __stack_top[];
extern std::uint32_t __data_load[], __data_start[], __data_end[];
extern std::uint32_t __bss_start[], __bss_end[];

[[noreturn]] void orb_iot_reset_handler() {
#if defined(__ARM_FP)
    // CP10 and CP11 (the FPU) fully accessible, before any floating-point
    // instruction runs.
    *reinterpret_cast<volatile std::uint32_t*>(0xE000ED88u) |= 0xFu << 20;
#endif
#if defined(__ARM_ARCH_6M__)
    // Code built for ARMv6-M (the Cortex-M0+) runs here on the board's M4,
    // which executes it unchanged but would let unaligned loads and stores
    // pass where the M0+ faults: trapping them (CCR.UNALIGN_TRP) makes the
    // run fail as the M0+ would.
    *reinterpret_cast<volatile std::uint32_t*>(0xE000ED14u) |= 1u << 3;
#endif
    asm volatile("dsb\n isb" ::: "memory");
    const std::uint32_t* from = __data_load;
    for (std::uint32_t* to = __data_start; to < __data_end;) *to++ = *from++;
    for (std::uint32_t* to = __bss_start; to < __bss_end;) *to++ = 0;
    uart0().baud_divider = 16;
    uart0().ctrl = 1;
    fw::finish(orb_iot_check_main());
}

// A fault of any kind (a bad access, an undefined instruction, a division
// by zero trap) ends the run as a failure.
[[noreturn]] void orb_iot_fault_handler() {
    static const char fault[] = "FAULT\n";
    fw::write(fault, sizeof fault - 1);
    semihosting_exit(1);
}

using Handler = void (*)();
__attribute__((section(".vectors"), used)) const Handler orb_iot_vectors[16] = {
    reinterpret_cast<Handler>(__stack_top),
    orb_iot_reset_handler,
    orb_iot_fault_handler,  // NMI
    orb_iot_fault_handler,  // HardFault
    orb_iot_fault_handler,  // MemManage
    orb_iot_fault_handler,  // BusFault
    orb_iot_fault_handler,  // UsageFault
    nullptr, nullptr, nullptr, nullptr,
    orb_iot_fault_handler,  // SVCall
    orb_iot_fault_handler,  // DebugMonitor
    nullptr,
    orb_iot_fault_handler,  // PendSV
    orb_iot_fault_handler,  // SysTick
};
}
