/*
 * Plays a GPIB board in memory, register by register, or stands for a machine without one. An
 * environment variable names a text description whose statements fill the options and instruments
 * of a SimulatedBoard. Chip register writes become bus commands, data bytes or auxiliary commands,
 * which change the addressing flags of the board and its instruments. A complete message to a
 * listening instrument is looked up among its answers, and the reply waits in the output queue
 * until fetchDataIn latches it, byte by byte, for the register reads. What the board sends is kept
 * in events_ for inspection afterwards.
 */
#include "simulated_board.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "controller.h"
#include "platform/file.h"

namespace korvel::gpib {

namespace {

constexpr char kModelText[] = "PCI-488 SIM";  // eleven bytes in the EEPROM

// Refuses to open; the other calls do nothing or answer 0, so a caller needs no null check for the
// missing board.
class AbsentBoard : public BoardAccess {
public:
    bool open(std::uint16_t, std::uint16_t, int) override { return false; }
    void close() override {}
    void writeChipRegister(std::uint8_t, unsigned) override {}
    std::uint8_t readChipRegister(unsigned) override { return 0; }
    void writeBridgeRegister(unsigned, std::uint32_t) override {}
    std::uint32_t readBridgeRegister(unsigned) override { return 0; }
    std::uint16_t readEepromWord(unsigned) override { return 0; }
    std::uint32_t ticks() override { return 0; }
};

// Reads a double-quoted text with C escapes from the stream.
std::string quoted(std::istringstream& in, const std::string& line) {
    in >> std::ws;
    if (in.get() != '"') throw std::runtime_error("expected a quoted text in: " + line);
    std::string text;
    for (int c = in.get(); c != '"'; c = in.get()) {
        if (c == EOF) throw std::runtime_error("unterminated text in: " + line);
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        // A backslash at the very end of the line makes this EOF, which falls to the default case
        // and is refused like an unknown escape.
        switch (const int e = in.get()) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case '\\': text += '\\'; break;
        case '"': text += '"'; break;
        case 'x': {
            // Exactly two hexadecimal digits: strtol alone would also take a
            // sign or a space before one digit.
            const int high = in.get();
            const int low = in.get();
            if (high == EOF || low == EOF || !std::isxdigit(high) || !std::isxdigit(low))
                throw std::runtime_error("bad \\x escape in: " + line);
            const char hex[3] = {static_cast<char>(high), static_cast<char>(low), 0};
            text += static_cast<char>(std::strtol(hex, nullptr, 16));
            break;
        }
        default: throw std::runtime_error("unknown escape in: " + line + " (" + static_cast<char>(e) + ")");
        }
    }
    return text;
}

// Base 0 lets a description write 31 as 0x1F, while a leading zero means octal: 010 is 8. Trailing
// characters are refused, and so is a value outside 0 to 255, which includes strtol's clamped
// result on overflow.
int number(std::istringstream& in, const std::string& line) {
    std::string word;
    if (!(in >> word)) throw std::runtime_error("expected a number in: " + line);
    char* end = nullptr;
    const long value = std::strtol(word.c_str(), &end, 0);
    if (*end != '\0' || value < 0 || value > 255) throw std::runtime_error("bad number in: " + line);
    return static_cast<int>(value);
}

// Applied both to the message of an answer statement and to the message received, so that "*IDN?"
// in a description matches "*IDN?\r\n" on the bus.
std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A text from a file as one short line of a warning: control characters
// shown as '?', and cut after a few hundred characters.
std::string oneLine(const std::string& text) {
    constexpr std::size_t kMostShown = 300;
    std::string shown = text.substr(0, kMostShown);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (text.size() > kMostShown) shown += "...";
    return shown;
}

}  // namespace

std::unique_ptr<BoardAccess> makeAbsentBoard() { return std::make_unique<AbsentBoard>(); }

