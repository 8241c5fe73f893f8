#include "through_server.h"

#include <sys/stat.h>
#include <time.h>

#include <fstream>

#include "exit_status.h"
#include "outputs_view.h"
#include "served_port.h"
#include "socket_path.h"
#include "value_lines.h"
#include "word_text.h"

namespace through_server {
namespace {

using kavril::Word;
using outputs_view::Shown;

// Up to 32 bits a whole word goes as a number, as it always has; a wider one as hexadecimal
// digits, which every port takes.
const int kMostNumberBits = 32;

std::string Keeper(const served_port::Served& served) {
    return "kavril serve on unix:" + served.socket;
}

// The API's "hex": hexadecimal digits alone, as many as the longest chain has.
kavril::WordForms ApiHex() {
    kavril::WordForms forms;
    forms.bareHex = true;
    forms.mostDigits = cli::kMostBits / 4;
    return forms;
}

// A port's status as the API gives it: "hex" on every port, "word" only up to 53 bits.
void FromStatus(const nlohmann::json& status, Shown* shown) {
    shown->word = Word();
    if (status.contains("hex") && status["hex"].is_string()) {
        shown->known = kavril::ReadWord(status["hex"].get<std::string>(), ApiHex(), &shown->word) ==
                       kavril::WordFault::kNone;
    } else {
        shown->known = status.contains("word") && status["word"].is_number_unsigned();
        if (shown->known) shown->word = status["word"].get<uint64_t>();
    }
    auto text = [&](const char* field) {
        return status.contains(field) && status[field].is_string()
                   ? status[field].get<std::string>()
                   : std::string();
    };
    shown->report = text("report");
    shown->reason = text("reason");
    shown->hint = text("hint");
    shown->transmitted = status.value("transmitted", false);
}

nlohmann::json BitList(const Word& bits) {
    nlohmann::json list = nlohmann::json::array();
    for (int bit = 0; bit < bits.Width(); ++bit) {
        if (bits.Test(bit)) list.push_back(bit);
    }
    return list;
}

// The change as the API takes it: a whole word, or the outputs to set, clear and toggle.
nlohmann::json BodyOf(const kavril::Change& change, int bits) {
    if (change.whole && bits <= kMostNumberBits) return {{"word", change.word.Low32()}};
    if (change.whole) return {{"hex", change.word.Hex(bits)}};
    nlohmann::json body = nlohmann::json::object();
    if (!change.set.IsZero()) body["set"] = BitList(change.set);
    if (!change.clear.IsZero()) body["clear"] = BitList(change.clear);
    if (!change.flip.IsZero()) body["toggle"] = BitList(change.flip);
    return body;
}

// One PUT of `body`; *shown from the server's answer.
int Put(const served_port::Served& served, const cli::ToolPort& port, const nlohmann::json& body,
        Shown* shown) {
    served_port::Reply reply;
    std::string error;
    if (!served_port::Put(served, body, &reply, &error)) {
        return cli::NotTransmitted(port.name + ": " + error);
    }
    const nlohmann::json& answer = reply.body;
    if (!answer.is_object() || !answer.contains("report")) {
        const std::string why = answer.is_object() ? answer.value("error", "") : "";
        const std::string said = port.name + ": " + Keeper(served) + " refused it (" +
                                 std::to_string(reply.status) + ": " + why + ")";
        // 409: the change breaks a rule of the port's, named in "rule".
        if (reply.status == 409 && answer.is_object() && answer.contains("rule")) {
            return cli::UsageError(port.name + ": refused by its " + answer.value("rule", "") +
                                   " (" + Keeper(served) + "): " + why + "; nothing was sent");
        }
        return reply.status == 400 ? cli::UsageError(said) : cli::NotTransmitted(said);
    }
    FromStatus(answer, shown);
    shown->called = true;
    if (reply.status == 500) {
        fprintf(stderr, "kavril: warning: %s: sent, but kavril serve could not save it: %s\n",
                port.name.c_str(), answer.value("error", "").c_str());
    }
    if (!shown->transmitted) {
        return cli::NotTransmitted(port.name + ": " + shown->reason +
                                   (shown->hint.empty() ? "" : ". " + shown->hint));
    }
    return cli::kTransmitted;
}

// --trace, --svg or more bits than the server's port has: the usage error, else empty.
std::string Refusal(const cli::Options& options, const cli::ToolPort& port,
                    const served_port::Served& served) {
    const std::string where = port.name + " is served by " + Keeper(served);
    if (options.trace || !options.svgFile.empty()) {
        return where + ": --trace and --svg show only a board this tool drives itself";
    }
    const int bits = served.status.value("bits", port.rules.bits);
    if (options.bits > bits) return where + ", as a port of " + std::to_string(bits) + " bits";
    return "";
}

// options.values, and with '-' the VALUEs on `in`, read whole before any is sent.
bool ValuesOf(const cli::Options& options, FILE* in, std::vector<cli::Value>* values,
              std::string* error) {
    *values = options.values;
    if (!options.fromInput) return true;
    cli::ValueLines lines(in);
    cli::Value value;
    for (;;) {
        switch (lines.Next(options.bits, &value, error)) {
        case cli::ValueLines::kEnd: return true;
        case cli::ValueLines::kBad: return false;
        case cli::ValueLines::kValue: values->push_back(value); break;
        }
    }
}

// The group a socket's mode lets in, by its name in /etc/group (read as text: the static
// tool has no name service to ask).
std::string GroupOf(const std::string& socket) {
    struct stat status;
    if (stat(socket.c_str(), &status) != 0) return "dialout";
    std::ifstream groups("/etc/group");
    for (std::string line; std::getline(groups, line);) {
        const size_t name = line.find(':');
        const size_t password = line.find(':', name + 1);
        if (name == std::string::npos || password == std::string::npos) continue;
        const std::string gid = line.substr(password + 1, line.find(':', password + 1) - password - 1);
        if (gid == std::to_string(status.st_gid)) return line.substr(0, name);
    }
    return std::to_string(status.st_gid);
}

std::string RefusedBy(const std::string& socket) {
    const std::string group = GroupOf(socket);
    return "kavril serve serves it on unix:" + socket +
           ", which this user may not use (permission denied); nothing was sent. Users of the " +
           "group " + group + " may: sudo usermod -aG " + group + " $USER, then log in again";
}

void Pause(int ms) {
    if (ms <= 0) return;
    const timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&wait, nullptr);
}

}  // namespace

