/*
 * Decides whether a request may go on, from its headers alone. The constructor turns the
 * configured names into the exact lower-case Host values to accept; Check compares Host, then
 * Origin, then the token, and the first mismatch gives the verdict. ReadToken loads and vets the
 * token that the constructor is given.
 */
#include "gate.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>

#include "serve_options.h"

namespace serve {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Tells a port's colon from those inside an IPv6 address: "[::1]:8080" and "box:8080" have a port,
// while "[::1]" and "::1" have none.
bool HasPort(const std::string& name) {
    size_t bracket = name.rfind(']');
    size_t colon = name.rfind(':');
    return colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
           (name[0] == '[' || name.find(':') == colon);
}

// Counted after the blanks are trimmed. The command suggested in ReadToken's message gives 32
// characters, from 24 bytes in base64.
const size_t kMinTokenLength = 16;

}  // namespace

Gate::Gate(const std::string& listenHost, int port, const std::vector<std::string>& hosts,
           std::string token, bool tls)
    : token_(std::move(token)), scheme_(tls ? "https://" : "http://") {
    std::vector<std::string> names = hosts;
    if (!IsWildcard(listenHost)) names.push_back(HostPort(listenHost, port));
    // No one else can own the name localhost, so it is as safe as the loopback address.
    if (IsLoopback(listenHost)) names.push_back("localhost");
    for (const std::string& given : names) {
        std::string name = Lower(given);
        if (HasPort(name)) {
            hosts_.insert(name);
            continue;
        }
        // A bare IPv6 address gets the brackets a Host header has: "::1" on port 8080 is kept as
        // "[::1]:8080".
        if (name[0] != '[' && name.find(':') != std::string::npos) name = "[" + name + "]";
        hosts_.insert(name + ":" + std::to_string(port));
        // Clients leave HTTP's default port out of Host, so the bare name has to match too.
        if (port == 80) hosts_.insert(name);
    }
}

Gate::Verdict Gate::Check(const std::optional<std::string>& host,
                          const std::optional<std::string>& origin,
                          const std::optional<std::string>& authorization, bool api) const {
    if (!host || hosts_.count(Lower(*host)) == 0) return Verdict::kWrongHost;
    if (origin) {
        std::string asked = Lower(*origin);
        if (asked.compare(0, scheme_.size(), scheme_) != 0 ||
            hosts_.count(asked.substr(scheme_.size())) == 0) {
            return Verdict::kForeignOrigin;
        }
    }
    if (!api || token_.empty()) return Verdict::kPass;
    static const char bearer[] = "bearer ";
    // The scheme's name matches in any case, but the token after its 7 characters is compared as
    // it stands.
    if (!authorization || authorization->size() < sizeof bearer - 1 ||
        Lower(authorization->substr(0, sizeof bearer - 1)) != bearer) {
        return Verdict::kNoToken;
    }
    return ConstantTimeEquals(authorization->substr(sizeof bearer - 1), token_)
               ? Verdict::kPass
               : Verdict::kWrongToken;
}

Gate::Verdict Gate::CheckLocal(const std::optional<std::string>& origin) {
    return origin ? Verdict::kForeignOrigin : Verdict::kPass;
}

bool ConstantTimeEquals(const std::string& given, const std::string& expected) {
    volatile unsigned char differ = given.size() == expected.size() ? 0 : 1;
    // Runs over the whole of `expected` without leaving at the first difference, and volatile
    // keeps the compiler from shortening it. Where `given` is shorter, zeros stand in; the length
    // test has already marked it as different.
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        differ = differ | (g ^ static_cast<unsigned char>(expected[i]));
    }
    return differ == 0;
}

bool ReadToken(const std::string& file, std::string* token, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot read token file '" + file + "': " + strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    const char* blanks = " \t\r\n";
    size_t start = line.find_first_not_of(blanks);
    size_t end = line.find_last_not_of(blanks);
    // A line of blanks only becomes empty and then fails the length check.
    line = start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
    for (char c : line) {
        // RFC 6750's token68 characters: what a header carries without quoting.
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr("-._~+/=", c) != nullptr;
        if (!fits) {
            *error = "token file '" + file +
                     "': the token may hold only letters, digits and - . _ ~ + / =";
            return false;
        }
    }
    if (line.size() < kMinTokenLength) {
        *error = "token file '" + file + "' holds no token of at least " +
                 std::to_string(kMinTokenLength) +
                 " characters (make one with: head -c 24 /dev/urandom | base64)";
        return false;
    }
    struct stat info;
    // Any permission for group or others counts: 0640 & 077 is 040. This only warns; the token is
    // still taken.
    if (stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        fprintf(stderr,
                "kavril serve: warning: token file '%s' is readable by others "
                "(chmod 600 it)\n",
                file.c_str());
    }
    *token = line;
    return true;
}

}  // namespace serve