// An unset or empty variable quietly gives the absent board; a description that fails to load
// gives it too, after a warning.
std::unique_ptr<BoardAccess> makeDefaultBoard() {
    const char* description = std::getenv("KORVEL_GPIB_SIMULATION");
    if (description && *description) {
        try {
            return SimulatedBoard::fromFile(description);
        } catch (const std::exception& e) {
            // A description that cannot be read leaves the machine without a
            // board, said once, so that a typing error is not taken for an
            // absent board.
            std::fprintf(stderr, "gpibadapt: no simulated GPIB board: %s\n", oneLine(e.what()).c_str());
        }
    }
    return makeAbsentBoard();
}

// Each byte is queued with its end mark, which the last byte alone can carry: "OK\n" becomes O and
// K without it and the line feed with it. The setting is read at queueing time, so a no-eoi
// statement must precede the output statements it is to affect, while answers are queued later and
// follow it wherever it stands. An empty reply queues nothing.
void SimulatedInstrument::queueReply(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        output.emplace_back(static_cast<std::uint8_t>(bytes[i]), repliesWithEoi && i + 1 == bytes.size());
    }
}

SimulatedBoard::SimulatedBoard(SimulationOptions options, std::vector<SimulatedInstrument> instruments)
    : options_(options), instruments_(std::move(instruments)) {}

namespace {

// One statement of a description into the options or the instruments.
void readStatement(const std::string& line, SimulationOptions& options, std::vector<SimulatedInstrument>& instruments) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') return;
    // Statements after a device line apply to the device declared last, so their order in the
    // description matters.
    auto current = [&]() -> SimulatedInstrument& {
        if (instruments.empty()) throw std::runtime_error("no device before: " + line);
        return instruments.back();
    };
    if (word == "board") {
        std::string what;
        in >> what;
        if (what == "absent") options.absent = true;
        else if (what == "io-window") options.ioWindow = true;
        else if (what == "refuse-handshake") options.refuseHandshake = true;
        else if (what == "stuck-commands") options.stuckCommands = true;
        else throw std::runtime_error("unknown board setting: " + line);
    } else if (word == "device") {
        SimulatedInstrument device;
        device.primary = number(in, line);
        if (device.primary > 30) throw std::runtime_error("primary address above 30: " + line);
        std::string secondary;
        if (in >> secondary) {
            std::istringstream second(secondary);
            // The secondary address is given as its command byte, because command() compares it
            // unchanged with bytes 0x60 to 0x7F: the first possible one is 0x60, not 0. Leaving it
            // out, or giving 0, means primary addressing alone.
            device.secondary = number(second, line);
        }
        instruments.push_back(device);
    } else if (word == "answer") {
        // Taken into a variable of its own, so that the first text on the line is consumed before
        // the reply. A repeated message replaces the earlier answer.
        const std::string message = quoted(in, line);
        current().answers[withoutLineEnd(message)] = quoted(in, line);
    } else if (word == "output") {
        current().queueReply(quoted(in, line));
    } else if (word == "status") {
        current().statusByte = static_cast<std::uint8_t>(number(in, line));
    } else if (word == "srq") {
        current().requestingService = true;
    } else if (word == "ist") {
        current().individualStatus = number(in, line) != 0;
    } else if (word == "no-eoi") {
        current().repliesWithEoi = false;
    } else if (word == "silent") {
        current().silent = true;
    } else {
        throw std::runtime_error("unknown statement: " + line);
    }
}

}  // namespace

std::unique_ptr<SimulatedBoard> SimulatedBoard::fromText(const std::string& text) {
    SimulationOptions options;
    std::vector<SimulatedInstrument> instruments;
    std::istringstream lines(text);
    std::string line;
    // Counts from 1, blank and comment lines included, so that the number in an error matches what
    // an editor shows. fromFile puts the path in front of it.
    for (int number = 1; std::getline(lines, line); ++number) {
        try {
            readStatement(line, options, instruments);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("line " + std::to_string(number) + ": " + e.what());
        }
    }
    return std::make_unique<SimulatedBoard>(options, std::move(instruments));
}

