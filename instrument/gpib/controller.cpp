// Descriptor table, status model, controller states and the board glue of the
// GPIB controller library. The bus operations live in bus_operations.cpp.
#include "controller.h"

#include <algorithm>
#include <mutex>

namespace korvel::gpib {

// Indexed by the timeout argument of ibdev and ibtmo: 11 is 1 s, 13 is 10 s. The clock counts
// milliseconds, so entries of 0.001 s and less, apart from 0, all last until the next tick.
const std::array<double, kTimeoutIndexCount> kTimeoutSeconds = {
    0,    0.00001, 0.00003, 0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03,
    0.1,  0.3,     1,       3,      10,     30,    100,   300,  1000};

namespace {

// The board answers each call's identity check with the number of accesses
// it saw; the forms and counts are the board's own.
constexpr HandshakeStep kOnlineStep{HandshakeDirection::Read, 1};
constexpr HandshakeStep kPadStep{HandshakeDirection::Write, 2};
constexpr HandshakeStep kSadStep{HandshakeDirection::Write, 3};
constexpr HandshakeStep kTimeoutStep{HandshakeDirection::Read, 2};
constexpr HandshakeStep kEotStep{HandshakeDirection::Read, 3};
constexpr HandshakeStep kEosStep{HandshakeDirection::Write, 4};
constexpr HandshakeStep kInfoStep{HandshakeDirection::Read, 4};
constexpr HandshakeStep kCloseStep{HandshakeDirection::Write, 1};

constexpr double kTakeControlHold = 0.1;
constexpr double kControllerInChargeLimit = 5.0;
constexpr double kCommandOutLimit = 2.0;

// EEPROM words that tell the board's identity, and where its model text is.
constexpr unsigned kEepromIdentityWords[] = {0x00, 0x02};
constexpr unsigned kEepromModelWords[] = {0x70, 0x72, 0x74, 0x76, 0x78};
constexpr unsigned kEepromModelLastByte = 0x7A;

// Guards the creation and replacement of processController, not the calls made on it. Threads that
// share the controller need their own locking.
std::mutex processMutex;
std::unique_ptr<Controller> processController;

}  // namespace

Controller::Controller(std::unique_ptr<BoardAccess> board) : board_(std::move(board)) {}

Controller::~Controller() {
    if (boardMapped_) board_->close();
}

Controller& Controller::process() {
    std::lock_guard lock(processMutex);
    if (!processController) processController = std::make_unique<Controller>(makeDefaultBoard());
    return *processController;
}

// The old controller is destroyed here and closes its board if mapped, so references obtained from
// process() earlier become invalid. The new board is not opened until the first ibdev.
void Controller::resetProcess(std::unique_ptr<BoardAccess> board) {
    std::lock_guard lock(processMutex);
    processController = std::make_unique<Controller>(std::move(board));
}

double Controller::elapsedSince(std::uint32_t start) {
    // Unsigned difference: a wrapped clock still gives the right interval.
    const std::uint32_t ticks = board_->ticks() - start;
    // A start of 0xFFFFFFF0 and a clock of 0x10 differ by 0x20, which is 32 ticks or 0.032 s.
    return ticks / 1000.0;
}

// Returns 0 on success. After a pulse on the bridge output, the read form reads successive offsets
// of the window and the write form writes 0, 1, 2 and so on to its first offset; the board must
// then report the same count. Until ibdev has mapped the board, this fails with ENEB without
// touching hardware.
int Controller::boardHandshake(HandshakeStep step) {
    if (!boardMapped_) {
        fail(ENEB);
        return 1;
    }
    // Eight accesses cover offsets 16 to 23; one more read would hit the readback register at 24.
    const int count = std::min(step.count, 8);
    bridgeControl_ |= kBridgeHandshakePulse;
    writeBridgeControl();
    bridgeControl_ &= ~kBridgeHandshakePulse;
    writeBridgeControl();
    for (int i = 0; i < count; ++i) {
        if (step.direction == HandshakeDirection::Read) {
            board_->readChipRegister(kHandshakeWindow + static_cast<unsigned>(i));
        } else {
            board_->writeChipRegister(static_cast<std::uint8_t>(i), kHandshakeWindow);
        }
    }
    return (board_->readChipRegister(kHandshakeReadback) & 0x0F) == count ? 0 : 1;
}

// Clears ERR, TIMO and CMPL but keeps END and RQS. When the handshake fails the old status stays
// and ERR is added to it.
bool Controller::prologue(HandshakeStep step) {
    if (boardHandshake(step) != 0) {
        iberr_ = ENEB;
        ibsta_ |= ERR;
        return false;
    }
    resetStatus();
    iberr_ = 0;
    return true;
}

bool Controller::prologue(HandshakeStep step, int ud) {
    if (!prologue(step)) return false;
    checkDescriptor(ud);
    return !(ibsta_ & ERR);
}

// The range test must come first, as it protects the table access. Numbers below 256 fail as well,
// because no call puts those entries online.
void Controller::checkDescriptor(int ud) {
    if (ud < 0 || ud >= kDescriptorCount || table_[static_cast<std::size_t>(ud)].online == 0) {
        fail(EDVR, ERR | CMPL);
    }
}

// Run by ibdev when it opens the board. It leaves the controller Idle with a cleared status, so
// ibdev has to take control afterwards.
void Controller::initChip() {
    bridgeControl_ = kBridgeControlInitial;
    writeBridgeControl();
    state_ = ControllerState::Idle;
    ownAddress_ = 0;
    ibsta_ = iberr_ = 0;
    ibcnt_ = 0;
    aux(0x02);
    for (unsigned offset : kEepromIdentityWords) board_->readEepromWord(offset);
    aux(0x28);
    board_->writeChipRegister(0x31, kAddressStatus);
    board_->writeChipRegister(ownAddress_, kAddressRegister);
    board_->writeChipRegister(0xE0, kAddressRegister);
    // Zero masks turn off the chip's interrupts; the library polls the status registers instead.
    board_->writeChipRegister(0, kInterruptStatus1);
    board_->writeChipRegister(0, kInterruptStatus2);
    aux(0xB8);
    aux(0x80);
    aux(0x00);
}

// Returns a descriptor from 256 up, or -1 with the reason in iberr_. The first call also maps the
// board, sets up the chip and takes control of the bus; later calls reuse all that.
int Controller::ibdev(int board, int primary, int secondary, int timeoutIndex, int eotMode, int eosWord) {
    resetStatus();
    iberr_ = 0;
    if (!boardOpen_) {
        if (!boardMapped_) boardMapped_ = board_->open(kBoardVendorId, kBoardDeviceId, 0);
        if (!boardMapped_) {
            fail(ENEB);
            return -1;
        }
        if (board_->readBridgeRegister(kBridgeSpace0Range) & 1) {
            // The window is mapped as I/O ports, which this library cannot use.
            board_->close();
            boardMapped_ = false;
            fail(ENEB);
            return -1;
        }
        initChip();
        boardOpen_ = true;
    }
    // Takes the lowest free slot, so a number given back by ibonl is soon handed out again. There
    // is room for 256 devices.
    int ud = kFirstDeviceDescriptor;
    while (ud < kDescriptorCount && table_[static_cast<std::size_t>(ud)].allocated != 0) ++ud;
    if (ud == kDescriptorCount) {
        fail(EDVR);
        return -1;
    }
    DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    d = DeviceDescriptor{};
    // Must be set before the setters below, whose prologue rejects a descriptor that is not
    // online.
    d.online = 1;
    d.allocated = 1;
    d.board = board;
    // A descriptor whose settings are refused is given back at once: the
    // caller gets no number to take it offline with.
    auto refuse = [&](int code) {
        d = DeviceDescriptor{};
        fail(code);
        return -1;
    };
    if (primary < 0 || primary > 30) return refuse(EARG);
    if (secondary != 0 && (secondary < 0x60 || secondary > 0x7E)) return refuse(EARG);
    d.primaryAddress = primary;
    d.secondaryAddress = secondary;
    // Each setter starts by clearing ERR, so each is checked on its own: a
    // refused timeout must not pass for a device set up.
    if ((ibtmo(ud, timeoutIndex) & ERR) || (ibeot(ud, eotMode) & ERR) || (ibeos(ud, eosWord) & ERR)) {
        return refuse(iberr_);
    }
    d.serialPollTimeout = 1.0;
    iberr_ = 0;
    ibsta_ |= CMPL;
    // If control cannot be taken, the descriptor is still returned and ERR survives the mask
    // below, so a caller has to check ibsta() as well as the number.
    if (state_ == ControllerState::Idle) takeControl();
    ibsta_ &= kStatusKeepMask;
    ibsta_ |= CMPL;
    return ud;
}

int Controller::ibonl(int ud, int value) {
    if (!prologue(kOnlineStep)) return ibsta_;
    if (ud <= 255) {
        ibsta_ |= CMPL;
        return ibsta_;
    }
    if (ud >= kDescriptorCount || table_[static_cast<std::size_t>(ud)].allocated == 0) {
        fail(EDVR, ERR | CMPL);
        return ibsta_;
    }
    DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (value == 0) {
        // Sent while the slot still holds the address and is online, as ibloc needs both. If it
        // fails, ERR stays in the status but the slot is freed all the same.
        ibloc(ud);
        // Offline gives the slot back, so open and close can go on for ever.
        d = DeviceDescriptor{};
    } else {
        d.online = 1;
    }
    ibsta_ &= kStatusKeepMask;
    ibsta_ |= CMPL;
    return ibsta_;
}

// On success iberr_ carries the previous address: going from 5 to 9 leaves 5 there. A previous
// address of 4 equals EARG, so only ERR tells a refusal from a success. ibsad and ibeos follow the
// same scheme.
int Controller::ibpad(int ud, int address) {
    if (!prologue(kPadStep, ud)) return ibsta_;
    DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (address < 0 || address > 30) {
        fail(EARG);
    } else {
        iberr_ = d.primaryAddress;
        d.primaryAddress = address;
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibsad(int ud, int address) {
    if (!prologue(kSadStep, ud)) return ibsta_;
    DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (address != 0 && (address < 0x60 || address > 0x7E)) {
        fail(EARG);
    } else {
        iberr_ = d.secondaryAddress;
        d.secondaryAddress = address;
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

// Sets the I/O timeout alone; the serial poll has its own, changed through option 0x18 of
// ibconfig. Unlike the other setters, this one does not return the old value in iberr_.
int Controller::ibtmo(int ud, int timeoutIndex) {
    if (!prologue(kTimeoutStep, ud)) return ibsta_;
    if (timeoutIndex < 0 || timeoutIndex >= kTimeoutIndexCount) {
        fail(EARG);
    } else {
        table_[static_cast<std::size_t>(ud)].ioTimeout = kTimeoutSeconds[static_cast<std::size_t>(timeoutIndex)];
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibeot(int ud, int mode) {
    if (!prologue(kEotStep, ud)) return ibsta_;
    DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    iberr_ = d.eotMode;
    d.eotMode = mode;
    boardEotMode_ = mode;
    ibsta_ |= CMPL;
    return ibsta_;
}

// The low byte of eosWord is the end character and the next byte the mode. 0x0C0A stores character
// 0x0A and mode 0x0C, and sends auxiliary command 0x8C. Both reach the chip at once, so the latest
// call is in force whichever descriptor it named.
int Controller::ibeos(int ud, int eosWord) {
    if (!prologue(kEosStep, ud)) return ibsta_;
    DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    const int mode = (eosWord >> 8) & 0xFF;
    // Only combinations of 0x04 (end reads), 0x08 (EOI with it) and 0x10
    // (eight-bit compare) are modes of the chip.
    if (mode > 0x1C || (mode & 0x03) != 0) {
        fail(EARG);
    } else {
        iberr_ = d.eosWord;
        d.eosWord = eosWord;
        board_->writeChipRegister(static_cast<std::uint8_t>(eosWord & 0xFF), kEndOfStringRegister);
        d.eosModeByte = static_cast<std::uint8_t>(mode);
        aux(static_cast<std::uint8_t>(0x80 | mode));
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

// Runs no handshake itself, since the setters it calls do their own. Options 12 to 14 switch one
// EOS mode bit and 15 replaces the character, each keeping the rest of the word: with 0x000A
// stored, option 12 and a nonzero value give 0x040A.
int Controller::ibconfig(int ud, int option, int value) {
    resetStatus();
    iberr_ = 0;
    ibsta_ &= kStatusKeepMask;
    checkDescriptor(ud);
    if (ibsta_ & ERR) return ibsta_;
    const int eos = table_[static_cast<std::size_t>(ud)].eosWord;
    auto withBit = [&](int bit) { return value != 0 ? (eos | bit) : (eos & ~bit); };
    switch (option) {
    case 1: ibpad(ud, value); break;
    case 2: ibsad(ud, value); break;
    case 3: ibtmo(ud, value); break;
    case 4: ibeot(ud, value); break;
    case 12: ibeos(ud, withBit(0x0400)); break;
    case 13: ibeos(ud, withBit(0x0800)); break;
    case 14: ibeos(ud, withBit(0x1000)); break;
    case 15: ibeos(ud, (eos & 0xFF00) | (value & 0xFF)); break;
    case 0x18:
        if (value < 0 || value >= kTimeoutIndexCount) {
            fail(EARG);
        } else {
            table_[static_cast<std::size_t>(ud)].serialPollTimeout =
                kTimeoutSeconds[static_cast<std::size_t>(value)];
        }
        break;
    default: break;
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

// The board is closed even if the handshake fails. Descriptors keep their settings, but calls on
// them fail with ENEB until an ibdev opens the board again, which also resets the chip and retakes
// control.
int Controller::closeBoard() {
    if (boardMapped_) {
        boardHandshake(kCloseStep);
        board_->close();
    }
    boardMapped_ = false;
    boardOpen_ = false;
    return ibsta_;
}

// Zero-filling first leaves an empty string if the handshake fails. Five words give ten
// characters, low byte first, so 0x4241 reads as "AB"; one more byte and the terminator make up
// the 12.
int Controller::readBoardInfo(unsigned char info[12]) {
    std::fill(info, info + 12, 0);
    if (boardHandshake(kInfoStep) != 0) {
        fail(ENEB);
        return ibsta_;
    }
    std::size_t at = 0;
    for (unsigned offset : kEepromModelWords) {
        const std::uint16_t word = board_->readEepromWord(offset);
        info[at++] = static_cast<unsigned char>(word & 0xFF);
        info[at++] = static_cast<unsigned char>(word >> 8);
    }
    info[at++] = static_cast<unsigned char>(board_->readEepromWord(kEepromModelLastByte) & 0xFF);
    info[at] = 0;
    return ibsta_;
}

// Controller states.

void Controller::takeControl() {
    bridgeControl_ |= kBridgeSystemControl;
    writeBridgeControl();
    aux(0x1F);
    aux(0x1E);
    const std::uint32_t start = board_->ticks();
    while (timeLeft(start, kTakeControlHold)) {
    }
    aux(0x16);
    const std::uint32_t waitStart = board_->ticks();
    while (!(board_->readChipRegister(kAddressStatus) & kAdsrControllerInCharge)) {
        if (!timeLeft(waitStart, kControllerInChargeLimit)) {
            fail(ECIC);
            return;
        }
    }
    if (waitCommandOut(kCommandOutLimit) != Wait::Ready) {
        fail(EBUS, ERR | TIMO | CMPL);
        return;
    }
    state_ = ControllerState::Active;
}

// Every bus operation passes through here before sending commands. A failed return from standby
// leaves the state at Standby, so the next call repeats the attempt.
void Controller::goActive() {
    switch (state_) {
    case ControllerState::Idle: fail(ECIC); break;
    case ControllerState::Standby:
        aux(0x11);
        if (waitCommandOut(kCommandOutLimit) != Wait::Ready) {
            fail(ECIC, ERR | TIMO | CMPL);
        } else {
            state_ = ControllerState::Active;
        }
        break;
    case ControllerState::Active: break;
    }
}

// Its callers have just passed goActive, so the Idle case does not arise for them and they do not
// test for it.
void Controller::goStandby() {
    switch (state_) {
    case ControllerState::Idle: fail(ECIC); break;
    case ControllerState::Active:
        aux(0x10);
        state_ = ControllerState::Standby;
        break;
    case ControllerState::Standby: break;
    }
}

void Controller::releaseControl() {
    aux(0x14);
    bridgeControl_ &= ~kBridgeSystemControl;
    writeBridgeControl();
    state_ = ControllerState::Idle;
}

// The error bit is tested before data-out and so wins if both are set. The clock comes last, so a
// chip that is already ready succeeds however short the limit is.
Controller::Wait Controller::waitDataOut(double seconds) {
    const std::uint32_t start = board_->ticks();
    for (;;) {
        const std::uint8_t status = board_->readChipRegister(kInterruptStatus1);
        if (status & kIsr1Error) {
            aux(0x03);
            board_->readChipRegister(kCommandPassThrough);
            return Wait::ChipError;
        }
        if (status & kIsr1DataOut) return Wait::Ready;
        if (!timeLeft(start, seconds)) return Wait::TimedOut;
    }
}

// Works like waitDataOut, but the ready bit is in the second status register, so each pass reads
// two. Callers only compare the result with Ready and choose the error code themselves.
Controller::Wait Controller::waitCommandOut(double seconds) {
    const std::uint32_t start = board_->ticks();
    for (;;) {
        if (board_->readChipRegister(kInterruptStatus1) & kIsr1Error) {
            aux(0x07);
            board_->readChipRegister(kCommandPassThrough);
            return Wait::ChipError;
        }
        if (board_->readChipRegister(kInterruptStatus2) & kIsr2CommandOut) return Wait::Ready;
        if (!timeLeft(start, seconds)) return Wait::TimedOut;
    }
}

}  // namespace korvel::gpib
