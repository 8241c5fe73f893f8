// line_poke PATH OP...: makes the modem calls it is told on PATH and prints what each got, so
// that the supervisor's tests can see its answers. OPs: open, close, get, set=N, bis=N, bic=N,
// sbrk, cbrk, excl, nxcl, getnull (TIOCMGET into a null pointer), hang, exit (leaves PATH open).
// Prints "OP=RESULT" for each, space-separated: the bits for get, ok, or the errno's name.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

int fd = -1;

void Print(const std::string& op, int result, const char* value = nullptr) {
    if (result != 0) {
        printf("%s=%s ", op.c_str(), strerrorname_np(errno));
    } else {
        printf("%s=%s ", op.c_str(), value != nullptr ? value : "ok");
    }
    fflush(stdout);
}

bool Do(const char* path, const std::string& op) {
    size_t eq = op.find('=');
    std::string name = op.substr(0, eq);
    int bits = eq == std::string::npos ? 0 : atoi(op.c_str() + eq + 1);
    if (name == "open") {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        Print(name, fd < 0 ? -1 : 0);
    } else if (name == "close") {
        Print(name, close(fd));
        fd = -1;
    } else if (name == "get") {
        int got = 0;
        int result = ioctl(fd, TIOCMGET, &got);
        Print(name, result, std::to_string(got).c_str());
    } else if (name == "getnull") {
        Print(name, ioctl(fd, TIOCMGET, nullptr));
    } else if (name == "set" || name == "bis" || name == "bic") {
        unsigned long request = name == "set" ? TIOCMSET : name == "bis" ? TIOCMBIS : TIOCMBIC;
        Print(name, ioctl(fd, request, &bits));
    } else if (name == "sbrk" || name == "cbrk") {
        Print(name, ioctl(fd, name == "sbrk" ? TIOCSBRK : TIOCCBRK));
    } else if (name == "excl" || name == "nxcl") {
        Print(name, ioctl(fd, name == "excl" ? TIOCEXCL : TIOCNXCL));
    } else if (name == "hang") {
        pause();
    } else if (name == "exit") {
        _exit(0);
    } else {
        fprintf(stderr, "line_poke: unknown op '%s'\n", op.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: line_poke PATH OP...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        if (!Do(argv[1], argv[i])) return 2;
    }
    return 0;
}
