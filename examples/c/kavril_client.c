/* Calls setcom in KAVRIL.dll through its import library and prints the report.
 *   kavril_client [PORT [VALUE]]      e.g. kavril_client COM3 0xA5
 * VALUE is read as the kavril tool reads it: 0xA5, 165 or 0b1010_0101, at most 32 bits.
 * Build: i686-w64-mingw32-gcc kavril_client.c -I. -L. -lKAVRIL -o kavril_client.exe */
#include <stdio.h>
#include <string.h>

#include "KAVRIL.h"

static int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* 1 when `text` is a whole number that fits 32 bits. Never octal: "010" is ten. */
static int ParseValue(const char* text, uint32_t* value) {
    unsigned base = 10;
    uint64_t result = 0;
    int afterDigit = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        text += 2;
    }
    for (; *text != '\0'; ++text) {
        int digit = DigitValue(*text);
        if (*text == '_') {
            if (!afterDigit) return 0;
            afterDigit = 0;
            continue;
        }
        if (digit < 0 || (unsigned)digit >= base) return 0;
        result = result * base + (unsigned)digit;
        if (result > 0xFFFFFFFFu) return 0;
        afterDigit = 1;
    }
    if (!afterDigit) return 0;
    *value = (uint32_t)result;
    return 1;
}

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "COM1";
    uint32_t value = 0xA5;
    if (argc > 2 && !ParseValue(argv[2], &value)) {
        fprintf(stderr, "bad value: %s (want 0xA5, 165 or 0b1010_0101, at most 32 bits)\n",
                argv[2]);
        return 2;
    }

    /* The report is the library's and lasts until the next call: print it right away. */
    const char* report = setcom(port, &value, 8);
    puts(report);
    return strncmp(report, "zarn: data transmitted", 22) == 0 ? 0 : 1;
}
