// `kavril serve` on the simulated build: the server over the simulated boards.
#include "port_link.h"
#include "serve.h"

namespace serve {

int Run(int argc, char** argv) {
    return Serve(argc, argv, *MakeLink());
}

}  // namespace serve
