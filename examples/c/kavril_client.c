/* Calls setcom in KAVRIL.dll through its import library and prints the report.
 *   kavril_client [PORT [VALUE]]      e.g. kavril_client COM3 0xA5
 * Build: i686-w64-mingw32-gcc kavril_client.c -I. -L. -lKAVRIL -o kavril_client.exe */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KAVRIL.h"

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "COM1";
    uint32_t value = 0xA5;
    if (argc > 2) {
        char* end;
        unsigned long parsed = strtoul(argv[2], &end, 0);
        if (*argv[2] == '\0' || *argv[2] == '-' || *end != '\0' || parsed > 0xFFFFFFFFul) {
            fprintf(stderr, "bad value: %s\n", argv[2]);
            return 2;
        }
        value = (uint32_t)parsed;
    }

    /* The report is the library's and lasts until the next call: print it right away. */
    const char* report = setcom(port, &value, 8);
    puts(report);
    return strncmp(report, "zarn: data transmitted", 22) == 0 ? 0 : 1;
}
