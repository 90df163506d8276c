#pragma once
// A simulated GPIB board: the PCI bridge's local registers and serial EEPROM,
// the controller chip's registers, and a bus of scripted instruments, all
// driven by a virtual clock that advances with every register access, so
// time limits pass without real time passing. Every command byte, auxiliary
// command and data byte is recorded for tests to read.
//
// Description file (KORVEL_GPIB_SIMULATION names it), one statement a line,
// '#' starts a comment, texts in double quotes with \n \r \t \\ \" \xHH:
//   board absent | io-window | refuse-handshake | stuck-commands
//   device <primary> [<secondary>]      starts an instrument
//     answer "<message>" "<reply>"      reply queued when the message arrives
//                                       (its trailing CR/LF not compared)
//     output "<bytes>"                  reply queued from the start
//     status <byte>                     serial poll status byte
//     srq                               requests service
//     ist <0|1>                         its parallel poll status
//     no-eoi                            replies end without EOI
//     silent                            takes no data (a bus that never listens)
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board_access.h"

namespace korvel::gpib {

struct SimulatedInstrument {
    // Set up.
    int primary = 0;
    int secondary = 0;
    std::map<std::string, std::string> answers;
    std::uint8_t statusByte = 0;
    bool requestingService = false;
    bool individualStatus = false;
    bool repliesWithEoi = true;
    bool silent = false;

    // Bus state.
    bool listening = false;
    bool talking = false;
    bool pendingListen = false;
    bool pendingTalk = false;
    bool parallelPollConfigured = false;
    int parallelPollLine = 0;
    bool parallelPollSense = false;
    std::deque<std::pair<std::uint8_t, bool>> output;  // bytes to send, with EOI
    std::string message;                               // bytes received since the last end

    // What happened to it.
    std::vector<std::string> received;  // complete messages
    int clears = 0;
    int triggers = 0;
    int localRequests = 0;
    int controlPassed = 0;

    void queueReply(const std::string& bytes);
};

struct BusEvent {
    enum Kind { Command, Auxiliary, Data } kind;
    std::uint8_t byte;
    bool eoi;
};

struct SimulationOptions {
    bool absent = false;
    bool ioWindow = false;
    bool refuseHandshake = false;
    bool stuckCommands = false;
};

class SimulatedBoard : public BoardAccess {
public:
    SimulatedBoard(SimulationOptions options, std::vector<SimulatedInstrument> instruments);
    // Reads a description file, a regular file of at most
    // kDescriptionFileLimit bytes; throws std::runtime_error naming the file
    // and, for a statement that is not understood, its line.
    static std::unique_ptr<SimulatedBoard> fromFile(const std::filesystem::path& path);
    // Throws std::runtime_error naming the line ("line 3: ...").
    static std::unique_ptr<SimulatedBoard> fromText(const std::string& text);
    static constexpr std::uint64_t kDescriptionFileLimit = std::uint64_t{1} << 20;

    bool open(std::uint16_t vendorId, std::uint16_t deviceId, int option) override;
    void close() override;
    void writeChipRegister(std::uint8_t value, unsigned offset) override;
    std::uint8_t readChipRegister(unsigned offset) override;
    void writeBridgeRegister(unsigned offset, std::uint32_t value) override;
    std::uint32_t readBridgeRegister(unsigned offset) override;
    std::uint16_t readEepromWord(unsigned byteOffset) override;
    std::uint32_t ticks() override;

    // For tests.
    SimulatedInstrument* instrument(int primary, int secondary = 0);
    const std::vector<BusEvent>& events() const { return events_; }
    std::vector<std::uint8_t> commandBytes() const;
    std::vector<std::uint8_t> auxiliaryCommands() const;
    std::vector<std::uint8_t> dataBytes() const;
    void clearEvents() { events_.clear(); }
    int opens() const { return opens_; }
    int chipResets() const { return chipResets_; }
    std::uint8_t endOfStringByte() const { return endOfStringByte_; }
    bool controllerInCharge() const { return controllerInCharge_; }
    double virtualSeconds() const { return static_cast<double>(microseconds_) / 1e6; }
    // Moves the millisecond clock so that it wraps after the given ticks.
    void setClockWrapAfter(std::uint32_t ticks) { tickOffset_ = 0u - ticks; }

private:
    void advance() { microseconds_ += kAccessMicroseconds; }
    void command(std::uint8_t byte);
    void auxiliary(std::uint8_t byte);
    void data(std::uint8_t byte);
    void fetchDataIn();
    SimulatedInstrument* talker();
    bool anyListener() const;
    void unaddressAll();

    static constexpr std::uint64_t kAccessMicroseconds = 5;

    SimulationOptions options_;
    std::vector<SimulatedInstrument> instruments_;
    std::vector<BusEvent> events_;
    bool open_ = false;
    int opens_ = 0;
    int chipResets_ = 0;
    std::uint64_t microseconds_ = 0;
    std::uint32_t tickOffset_ = 0;

    // Bridge.
    std::uint32_t bridgeControl_ = 0;
    int handshakeAccesses_ = 0;

    // Chip.
    bool controllerInCharge_ = false;
    bool systemController_ = true;
    bool attention_ = false;
    bool boardListening_ = false;
    bool boardTalking_ = false;
    bool eoiNext_ = false;
    bool outputStuck_ = false;
    bool holdoff_ = false;
    bool serialPollMode_ = false;
    bool configuringParallelPoll_ = false;
    std::uint8_t auxiliaryA_ = 0;
    std::uint8_t endOfStringByte_ = 0;
    std::uint8_t passThrough_ = 0;
    std::optional<std::pair<std::uint8_t, bool>> dataIn_;
};

}  // namespace korvel::gpib
