/* The little the example needs from its board: text out, and the end. */
#ifndef BOARD_H
#define BOARD_H

void board_print(const char* text);
void board_print_number(double value, int decimals);

#endif
