// kavril-supervise: runs programs on pseudo-terminals whose modem lines the line supervisor
// plays, with CD4094 chains on them. Run it inside tools/private-dev.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "line_supervisor.h"

namespace {

// Parses the command line into a list of ports and a list of programs, then runs the programs one
// after another on one supervisor. Each port gets a new pty, and its path and state file reach the
// programs through environment variables. Ports, faults and run results are matched by position,
// so they must stay in the order of the --port options. The state files live in a temporary folder
// that is made once the arguments have been checked and removed before exit. Bad usage exits with
// 2 and a failed setup with 125.
const char kUsage[] =
    "usage: kavril-supervise [OPTION]... -- PROGRAM [ARG]... [';' PROGRAM [ARG]...]...\n"
    "  --port VAR[:REGISTERS]  a new pty with REGISTERS CD4094s (1) on its lines; the programs\n"
    "                          find its path in $VAR and its state file in $VAR_STATE\n"
    "  --gone-at VAR:K         modem call K on it and every later one get EIO, in every run\n"
    "  --fails-at VAR:K:ERRNO  modem call K on it gets ERRNO (ETIMEDOUT or its number), the\n"
    "                          later ones are answered again, in every run\n"
    "  --no-lines VAR          nothing answers its modem calls: a plain pty\n"
    "  --timeout SECONDS       kill a program that runs longer (10)\n"
    "  --summary               after each program, one line per port on standard error\n"
    "  --log                   after each program, every line change on standard error\n"
    "Runs the programs one after another in one session, so the lines and registers persist,\n"
    "and exits with the first non-zero status among them (124 for a timeout).\n";

// What the options say about one port. The pty stays empty until Supervise opens it, after the
// whole command line has been accepted.
struct PortArg {
    std::string var;
    int registers = 1;
    native::Fault fault;
    native::Pty pty;
};

int Usage(const std::string& error) {
    fprintf(stderr, "kavril-supervise: %s\n%s", error.c_str(), kUsage);
    return 2;
}

// An errno by its name (ETIMEDOUT) or its number; 0 for neither.
int ErrorNamed(const std::string& text) {
    // strerrorname_np returns null for numbers that name no error, so the null check has to come
    // before the comparison.
    for (int error = 1; error < 4096; ++error) {
        const char* name = strerrorname_np(error);
        if (name != nullptr && text == name) return error;
    }
    // atoi gives 0 for text that does not start with a number, so a misspelt name ends up as the 0
    // that main refuses.
    return atoi(text.c_str());
}

// The pointer goes into the vector and is good only until the next push_back; main uses it within
// one option. If a name was given twice, the first port is found.
PortArg* Find(std::vector<PortArg>& ports, const std::string& var) {
    for (PortArg& port : ports) {
        if (port.var == var) return &port;
    }
    return nullptr;
}

// Pairs ports[i] with result.ports[i] and stops at the shorter list.
void Report(const std::vector<PortArg>& ports, const native::RunResult& result, bool summary,
            bool log) {
    for (size_t i = 0; i < ports.size() && i < result.ports.size(); ++i) {
        const native::PortRun& run = result.ports[i];
        const char* var = ports[i].var.c_str();
        if (log) {
            // The names before the arrow are the lines this call moved, and the levels after it
            // are the state it left. A call that moved nothing still gets its row, with no names.
            for (const native::LineChange& c : run.changes) {
                fprintf(stderr, "%s: %-8s %s%s%s-> dtr %d rts %d break %d outputs %08X\n", var,
                        native::RequestName(c.request), c.changed & native::kDtr ? "DTR " : "",
                        c.changed & native::kRts ? "RTS " : "",
                        c.changed & native::kBreak ? "break " : "", c.after.dtr, c.after.rts,
                        c.after.brk, c.outputs);
            }
        }
        if (summary) {
            // The outputs are those after the last change of this run. A run without changes shows
            // 00000000, whatever an earlier program left in the registers.
            fprintf(stderr, "%s: calls %zu changes %zu opens %d closes %d outputs %08X\n", var,
                    run.calls.size(), run.changes.size(), run.opens, run.closes,
                    run.changes.empty() ? 0u : run.changes.back().outputs);
        }
    }
}

// Sets up all ports before the first program starts, and uses one supervisor for all of them,
// which is what lets lines and registers carry over from one program to the next.
int Supervise(std::vector<PortArg>& ports, const std::vector<std::vector<std::string>>& programs,
              int timeoutSeconds, const std::string& folder, bool summary, bool log) {
    native::LineSupervisor supervisor;
    native::RunOptions options;
    options.timeoutMs = timeoutSeconds * 1000;
    for (PortArg& port : ports) {
        port.pty = native::OpenPty();
        // An empty path means no pty was opened; it skips AddPort and joins AddPort's own failure
        // as -1, so one check covers both.
        int index = port.pty.path.empty() ? -1 : supervisor.AddPort(port.pty.path, port.registers);
        if (index < 0) {
            perror("kavril-supervise: pty");
            return 125;
        }
        // main deletes the state files by this same folder and name, so the two must change
        // together.
        std::string state = folder + "/" + port.var;
        if (!supervisor.WriteStateTo(index, state)) {
            perror(("kavril-supervise: " + state).c_str());
            return 125;
        }
        // Pushed even when the port has no fault, because the position in the list ties a fault to
        // its port. Skipping one would shift the later faults to the wrong ports.
        options.faults.push_back(port.fault);
        options.env.push_back(port.var + "=" + port.pty.path);
        options.env.push_back(port.var + "_STATE=" + state);
    }
    int status = 0;
    for (const auto& program : programs) {
        native::RunResult result = supervisor.Run(program, options);
        // Output arrives here only after the program has ended. Flushing stdout before writing to
        // stderr keeps the order of output, errors and report when both streams go to the same
        // place.
        fwrite(result.out.data(), 1, result.out.size(), stdout);
        fflush(stdout);
        fwrite(result.err.data(), 1, result.err.size(), stderr);
        Report(ports, result, summary, log);
        if (result.timedOut) {
            fprintf(stderr, "kavril-supervise: %s timed out\n", program[0].c_str());
        }
        // The first failure is kept, but the remaining programs still run: statuses 0, 3 and then
        // a timeout give 3. A timeout counts as 124 instead of the status the kill produced.
        if (status == 0) status = result.timedOut ? 124 : result.status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<PortArg> ports;
    int timeoutSeconds = 10;
    bool summary = false;
    bool log = false;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        std::string option = argv[i];
        if (option == "--summary") {
            summary = true;
            continue;
        }
        if (option == "--log") {
            log = true;
            continue;
        }
        if (option == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) return Usage(option + " needs a value");
        std::string value = argv[++i];
        // For --fails-at P:9:ETIMEDOUT, var is "P" and rest is "9:ETIMEDOUT"; atoi below stops at
        // the second colon and gives 9, and the text after that colon goes to ErrorNamed. Without
        // a colon, var is the whole value and rest is empty.
        size_t colon = value.find(':');
        std::string var = value.substr(0, colon);
        std::string rest = colon == std::string::npos ? "" : value.substr(colon + 1);
        if (option == "--port") {
            PortArg port;
            port.var = var;
            if (!rest.empty()) port.registers = atoi(rest.c_str());
            if (var.empty() || port.registers < 1) return Usage("bad --port '" + value + "'");
            ports.push_back(std::move(port));
        } else if (option == "--gone-at" || option == "--fails-at" || option == "--no-lines") {
            // The port must already be in the list, so a fault option has to follow the --port it
            // names. A later fault option for the same port replaces the earlier one.
            PortArg* port = Find(ports, var);
            if (port == nullptr) return Usage(option + ": no --port " + var + " before it");
            size_t second = rest.find(':');
            int call = atoi(rest.c_str());
            if (option == "--no-lines") {
                port->fault = native::Fault::NoLines();
            } else if (option == "--gone-at") {
                port->fault = native::Fault::GoneAtCall(call);
            } else {
                int error = second == std::string::npos ? 0 : ErrorNamed(rest.substr(second + 1));
                if (error < 1) return Usage("bad --fails-at '" + value + "'");
                port->fault = native::Fault::FailsAtCall(call, error);
            }
            // Modem calls are numbered from 1, so a missing or non-numeric K, which atoi turns
            // into 0, is refused here. --no-lines takes no K and is exempt.
            if (option != "--no-lines" && call < 1) {
                return Usage("bad " + option + " '" + value + "'");
            }
        } else if (option == "--timeout") {
            timeoutSeconds = atoi(value.c_str());
            if (timeoutSeconds < 1) return Usage("bad --timeout '" + value + "'");
        } else {
            return Usage("unknown option '" + option + "'");
        }
    }
    std::vector<std::vector<std::string>> programs(1);
    // Steps over the "--". If there was none, i is already argc, the loop does not run and the one
    // empty program is refused below.
    for (++i; i < argc; ++i) {
        if (strcmp(argv[i], ";") == 0) {
            programs.emplace_back();
        } else {
            programs.back().push_back(argv[i]);
        }
    }
    for (const auto& program : programs) {
        // Also catches a leading, trailing or doubled ';'. Supervise relies on this when it reads
        // program[0].
        if (program.empty()) return Usage("missing PROGRAM");
    }

    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kavril-supervise.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("kavril-supervise: mkdtemp");
        return 125;
    }
    int status = Supervise(ports, programs, timeoutSeconds, folder, summary, log);
    // rmdir removes only an empty folder, so the state files go first. After a setup that failed
    // early some of them do not exist, and unlink then simply fails.
    for (const PortArg& port : ports) unlink((std::string(folder) + "/" + port.var).c_str());
    rmdir(folder);
    return status;
}
