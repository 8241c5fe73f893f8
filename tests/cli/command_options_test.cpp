// The commands over single outputs on the command line: what each takes, where the options
// may stand, and what is refused before anything is sent.
#include <gtest/gtest.h>

#include "options.h"

namespace {

// Checks cli::ParseArgs with two tables and one loop, without touching a port. Rows of the first
// table must parse as an action on outputs and match field by field; rows of the second must be
// refused with a message containing a given text. The loop checks that the bit count reaches each
// of the six commands. A new case is normally one more row, whose name becomes part of the test's
// name.
struct CommandCase {
    const char* what;
    std::vector<std::string> args;
    cli::Command command;
    // Kept as typed: a number such as "3" stays text, just like a name.
    std::vector<std::string> outputs;
    // Milliseconds; 0 in the rows of commands other than pulse.
    int pulseMs;
    bool json;
    // Empty when the command line names no port.
    std::string port;
};

// GoogleTest finds this overload by the argument's type and shows the row's name in a failure,
// where it would otherwise dump the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.what;
}

class CommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, IsReadAsTheTableSays) {
    const CommandCase& c = GetParam();
    cli::Parsed parsed = cli::ParseArgs(c.args);
    // Asserted first, because the options mean little when the parse was refused; the failure then
    // shows the parser's own message.
    ASSERT_EQ(parsed.action, cli::Action::kOutputs) << parsed.error;
    EXPECT_EQ(parsed.options.command, c.command);
    EXPECT_EQ(parsed.options.outputs, c.outputs);
    EXPECT_EQ(parsed.options.pulseMs, c.pulseMs);
    EXPECT_EQ(parsed.options.json, c.json);
    EXPECT_EQ(parsed.options.port, c.port);
}

using cli::Command;
// Values follow the field order of CommandCase: name, arguments, command, outputs, pulse, json,
// port. The pulse rows fix the unit conversion: "500ms" is 500, "1.5s" is 1500 and "1m" is 60000.
// The lambda at the end turns the row's name into the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        CommandCase{"on_by_name",
                    {"-p", "relays", "on", "pump"},
                    Command::kOn,
                    {"pump"},
                    0,
                    false,
                    "relays"},
        CommandCase{"on_several_names_and_numbers",
                    {"-p", "relays", "on", "pump", "3"},
                    Command::kOn,
                    {"pump", "3"},
                    0,
                    false,
                    "relays"},
        CommandCase{"options_after_the_command",
                    {"off", "2", "-p", "relays", "--json"},
                    Command::kOff,
                    {"2"},
                    0,
                    true,
                    "relays"},
        CommandCase{"toggle",
                    {"--port=relays", "toggle", "lamp"},
                    Command::kToggle,
                    {"lamp"},
                    0,
                    false,
                    "relays"},
        CommandCase{"pulse_in_milliseconds",
                    {"pulse", "gate", "500ms"},
                    Command::kPulse,
                    {"gate"},
                    500,
                    false,
                    ""},
        CommandCase{
            "pulse_in_seconds", {"pulse", "3", "2s"}, Command::kPulse, {"3"}, 2000, false, ""},
        CommandCase{"pulse_in_a_fraction_of_a_second",
                    {"pulse", "3", "1.5s"},
                    Command::kPulse,
                    {"3"},
                    1500,
                    false,
                    ""},
        CommandCase{
            "pulse_in_minutes", {"pulse", "3", "1m"}, Command::kPulse, {"3"}, 60000, false, ""},
        CommandCase{
            "all_off", {"-p", "relays", "all-off"}, Command::kAllOff, {}, 0, false, "relays"},
        CommandCase{
            "status_of_every_port", {"status", "--json"}, Command::kStatus, {}, 0, true, ""},
        CommandCase{"a_value_with_json_is_a_word_as_a_command_prints_it",
                    {"-p", "relays", "--json", "0x05"},
                    Command::kValue,
                    {},
                    0,
                    true,
                    "relays"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.what); });

