// The way through a kavril serve on this machine that serves the tool's port (found on its
// Unix socket, served_port.h): the change goes to it as asked, the server applies the port's
// rules, sends and keeps the word, and the tool shows what it answers. So the page, the API
// and the tool agree on the port's word. Native and simulated builds only.
#pragma once
#include <stdio.h>

#include <string>

#include "change.h"
#include "config.h"
#include "options.h"
#include "tool_port.h"

namespace outputs_view {
struct Shown;
}
namespace served_port {
struct Served;
enum class Found;
}  // namespace served_port

namespace through_server {

// Where a server serves the port's device, looked for at the config's [serve] socket, or else
// in the runtime folders: kServed with *served, kFailed with a message.
served_port::Found Find(const cli::ToolPort& port, const config::Config& settings,
                        served_port::Served* served, std::string* error);

// What the server showed of the port when it was found: its word and last report.
void ShowServed(const served_port::Served& served, outputs_view::Shown* shown);

// One change, as asked; the server makes the words. *shown from its answer. Returns the
// tool's exit status.
int Change(const served_port::Served& served, const cli::ToolPort& port,
           const kavril::Change& change, outputs_view::Shown* shown);

// A pulse the server holds: output `bit` on now, off again after `ms`.
int Pulse(const served_port::Served& served, const cli::ToolPort& port, int bit, int ms,
          outputs_view::Shown* shown);

// VALUEs where a server serves the port (options aimed at it, tool_port.h), with '-' read
// from `in` before any is sent: true, with the exit status in *status, when one does and they
// went to it, each report on `out`; false when the tool is to send them itself.
bool SendValues(const cli::Options& options, const cli::ToolPort& port,
                const config::Config& settings, FILE* in, FILE* out, int* status);

}  // namespace through_server