std::unique_ptr<SimulatedBoard> SimulatedBoard::fromFile(const std::filesystem::path& path) {
    std::string why;
    const auto text = platform::readOutsideFile(path.string(), kDescriptionFileLimit, &why);
    if (!text) throw std::runtime_error(why);
    try {
        return fromText(*text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path.string() + " " + e.what());
    }
}

// Succeeds for the one vendor and device pair of this board, unless the description says absent;
// the last argument is ignored. Addressing, queues and events are left as they were, so a second
// open continues from the state before it.
bool SimulatedBoard::open(std::uint16_t vendorId, std::uint16_t deviceId, int) {
    advance();
    if (options_.absent || vendorId != kBoardVendorId || deviceId != kBoardDeviceId) return false;
    open_ = true;
    ++opens_;
    return true;
}

void SimulatedBoard::close() { open_ = false; }

// Each call itself adds a microsecond, so a loop that only watches the clock still reaches its
// timeout: a thousand calls move the result on by one tick. The conversion to 32 bits lets the
// count wrap.
std::uint32_t SimulatedBoard::ticks() {
    microseconds_ += 1;
    return static_cast<std::uint32_t>(microseconds_ / 1000) + tickOffset_;
}

// The pointer leads into instruments_ and belongs to the board. Both addresses must match, with 0
// for no secondary; otherwise the result is null.
SimulatedInstrument* SimulatedBoard::instrument(int primary, int secondary) {
    for (auto& device : instruments_) {
        if (device.primary == primary && device.secondary == secondary) return &device;
    }
    return nullptr;
}

// Holds the command bytes in the order written, including those the stuck-commands setting kept
// from taking effect, since they are recorded before that test.
std::vector<std::uint8_t> SimulatedBoard::commandBytes() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& e : events_) {
        if (e.kind == BusEvent::Command) bytes.push_back(e.byte);
    }
    return bytes;
}

std::vector<std::uint8_t> SimulatedBoard::auxiliaryCommands() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& e : events_) {
        if (e.kind == BusEvent::Auxiliary) bytes.push_back(e.byte);
    }
    return bytes;
}

// Covers data the board sent and a listener took. Bytes read from instruments, and bytes written
// with nobody listening, are not recorded.
std::vector<std::uint8_t> SimulatedBoard::dataBytes() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& e : events_) {
        if (e.kind == BusEvent::Data) bytes.push_back(e.byte);
    }
    return bytes;
}

void SimulatedBoard::writeBridgeRegister(unsigned offset, std::uint32_t value) {
    advance();
    if (offset == kBridgeControl) {
        // A rising edge of the handshake output starts a new count.
        if ((value & kBridgeHandshakePulse) && !(bridgeControl_ & kBridgeHandshakePulse)) handshakeAccesses_ = 0;
        // Stored after the edge test, which needs the previous value; writing the pulse bit twice
        // in a row therefore leaves the count running.
        bridgeControl_ = value;
    }
}

std::uint32_t SimulatedBoard::readBridgeRegister(unsigned offset) {
    advance();
    // The two values differ in bit 0 alone, which the io-window setting turns on.
    if (offset == kBridgeSpace0Range) return options_.ioWindow ? 0x0FFFFF01u : 0x0FFFFF00u;
    if (offset == kBridgeControl) return bridgeControl_;
    return 0;
}

std::uint16_t SimulatedBoard::readEepromWord(unsigned byteOffset) {
    advance();
    if (byteOffset == 0x00) return kBoardDeviceId;
    if (byteOffset == 0x02) return kBoardVendorId;
    // The model text is served low byte first: offset 0x70 gives 'P' and 'C' as 0x4350. The bound
    // lets 0x7A through, whose high byte is the terminating zero, and keeps kModelText[at + 1]
    // inside the array.
    if (byteOffset >= 0x70 && byteOffset + 1 < 0x70 + sizeof kModelText) {
        const unsigned at = byteOffset - 0x70;
        return static_cast<std::uint16_t>(static_cast<unsigned char>(kModelText[at]) |
                                          (static_cast<unsigned char>(kModelText[at + 1]) << 8));
    }
    return 0xFFFF;
}

