#pragma once
// The GPIB controller library: one board per process, driven register by
// register. Every call returns the status word (ibdev the new descriptor);
// the error code and the byte count are read afterwards. Errors never throw.
#include <array>
#include <cstdint>
#include <memory>

#include "board_access.h"

namespace korvel::gpib {

// Status word bits.
enum StatusBit : int {
    ERR = 0x8000,
    TIMO = 0x4000,
    END = 0x2000,
    RQS = 0x0800,
    CMPL = 0x0100,
};
// What several calls keep of the status word: ERR, TIMO, END, RQS and 0x0400.
constexpr int kStatusKeepMask = 0xEC00;

// Error codes in iberr.
enum ErrorCode : int {
    EDVR = 0,
    ECIC = 1,
    ENOL = 2,
    EARG = 4,
    EABO = 6,
    ENEB = 7,
    EBUS = 14,
};

// Interface messages the controller sends with ATN (besides talk, listen and
// secondary addresses).
constexpr std::uint8_t kUnlisten = 0x3F;
constexpr std::uint8_t kUntalk = 0x5F;
constexpr std::uint8_t kSelectedDeviceClear = 0x04;
constexpr std::uint8_t kGroupExecuteTrigger = 0x08;
constexpr std::uint8_t kGoToLocal = 0x01;
constexpr std::uint8_t kTakeControl = 0x09;
constexpr std::uint8_t kParallelPollConfigure = 0x05;
constexpr std::uint8_t kParallelPollDisable = 0x70;
constexpr std::uint8_t kSerialPollEnable = 0x18;
constexpr std::uint8_t kSerialPollDisable = 0x19;


enum class ControllerState : std::uint8_t { Idle = 1, Active = 2, Standby = 3 };

constexpr int kDescriptorCount = 512;
constexpr int kFirstDeviceDescriptor = 256;
constexpr int kTimeoutIndexCount = 18;
extern const std::array<double, kTimeoutIndexCount> kTimeoutSeconds;

constexpr std::uint16_t kBoardVendorId = 0x10B5;
constexpr std::uint16_t kBoardDeviceId = 0x7210;

struct DeviceDescriptor {
    std::int32_t online = 0;
    std::int32_t allocated = 0;
    std::int32_t board = 0;
    std::int32_t primaryAddress = 0;
    std::int32_t secondaryAddress = 0;
    double ioTimeout = 0;
    double serialPollTimeout = 0;
    std::int32_t eotMode = 0;
    std::int32_t eosWord = 0;
    std::uint8_t eosModeByte = 0;
};

// Chip register offsets in the board window.
enum ChipRegister : unsigned {
    kDataRegister = 0,
    kInterruptStatus1 = 1,   // write: interrupt mask 1
    kInterruptStatus2 = 2,   // write: interrupt mask 2
    kAddressStatus = 4,      // write: address mode
    kCommandPassThrough = 5, // write: auxiliary command
    kAddressRegister = 6,
    kEndOfStringRegister = 7,
    kBusLineStatus = 11,
    kHandshakeWindow = 16,
    kHandshakeReadback = 24,
};
constexpr unsigned kAuxiliaryCommand = kCommandPassThrough;

// Interrupt and address status bits the library reads.
constexpr std::uint8_t kIsr1DataIn = 0x01, kIsr1DataOut = 0x02, kIsr1Error = 0x04, kIsr1End = 0x10;
constexpr std::uint8_t kIsr2CommandOut = 0x08, kIsr2ServiceRequest = 0x40;
constexpr std::uint8_t kAdsrTalkerActive = 0x02, kAdsrControllerInCharge = 0x80;

// Bridge local registers and the control register's start value.
constexpr unsigned kBridgeSpace0Range = 0x00, kBridgeControl = 0x50;
constexpr std::uint32_t kBridgeControlInitial = 0x00204492;
// The control bit that keeps the board's bus drivers enabled while it is
// system controller, and the general-purpose output pulsed by the handshake.
constexpr std::uint32_t kBridgeSystemControl = 0x800;
constexpr std::uint32_t kBridgeHandshakePulse = 0x4;

// Per-call identity check of the board: read or write form and access count.
enum class HandshakeDirection { Read, Write };
struct HandshakeStep {
    HandshakeDirection direction;
    int count;
};

// The library's whole state. One instance serves the process; tests make
// their own over a board of their choosing.
class Controller {
public:
    explicit Controller(std::unique_ptr<BoardAccess> board);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The process's controller, over makeDefaultBoard() on first use.
    static Controller& process();
    // Replaces the process's controller (tests and tools).
    static void resetProcess(std::unique_ptr<BoardAccess> board);

