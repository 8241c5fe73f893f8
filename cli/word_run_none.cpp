// kavril.exe: KAVRIL.dll exports setcom alone, which opens and closes the port for every word.
#include "word_run.h"

#include "exit_status.h"

namespace word_run {

int Run(const cli::Options&, const kavril::PortRules&, FILE*, FILE*, kavril::Word*) {
    fprintf(stderr,
            "kavril: several VALUEs, '-' and BITS over 32 need a port held open, which only the "
            "Linux and macOS builds have; this one sends one VALUE of up to 32 bits\n");
    return cli::kUsageError;
}

}  // namespace word_run