SimulatedInstrument* SimulatedBoard::talker() {
    for (auto& device : instruments_) {
        if (device.talking) return &device;
    }
    return nullptr;
}

// Counts neither silent instruments nor the board itself, so a bus whose addressed devices are all
// silent looks empty to data() and to the line status.
bool SimulatedBoard::anyListener() const {
    for (const auto& device : instruments_) {
        if (device.listening && !device.silent) return true;
    }
    return false;
}

// Drops addressing, half-finished secondary addressing and serial poll mode, but keeps queued
// output, partial messages and parallel poll settings.
void SimulatedBoard::unaddressAll() {
    for (auto& device : instruments_) {
        device.listening = device.talking = device.pendingListen = device.pendingTalk = false;
    }
    boardListening_ = boardTalking_ = false;
    serialPollMode_ = false;
}

void SimulatedBoard::writeChipRegister(std::uint8_t value, unsigned offset) {
    advance();
    if (offset == kHandshakeWindow) {
        ++handshakeAccesses_;
        return;
    }
    switch (offset) {
    case kDataRegister:
        // The same register carries commands or data depending on attention. A byte written
        // without attention while the board is not addressed to talk is dropped unrecorded.
        if (attention_ && controllerInCharge_) {
            events_.push_back({BusEvent::Command, value, false});
            if (!options_.stuckCommands) command(value);
        } else if (boardTalking_) {
            data(value);
        }
        break;
    case kAuxiliaryCommand:
        events_.push_back({BusEvent::Auxiliary, value, false});
        auxiliary(value);
        break;
    case kEndOfStringRegister: endOfStringByte_ = value; break;
    default: break;
    }
}

void SimulatedBoard::command(std::uint8_t byte) {
    // The flag lasts for one command byte: only a byte of 0x60 to 0x7F directly after the
    // configure command is a poll setting, otherwise it is a secondary address.
    const bool parallelPollByte = configuringParallelPoll_;
    configuringParallelPoll_ = false;
    if (byte >= 0x60 && byte <= 0x7F) {
        for (auto& device : instruments_) {
            if (parallelPollByte) {
                if (!device.listening) continue;
                device.parallelPollConfigured = byte < 0x70;
                device.parallelPollLine = byte & 0x07;
                device.parallelPollSense = (byte & 0x08) != 0;
                continue;
            }
            // Second half of extended addressing: 0x25 marks a device at primary 5 as pending, and
            // a following 0x61 makes it listen if that is its secondary. The marks are then
            // cleared, so a further secondary needs a new primary.
            if (device.secondary == byte && device.pendingListen) device.listening = true;
            if (device.secondary == byte && device.pendingTalk) device.talking = true;
            device.pendingListen = device.pendingTalk = false;
        }
        return;
    }
    // A command other than a secondary abandons any extended address begun before it.
    for (auto& device : instruments_) device.pendingListen = device.pendingTalk = false;
    if (byte == kUnlisten) {
        for (auto& device : instruments_) device.listening = false;
        boardListening_ = false;
    } else if (byte == kUntalk) {
        for (auto& device : instruments_) device.talking = false;
        boardTalking_ = false;
    } else if (byte >= 0x20 && byte < 0x3F) {
        // Address 0 is the board itself. Listeners add up until unlisten, so several devices can
        // take the same message.
        const int address = byte - 0x20;
        if (address == 0) boardListening_ = true;
        for (auto& device : instruments_) {
            if (device.primary != address) continue;
            (device.secondary == 0 ? device.listening : device.pendingListen) = true;
        }
    } else if (byte >= 0x40 && byte < 0x5F) {
        const int address = byte - 0x40;
        // A talk address replaces the previous talker, whether or not a device has the new
        // address. It also frees an output stuck for want of a listener.
        for (auto& device : instruments_) device.talking = false;
        boardTalking_ = address == 0;
        outputStuck_ = false;
        for (auto& device : instruments_) {
            if (device.primary != address) continue;
            (device.secondary == 0 ? device.talking : device.pendingTalk) = true;
        }
    } else {
        for (auto& device : instruments_) {
            // Clearing discards both the unread reply and the partly received message, so neither
            // can leak into the next exchange.
            if (byte == kSelectedDeviceClear && device.listening) {
                ++device.clears;
                device.output.clear();
                device.message.clear();
            }
            if (byte == kGroupExecuteTrigger && device.listening) ++device.triggers;
            if (byte == kGoToLocal && device.listening) ++device.localRequests;
            if (byte == kTakeControl && device.talking) ++device.controlPassed;
        }
        if (byte == kParallelPollConfigure) configuringParallelPoll_ = true;
        if (byte == kSerialPollEnable) serialPollMode_ = true;
        if (byte == kSerialPollDisable) serialPollMode_ = false;
    }
}

