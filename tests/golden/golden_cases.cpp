/*
 * Holds a table of calls with the answers they must give, and turns a row into the full log of
 * port calls it must cause. ExpectedLog reads the row's device, portOpens and bits, not its word
 * and count, so the levels written in the table decide the log and the shifting rule is not
 * repeated here. PortOf takes the bare port name from the same device field. Order matters in the
 * log: open, settings, idle levels, bits, strobe, close.
 */
#include "golden_cases.h"

#include "call_text.h"

namespace golden {

const std::vector<Case>& Cases() {
    // With count 40 the first index is 39, which wraps to 39 - 32 = 7: bits 7..0 of 0x80000081
    // give 10000001, then all 32 bits follow. The report shows the whole word whatever the count,
    // in at least two hex digits, so 0x02 with count 1 still reports 02.
    static const std::vector<Case> cases = {
        {"0xA5 with count 8 goes out most significant bit first", "COM1", true, 0xA5, 8,
         "\\\\.\\COM1", true, "10100101", "zarn: data transmitted A5"},
        {"a null port name means COM1", nullptr, true, 0x01, 8, "\\\\.\\COM1", true, "00000001",
         "zarn: data transmitted 01"},
        {"an empty port name means COM1", "", true, 0x80, 8, "\\\\.\\COM1", true, "10000000",
         "zarn: data transmitted 80"},
        {"a lower-case com3 opens COM3", "com3", true, 0x0F, 8, "\\\\.\\COM3", true, "00001111",
         "zarn: data transmitted 0F"},
        {"count 0 shifts eight bits like count 8", "COM1", true, 0x3C, 0, "\\\\.\\COM1", true,
         "00111100", "zarn: data transmitted 3C"},
        {"count 1 shifts bit 0 only", "COM1", true, 0x02, 1, "\\\\.\\COM1", true, "0",
         "zarn: data transmitted 02"},
        {"a negative count shifts nothing but still idles and strobes", "COM1", true, 0x5A, -1,
         "\\\\.\\COM1", true, "", "zarn: data transmitted 5A"},
        {"the most negative count shifts nothing", "COM1", true, 0x5A, INT32_MIN, "\\\\.\\COM1",
         true, "", "zarn: data transmitted 5A"},
        {"count 32 shifts the whole word", "COM2", true, 0xDEADBEEF, 32, "\\\\.\\COM2", true,
         "11011110101011011011111011101111", "zarn: data transmitted DEADBEEF"},
        {"count 40 wraps to bits 7..0 then 31..0", "COM1", true, 0x80000081, 40, "\\\\.\\COM1",
         true,
         "10000001"
         "10000000000000000000000010000001",
         "zarn: data transmitted 80000081"},
        {"0x1FF with count 8 sends eight ones and reports 1FF", "COM1", true, 0x1FF, 8,
         "\\\\.\\COM1", true, "11111111", "zarn: data transmitted 1FF"},
        {"word 0 reports 00", "COM1", true, 0, 8, "\\\\.\\COM1", true, "00000000",
         "zarn: data transmitted 00"},
        {"the largest word reports FFFFFFFF", "COM1", true, 0xFFFFFFFF, 4, "\\\\.\\COM1", true,
         "1111", "zarn: data transmitted FFFFFFFF"},
        {"COM10 and above open in the device namespace", "com12", true, 0x33, 8, "\\\\.\\COM12",
         true, "00110011", "zarn: data transmitted 33"},
        {"a name already in the device namespace opens as given", "\\\\.\\com4", true, 0x44, 8,
         "\\\\.\\COM4", true, "01000100", "zarn: data transmitted 44"},
        {"a missing com7 is reported as COM7", "com7", true, 0xA5, 8, "\\\\.\\COM7", false, "",
         "zarn: COM7 not available."},
        {"a name that is not COM and a number opens as given", "lpt1", true, 0xA5, 8, "LPT1", false,
         "", "zarn: LPT1 not available."},
        {"COM without a number opens as given", "com", true, 0xA5, 8, "COM", false, "",
         "zarn: COM not available."},
        {"CP1251 lower-case letters are upper-cased, 0xB8 is kept", "\xE0\xFF\xB8z1", true, 0, 8,
         "\xC0\xDF\xB8Z1", false, "", "zarn: \xC0\xDF\xB8Z1 not available."},
        {"a null data address touches no port", "COM1", false, 0, 8, nullptr, true, "",
         "zarn: no data word."},
    };
    return cases;
}

std::vector<std::string> ExpectedLog(const Case& c) {
    std::vector<std::string> log;
    if (c.device == nullptr) return log;
    log.push_back(calltext::Open(c.device, 0xC0000000, 0, false, 3, 0x80, false));
    // A failed open leaves its own line and nothing after it, since there is no handle to set up
    // or close.
    if (!c.portOpens) return log;

    // Numbers are little-endian: 0x80, 0x25 is 0x2580 = 9600. The flags word is 0x3011: bit 0 is
    // fBinary, bits 4-5 hold 1 for DTR and bits 12-13 hold 3 for RTS.
    static const unsigned char dcb[28] = {
        0x1C, 0x00, 0x00, 0x00,  // DCBlength 28
        0x80, 0x25, 0x00, 0x00,  // BaudRate 9600
        0x11, 0x30, 0x00, 0x00,  // flags: fBinary, DTR enable, RTS toggle
        0x00, 0x00,              // wReserved
        0x00, 0x08,              // XonLim 2048
        0x00, 0x02,              // XoffLim 512
        0x08, 0x00, 0x01,        // ByteSize 8, no parity, 1.5 stop bits
        0x0B, 0x0D,              // XonChar, XoffChar
        0x00, 0x00, 0x00,        // ErrorChar, EofChar, EvtChar
        0x41, 0x00,              // wReserved1
    };
    log.push_back(calltext::Timeouts(1, 0, 1, 2, 2));
    log.push_back(calltext::Queues(2048, 512));
    log.push_back(calltext::State(dcb));

    const uint32_t SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6;
    // Both lines are cleared, and the break with them, before the first bit; this is logged even
    // when bits is empty.
    log.push_back(calltext::Escape(CLRRTS));
    log.push_back(calltext::Escape(CLRDTR));
    log.push_back(calltext::ClearBreak());
    for (const char* bit = c.bits; *bit != '\0'; ++bit) {
        // The data level changes while RTS is low and is taken when RTS rises. The clear is logged
        // for the first bit too, though RTS is already low, so eight bits make 24 lines.
        log.push_back(calltext::Escape(CLRRTS));
        log.push_back(calltext::Escape(*bit == '1' ? SETDTR : CLRDTR));
        log.push_back(calltext::Escape(SETRTS));
    }
    log.push_back(calltext::SetBreak());
    log.push_back(calltext::Close());
    return log;
}

std::string PortOf(const Case& c) {
    std::string device = c.device ? c.device : "";
    // rfind with position 0 can match only at the start. The prefix is four characters long, so
    // \\.\COM12 becomes COM12, while LPT1 is returned unchanged.
    return device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
}

}  // namespace golden
