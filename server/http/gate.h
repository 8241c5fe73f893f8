// Who may ask: the Host header must name this server (against DNS rebinding), an Origin must
// be this server's own (no CORS, so no other site's page may drive it), and when there is a
// token every API request must carry it, compared in constant time.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace serve {

class Gate {
public:
    enum class Verdict { kPass, kWrongHost, kForeignOrigin, kNoToken, kWrongToken };

    // `hosts`: the --host names, `port` the one listened on, `token` empty for none, `tls`
    // whether the pages come over HTTPS (their Origin says so).
    Gate(const std::string& listenHost, int port, const std::vector<std::string>& hosts,
         std::string token, bool tls = false);

    Verdict Check(const std::optional<std::string>& host, const std::optional<std::string>& origin,
                  const std::optional<std::string>& authorization, bool api) const;
    // Over the Unix socket: its mode decides who may connect, so no token, and no Host to
    // check (no name leads there). No browser reaches it either: a request with an Origin
    // came through something that forwards other sites' requests, and is refused.
    static Verdict CheckLocal(const std::optional<std::string>& origin);

private:
    std::set<std::string> hosts_;  // as a Host header says them, lower case
    std::string token_;
    std::string scheme_;  // of this server's own Origin
};

// Takes as long for every `given` of any length: only the length of `expected` shows.
bool ConstantTimeEquals(const std::string& given, const std::string& expected);

// The token in a token file: its first line, without surrounding blanks. False, with a
// message, when it is missing or unfit (empty, short, or with characters a header cannot hold).
bool ReadToken(const std::string& file, std::string* token, std::string* error);

}  // namespace serve