    int ibsta() const { return ibsta_; }
    int iberr() const { return iberr_; }
    long ibcnt() const { return ibcnt_; }
    ControllerState state() const { return state_; }
    const DeviceDescriptor& descriptor(int ud) const { return table_.at(static_cast<std::size_t>(ud)); }
    bool boardOpen() const { return boardOpen_; }

    // Descriptor and configuration calls.
    int ibdev(int board, int primary, int secondary, int timeoutIndex, int eotMode, int eosWord);
    int ibonl(int ud, int value);
    int ibconfig(int ud, int option, int value);
    int ibpad(int ud, int address);
    int ibsad(int ud, int address);
    int ibtmo(int ud, int timeoutIndex);
    int ibeot(int ud, int mode);
    int ibeos(int ud, int eosWord);
    int closeBoard();
    int readBoardInfo(unsigned char info[12]);

    // Bus operations.
    int ibclr(int ud);
    int ibtrg(int ud);
    int ibloc(int ud);
    int ibln(int ud, int primary, int secondary, short* listening);
    int ibpct(int ud);
    int ibppc(int ud, int value);
    int ibrpp(int ud, unsigned char* response);
    int ibrsp(int ud, unsigned char* statusByte);
    int ibrd(int ud, void* buffer, long count);
    int ibwrt(int ud, const void* buffer, long count);
    int ibwait(int ud, int mask);

private:
    enum class Wait { Ready = 0, ChipError = 1, TimedOut = 2 };

    // Prologue of the public calls (board handshake, status reset, and with a
    // descriptor its check): false when the call must return now.
    bool prologue(HandshakeStep step);
    bool prologue(HandshakeStep step, int ud);
    int boardHandshake(HandshakeStep step);
    void resetStatus() { ibsta_ &= ~(ERR | TIMO | CMPL); }
    void checkDescriptor(int ud);
    void fail(int code, int bits = ERR) { ibsta_ |= bits; iberr_ = code; }

    void initChip();
    void takeControl();
    void goActive();
    void goStandby();
    void releaseControl();
    Wait waitDataOut(double seconds);
    Wait waitCommandOut(double seconds);
    bool sendCommand(std::uint8_t byte, double seconds);
    bool addressAsListener(const DeviceDescriptor& d, double seconds);
    bool addressAsTalker(const DeviceDescriptor& d, double seconds);
    void applyEndSettings(int ud);
    bool beginTransfer(HandshakeStep step, int ud, const void* buffer, long count);
    void statusUpdate();
    double elapsedSince(std::uint32_t start);
    bool timeLeft(std::uint32_t start, double seconds) { return elapsedSince(start) < seconds; }
    void aux(std::uint8_t command) { board_->writeChipRegister(command, kAuxiliaryCommand); }
    void writeBridgeControl() { board_->writeBridgeRegister(kBridgeControl, bridgeControl_); }

    std::unique_ptr<BoardAccess> board_;
    bool boardOpen_ = false;
    bool boardMapped_ = false;
    std::uint32_t bridgeControl_ = kBridgeControlInitial;
    ControllerState state_ = ControllerState::Idle;
    std::uint8_t ownAddress_ = 0;
    int boardEotMode_ = 0;
    int ibsta_ = 0;
    int iberr_ = 0;
    long ibcnt_ = 0;
    std::array<DeviceDescriptor, kDescriptorCount> table_{};
};

}  // namespace korvel::gpib