served_port::Found Find(const cli::ToolPort& port, const config::Config& settings,
                        served_port::Served* served, std::string* error) {
    const served_port::Found found = served_port::Find(
        kavril::SocketPlaces(settings.serve.socket), port.device, served, error);
    // The service serves the system's ports: a user its socket refuses must not drive one
    // from a state file of their own, which cannot know the service's word.
    if (found == served_port::Found::kNotServed && !served->refusedBy.empty() &&
        config::IsSystemDevice(settings, port.device)) {
        *error = RefusedBy(served->refusedBy);
        return served_port::Found::kFailed;
    }
    return found;
}

void ShowServed(const served_port::Served& served, Shown* shown) {
    shown->served = true;
    shown->keeper = Keeper(served);
    FromStatus(served.status, shown);
}

int Change(const served_port::Served& served, const cli::ToolPort& port,
           const kavril::Change& change, Shown* shown) {
    return Put(served, port, BodyOf(change, port.rules.bits), shown);
}

int Pulse(const served_port::Served& served, const cli::ToolPort& port, int bit, int ms,
          Shown* shown) {
    return Put(served, port, {{"pulse", {{"output", bit + 1}, {"ms", ms}}}}, shown);
}

bool SendValues(const cli::Options& options, const cli::ToolPort& port,
                const config::Config& settings, FILE* in, FILE* out, int* status) {
    served_port::Served served;
    std::string error;
    switch (Find(port, settings, &served, &error)) {
    case served_port::Found::kNotServed: return false;
    case served_port::Found::kFailed:
        *status = cli::NotTransmitted(port.name + ": " + error);
        return true;
    case served_port::Found::kServed: break;
    }
    std::vector<cli::Value> values;
    error = Refusal(options, port, served);
    if (!error.empty() || !ValuesOf(options, in, &values, &error)) {
        *status = cli::UsageError(error);
        return true;
    }
    *status = cli::kTransmitted;
    for (size_t i = 0; i < values.size() && *status == cli::kTransmitted; ++i) {
        if (i > 0) Pause(options.intervalMs);
        Shown shown;
        *status =
            Put(served, port, BodyOf(kavril::Change::Whole(values[i].word), options.bits), &shown);
        if (shown.called) fprintf(out, "%s\n", shown.report.c_str());
        fflush(out);
    }
    return true;
}

}  // namespace through_server