void SimulatedBoard::data(std::uint8_t byte) {
    if (!anyListener()) {
        // Nobody takes the byte: the chip never becomes ready for the next.
        outputStuck_ = true;
        return;
    }
    // Taken only once the byte has a listener; the end mark requested for a byte that nobody
    // accepts stays set for the next one.
    const bool eoi = eoiNext_;
    eoiNext_ = false;
    events_.push_back({BusEvent::Data, byte, eoi});
    for (auto& device : instruments_) {
        if (!device.listening || device.silent) continue;
        device.message += static_cast<char>(byte);
        // Either sign ends the message, and when a line feed carries EOI it still ends just one.
        // The text is kept in received with its line end; one without a matching answer is kept
        // too but queues no reply.
        if (eoi || byte == '\n') {
            const std::string message = device.message;
            device.message.clear();
            device.received.push_back(message);
            const auto answer = device.answers.find(withoutLineEnd(message));
            if (answer != device.answers.end()) device.queueReply(answer->second);
        }
    }
}

void SimulatedBoard::auxiliary(std::uint8_t byte) {
    if (byte >= 0x80 && byte <= 0x9F) {
        // Keeps five mode bits for fetchDataIn. For example, 0x95 stores 0x15: the low two bits
        // are 01, a holdoff after each byte; 0x04 ends on the end-of-string byte; 0x10 compares
        // all eight bits of it.
        auxiliaryA_ = byte & 0x1F;
        return;
    }
    switch (byte) {
    // Resets charge, addressing, the latched byte and the holdoff. The system controller role, the
    // mode bits and the end-of-string byte survive, as do the instruments' queues.
    case 0x02:
        ++chipResets_;
        controllerInCharge_ = attention_ = false;
        unaddressAll();
        dataIn_.reset();
        holdoff_ = eoiNext_ = false;
        break;
    case 0x03: holdoff_ = false; break;
    case 0x06: eoiNext_ = true; break;
    case 0x10: attention_ = false; break;
    case 0x11:
        if (controllerInCharge_) attention_ = true;
        break;
    case 0x13: boardListening_ = true; break;
    case 0x14:
        systemController_ = false;
        controllerInCharge_ = attention_ = false;
        break;
    case 0x16:
        // Needs the role that 0x1E grants and 0x14 withdraws, so without it the chip does not take
        // charge and later command bytes do not reach the bus.
        if (systemController_) controllerInCharge_ = attention_ = true;
        break;
    case 0x1D: {
        std::uint8_t response = 0;
        for (const auto& device : instruments_) {
            if (device.parallelPollConfigured && device.individualStatus == device.parallelPollSense) {
                response |= static_cast<std::uint8_t>(1u << device.parallelPollLine);
            }
        }
        passThrough_ = response;
        break;
    }
    case 0x1E:
        systemController_ = true;
        unaddressAll();
        break;
    default: break;
    }
}

