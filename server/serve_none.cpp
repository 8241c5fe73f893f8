// The builds without a server (the static tool, Windows) still know the word.
#include <stdio.h>

#include "serve.h"

namespace serve {

int Run(int, char**) {
    fputs("kavril: serve is not part of this build; use the host build's kavril\n", stderr);
    return 2;
}

}  // namespace serve