struct RefusedCase {
    const char* what;
    std::vector<std::string> args;
    // A part of the expected message, not the whole of it.
    const char* says;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.what;
}

// A fixture of its own, since a parameterized fixture is tied to one parameter type.
class RefusedCommandLine : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommandLine, IsAUsageErrorNamingWhatIsWrong) {
    cli::Parsed parsed = cli::ParseArgs(GetParam().args);
    EXPECT_EQ(parsed.action, cli::Action::kUsageError);
    // Searches for the text anywhere in the message, so wording around it may change without
    // breaking the row.
    EXPECT_NE(parsed.error.find(GetParam().says), std::string::npos) << parsed.error;
}

// Each row is wrong in one way, and the text shows which rule must catch it. A duration needs a
// unit ("5" is refused), must be above zero, and may not pass a day: a day is 24 * 60 = 1440
// minutes, so "1441m" is the first whole minute over it. Messages that quote the offending
// argument or command are matched with the quoted part, so blaming the wrong word fails the row.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCommandLine,
    testing::Values(
        RefusedCase{"on_without_an_output", {"on"}, "on needs an OUTPUT"},
        RefusedCase{
            "pulse_without_a_duration", {"pulse", "gate"}, "pulse needs an OUTPUT and a DURATION"},
        RefusedCase{"pulse_with_a_bare_number", {"pulse", "gate", "5"}, "bad DURATION '5'"},
        RefusedCase{"pulse_of_nothing", {"pulse", "gate", "0ms"}, "bad DURATION '0ms'"},
        RefusedCase{"pulse_over_a_day", {"pulse", "gate", "1441m"}, "bad DURATION '1441m'"},
        RefusedCase{"all_off_with_an_output", {"all-off", "pump"}, "unexpected argument 'pump'"},
        RefusedCase{
            "a_value_beside_a_command", {"0x05", "on", "pump"}, "unexpected argument '0x05'"},
        RefusedCase{"trace_with_a_command",
                    {"--trace", "on", "pump"},
                    "--trace, --svg and --interval go with VALUEs, not with on"},
        RefusedCase{"interval_with_a_command",
                    {"--interval", "1s", "status"},
                    "--trace, --svg and --interval go with VALUEs, not with status"},
        RefusedCase{"bad_bits_with_a_command", {"-n", "4097", "on", "1"}, "bad BITS '4097'"},
        RefusedCase{"json_with_several_values",
                    {"--json", "1", "2"},
                    "--json takes one VALUE of at most 32 bits"},
        RefusedCase{"json_with_a_diagram",
                    {"--json", "--svg", "x.svg", "1"},
                    "--json prints the port's outputs"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.what); });

// -n stands for the port's bits with a command as with a VALUE, before or after it.
TEST(CommandBits, ReachEveryCommand) {
    // The rows vary the place of the option (before the command, after its output) and its
    // spelling (-n 64, --bits=64).
    const std::vector<std::vector<std::string>> rows = {
        {"-p", "COM1", "-n", "64", "status"},
        {"-p", "COM1", "on", "40", "-n", "64"},
        {"--bits=64", "off", "40"},
        {"-n", "64", "pulse", "40", "1s"},
        {"-n", "64", "toggle", "1"},
        {"-n", "64", "all-off"},
    };
    for (const std::vector<std::string>& args : rows) {
        cli::Parsed parsed = cli::ParseArgs(args);
        // ASSERT leaves the whole test at the first row that does not parse, so later rows go
        // unchecked; the EXPECTs below let the loop go on.
        ASSERT_EQ(parsed.action, cli::Action::kOutputs) << args[0] << ": " << parsed.error;
        EXPECT_EQ(parsed.options.bits, 64) << args[0];
        // Checked apart from the value, since the parser also records that the bits were given on
        // the command line.
        EXPECT_TRUE(parsed.options.bitsGiven) << args[0];
    }
}

}  // namespace