// Latches the talker's next byte into the chip when the board listens in
// standby and nothing holds the handshake off.
void SimulatedBoard::fetchDataIn() {
    // Stopping at a byte already latched lets status reads repeat without losing data; only a data
    // register read empties the latch.
    if (dataIn_ || attention_ || !boardListening_ || holdoff_) return;
    SimulatedInstrument* device = talker();
    if (!device) return;
    std::uint8_t byte;
    bool end;
    if (serialPollMode_) {
        // A status of 0x10 with a service request goes out as 0x50. Sending it withdraws the
        // request, so the next poll gives 0x10. The reply queue is untouched.
        byte = static_cast<std::uint8_t>(device->statusByte | (device->requestingService ? 0x40 : 0));
        end = false;
        device->requestingService = false;
    } else {
        if (device->output.empty()) return;
        std::tie(byte, end) = device->output.front();
        device->output.pop_front();
        if (auxiliaryA_ & 0x04) {
            // With the seven-bit mask, 0x8A matches an end-of-string byte of 0x0A; with the full
            // mask it does not. A match adds the end mark, and a mark from the queue is kept
            // either way.
            const std::uint8_t mask = (auxiliaryA_ & 0x10) ? 0xFF : 0x7F;
            if ((byte & mask) == (endOfStringByte_ & mask)) end = true;
        }
    }
    dataIn_.emplace(byte, end);
    // The next byte then waits for auxiliary command 0x03, so the reader decides when the talker
    // may go on.
    if ((auxiliaryA_ & 0x03) == 0x01) holdoff_ = true;
}

std::uint8_t SimulatedBoard::readChipRegister(unsigned offset) {
    advance();
    if (offset >= kHandshakeWindow && offset < kHandshakeReadback) {
        ++handshakeAccesses_;
        return 0;
    }
    switch (offset) {
    case kDataRegister: {
        // Fetches here as well, so a read works without a status read before it. With nothing to
        // deliver it returns 0, which only the status register can tell from a zero byte.
        fetchDataIn();
        const std::uint8_t byte = dataIn_ ? dataIn_->first : 0;
        dataIn_.reset();
        return byte;
    }
    case kInterruptStatus1: {
        fetchDataIn();
        std::uint8_t status = 0;
        if (dataIn_) status |= kIsr1DataIn | (dataIn_->second ? kIsr1End : 0);
        // Stays off after a byte found no listener, until a new talk address, so a sender waiting
        // for it sees its transfer stall.
        if (boardTalking_ && !attention_ && !outputStuck_) status |= kIsr1DataOut;
        return status;
    }
    case kInterruptStatus2: {
        std::uint8_t status = 0;
        // With stuck-commands the ready bit never appears, although the board is in charge and
        // holds attention.
        if (attention_ && controllerInCharge_ && !options_.stuckCommands) status |= kIsr2CommandOut;
        for (const auto& device : instruments_) {
            // One requesting device is enough, whether addressed or not; the bit goes once each
            // such device has sent its status byte.
            if (device.requestingService) status |= kIsr2ServiceRequest;
        }
        return status;
    }
    case kAddressStatus:
        return static_cast<std::uint8_t>((controllerInCharge_ ? kAdsrControllerInCharge : 0) |
                                         (boardTalking_ && !attention_ ? kAdsrTalkerActive : 0));
    case kCommandPassThrough: return passThrough_;
    case kBusLineStatus:
        // Active low: a listener holds the handshake lines in standby.
        return (!attention_ && anyListener()) ? 0xCF : 0xFF;
    case kHandshakeReadback: {
        // Only the low four bits are reported: 5 accesses read as 5 and 17 as 1. Refusing makes
        // the count one too high, so it disagrees with the caller's own; this read is not counted
        // itself.
        const int count = handshakeAccesses_ + (options_.refuseHandshake ? 1 : 0);
        return static_cast<std::uint8_t>(count & 0x0F);
    }
    default: return 0;
    }
}

}  // namespace korvel::gpib
