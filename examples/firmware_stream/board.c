/* Start-up and output for QEMU's mps2-an386 (a Cortex-M4F): the vector
 * table, the FPU switched on, .data copied and .bss cleared, text to UART0,
 * and the end through semihosting, which makes QEMU exit with main's status. */
#include <stdint.h>

#include "board.h"

int main(void);

extern uint32_t __stack_top[], __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];

#define UART0_DATA (*(volatile uint32_t*)0x40004000u)
#define UART0_STATE (*(volatile uint32_t*)0x40004004u)
#define UART0_CTRL (*(volatile uint32_t*)0x40004008u)
#define UART0_BAUD (*(volatile uint32_t*)0x40004010u)

static void semihosting_exit(int status) {
    register uint32_t operation __asm__("r0") = 0x18;
    register uint32_t reason __asm__("r1") = status == 0 ? 0x20026u : 0x20023u;
    __asm__ volatile("bkpt 0xab" : : "r"(operation), "r"(reason) : "memory");
    for (;;) {
    }
}

void board_print(const char* text) {
    for (; *text != '\0'; ++text) {
        while (UART0_STATE & 1u) {
        }
        UART0_DATA = (uint8_t)*text;
    }
}

/* A number with a fixed count of decimals, without printf (which would
 * bring newlib's heap along). */
void board_print_number(double value, int decimals) {
    char text[40];
    int at = (int)sizeof text - 1;
    text[at] = '\0';
    const int negative = value < 0;
    if (negative) value = -value;
    uint64_t scale = 1;
    for (int k = 0; k < decimals; ++k) scale *= 10;
    uint64_t scaled = (uint64_t)(value * (double)scale + 0.5);
    for (int k = 0; k < decimals; ++k) {
        text[--at] = (char)('0' + scaled % 10);
        scaled /= 10;
    }
    if (decimals > 0) text[--at] = '.';
    do {
        text[--at] = (char)('0' + scaled % 10);
        scaled /= 10;
    } while (scaled > 0);
    if (negative) text[--at] = '-';
    board_print(text + at);
}

void reset_handler(void) {
    *(volatile uint32_t*)0xE000ED88u |= 0xFu << 20; /* CP10, CP11: the FPU */
    __asm__ volatile("dsb\n isb" ::: "memory");
    const uint32_t* from = __data_load;
    for (uint32_t* to = __data_start; to < __data_end;) *to++ = *from++;
    for (uint32_t* to = __bss_start; to < __bss_end;) *to++ = 0;
    UART0_BAUD = 16;
    UART0_CTRL = 1;
    semihosting_exit(main());
}

static void fault_handler(void) {
    board_print("FAULT\n");
    semihosting_exit(1);
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))__stack_top, reset_handler, fault_handler, fault_handler, fault_handler, fault_handler,
    fault_handler,
};
