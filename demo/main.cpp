// Shifts a word through the host library into a simulated board and shows its outputs.
#include <stdio.h>
#include <stdlib.h>

#include "KAVRIL.h"
#include "sim_board.h"

int main(int argc, char** argv) {
    uint32_t word = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)) : 0xA5;
    sim::AddPort("COM1");
    printf("%s\n", setcom("COM1", &word, 8));

    uint8_t outputs = sim::OutputsOf("COM1", 0);
    printf("Q8..Q1 ");
    for (int q = 7; q >= 0; --q) printf("%c", (outputs >> q) & 1 ? '1' : '0');
    printf("\n");
    return 0;
}
