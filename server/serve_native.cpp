// `kavril serve` on the native build: the server over the serial ports.
#include "port_link.h"
#include "serve.h"

namespace serve {

int Run(int argc, char** argv) {
    return Serve(argc, argv, *MakeLink());
}

}  // namespace serve
