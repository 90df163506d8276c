// The bus operations of the GPIB controller library: each a fixed sequence
// of command bytes sent as controller, then a data phase in standby.
#include <cstring>

#include "controller.h"

namespace korvel::gpib {

namespace {

// Addresses 0 to 30 become command bytes 0x40 to 0x5E here and 0x20 to 0x3E below, so device 5
// talks on 0x45 and listens on 0x25. Address 31 would yield kUntalk or kUnlisten instead, which is
// why 30 is the upper limit.
constexpr std::uint8_t talkAddress(int address) { return static_cast<std::uint8_t>(0x40 + address); }
constexpr std::uint8_t listenAddress(int address) { return static_cast<std::uint8_t>(0x20 + address); }

// A step gives the access form and count that boardHandshake runs before the call's own work.
// kClearStep makes five writes, of 0 to 4, and the board must then read back 5.
constexpr HandshakeStep kClearStep{HandshakeDirection::Write, 5};
constexpr HandshakeStep kTriggerStep{HandshakeDirection::Read, 4};
constexpr HandshakeStep kLocalStep{HandshakeDirection::Write, 1};
constexpr HandshakeStep kListenerStep{HandshakeDirection::Read, 5};
constexpr HandshakeStep kPassControlStep{HandshakeDirection::Write, 6};
constexpr HandshakeStep kPollConfigureStep{HandshakeDirection::Read, 6};
constexpr HandshakeStep kParallelPollStep{HandshakeDirection::Write, 2};
constexpr HandshakeStep kSerialPollStep{HandshakeDirection::Read, 3};
constexpr HandshakeStep kReadStep{HandshakeDirection::Read, 1};
constexpr HandshakeStep kWriteStep{HandshakeDirection::Write, 3};
constexpr HandshakeStep kWaitStep{HandshakeDirection::Write, 4};

constexpr double kListenerCheckLimit = 0.1;
// The read loop consults the clock once in this many polls.
constexpr long kPollsPerClockCheck = 1002;

// Zero stands for no secondary address. Other values are already the command byte and go on the
// bus unchanged.
bool isValidSecondary(int address) { return address == 0 || (address >= 0x60 && address <= 0x7E); }

}  // namespace

// Waits after the write, so true means the chip can take another command byte. A chip error and a
// timeout both end as EBUS with TIMO, and the status is then complete, so callers just return
// ibsta_.
bool Controller::sendCommand(std::uint8_t byte, double seconds) {
    board_->writeChipRegister(byte, kDataRegister);
    if (waitCommandOut(seconds) != Wait::Ready) {
        fail(EBUS, ERR | TIMO | CMPL);
        return false;
    }
    return true;
}

// Unlisten drops listeners left from earlier calls before the device is added. With own address 0,
// primary 5 and secondary 0x61 the bytes are 0x40, 0x3F, 0x25, 0x61. The limit applies to each
// byte, not to the sequence, and the first failure stops it.
bool Controller::addressAsListener(const DeviceDescriptor& d, double seconds) {
    return sendCommand(talkAddress(ownAddress_), seconds) && sendCommand(kUnlisten, seconds) &&
           sendCommand(listenAddress(d.primaryAddress), seconds) &&
           (d.secondaryAddress == 0 || sendCommand(static_cast<std::uint8_t>(d.secondaryAddress), seconds));
}

// The mirror of addressAsListener: the controller listens and the device talks. Primary 5 without
// a secondary gives 0x3F, 0x20, 0x45.
bool Controller::addressAsTalker(const DeviceDescriptor& d, double seconds) {
    return sendCommand(kUnlisten, seconds) && sendCommand(listenAddress(ownAddress_), seconds) &&
           sendCommand(talkAddress(d.primaryAddress), seconds) &&
           (d.secondaryAddress == 0 || sendCommand(static_cast<std::uint8_t>(d.secondaryAddress), seconds));
}

// Reprograms the chip's end-of-string byte and mode and the EOT mode from the
// descriptor, as a read or write expects them.
void Controller::applyEndSettings(int ud) {
    const DeviceDescriptor d = table_[static_cast<std::size_t>(ud)];
    ibeos(ud, d.eosWord);
    ibeot(ud, d.eotMode);
    // The setters leave the previous setting in iberr_. Without this line a good transfer would
    // report an old EOS word or EOT mode as its error code.
    if (!(ibsta_ & ERR)) iberr_ = 0;
}

// Adds RQS and END when the chip shows them and clears neither, so bits from earlier calls stay in
// ibsta_.
void Controller::statusUpdate() {
    if (board_->readChipRegister(kInterruptStatus2) & kIsr2ServiceRequest) {
        ibsta_ |= RQS;
        board_->readChipRegister(kAddressRegister);
    }
    if (board_->readChipRegister(kInterruptStatus1) & kIsr1End) {
        ibsta_ |= END;
        board_->readChipRegister(kCommandPassThrough);
    }
}

// Selected device clear acts on addressed listeners, so the device must be addressed first.
// goActive comes before that because a previous transfer may have left the controller in standby,
// where it cannot send commands.
int Controller::ibclr(int ud) {
    if (!prologue(kClearStep, ud)) return ibsta_;
    ibsta_ &= kStatusKeepMask;
    goActive();
    // The prologue has cleared ERR, so finding it here means goActive failed.
    if (ibsta_ & ERR) return ibsta_;
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (!addressAsListener(d, d.ioTimeout) || !sendCommand(kSelectedDeviceClear, d.ioTimeout)) return ibsta_;
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibtrg(int ud) {
    if (!prologue(kTriggerStep, ud)) return ibsta_;
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (!addressAsListener(d, d.ioTimeout) || !sendCommand(kGroupExecuteTrigger, d.ioTimeout)) return ibsta_;
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibloc(int ud) {
    if (!prologue(kLocalStep, ud)) return ibsta_;
    ibsta_ &= kStatusKeepMask;
    if (ud <= 255) {
        fail(EDVR, ERR | CMPL);
        return ibsta_;
    }
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (!addressAsListener(d, d.ioTimeout) || !sendCommand(kGoToLocal, d.ioTimeout)) return ibsta_;
    ibsta_ |= CMPL;
    return ibsta_;
}

// Here ud serves just for the descriptor check; the device probed is the one given by primary and
// secondary. *listening is written once the lines have been sampled, so an earlier failure leaves
// it untouched, and a null pointer is accepted.
int Controller::ibln(int ud, int primary, int secondary, short* listening) {
    if (!prologue(kListenerStep, ud)) return ibsta_;
    if (primary < 0 || primary > 30 || !isValidSecondary(secondary)) {
        fail(EARG, ERR | CMPL);
        return ibsta_;
    }
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    const double limit = kListenerCheckLimit;
    if (!sendCommand(talkAddress(ownAddress_), limit) || !sendCommand(kUnlisten, limit) ||
        !sendCommand(listenAddress(primary), limit) ||
        (secondary != 0 && !sendCommand(static_cast<std::uint8_t>(secondary), limit))) {
        return ibsta_;
    }
    // While ATN is asserted every device takes part in the handshake. The controller must drop to
    // standby, and the lines must settle for 0.1 s, before a pulled line points to the addressed
    // listener.
    goStandby();
    const std::uint32_t settle = board_->ticks();
    while (timeLeft(settle, limit)) {
    }
    short found = 0;
    const std::uint32_t start = board_->ticks();
    do {
        // The handshake lines are active low: a listener pulls one of them.
        const std::uint8_t lines = board_->readChipRegister(kBusLineStatus);
        // Either bit at 0 counts as a listener: 0x30 in these bits means nobody answers, 0x20 or
        // 0x10 means a device is there.
        if (!(lines & 0x10) || !(lines & 0x20)) {
            found = 1;
            break;
        }
    } while (timeLeft(start, limit));
    if (listening) *listening = found;
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    // Keeps the probed device from staying addressed as a listener after the check.
    if (!sendCommand(kUnlisten, limit)) return ibsta_;
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibpct(int ud) {
    if (!prologue(kPassControlStep, ud)) return ibsta_;
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (!addressAsTalker(d, d.ioTimeout) || !sendCommand(kTakeControl, d.ioTimeout)) return ibsta_;
    // Leaves the state Idle, so later bus operations fail with ECIC until an ibdev call takes
    // control again.
    releaseControl();
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibppc(int ud, int value) {
    if (!prologue(kPollConfigureStep, ud)) return ibsta_;
    if (ud <= 255) {
        fail(EDVR, ERR | CMPL);
        return ibsta_;
    }
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    std::uint8_t pollByte = kParallelPollDisable;
    // Zero unconfigures the device with kParallelPollDisable; other values are sent as given. The
    // byte must directly follow kParallelPollConfigure, since the device reads it as that
    // command's argument.
    if (value != 0) {
        if (value < 0x60 || value > 0x7E) {
            fail(EARG, ERR | CMPL);
            return ibsta_;
        }
        pollByte = static_cast<std::uint8_t>(value);
    }
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    const double limit = d.ioTimeout;
    if (!sendCommand(kUntalk, limit) || !addressAsListener(d, limit) ||
        !sendCommand(kParallelPollConfigure, limit) || !sendCommand(pollByte, limit)) {
        return ibsta_;
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

// A parallel poll asks the whole bus at once, so nothing is addressed and the descriptor supplies
// just the timeout.
int Controller::ibrpp(int ud, unsigned char* response) {
    if (!prologue(kParallelPollStep, ud)) return ibsta_;
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    aux(0x1D);
    if (waitCommandOut(table_[static_cast<std::size_t>(ud)].ioTimeout) != Wait::Ready) {
        fail(EBUS, ERR | TIMO | CMPL);
        return ibsta_;
    }
    const std::uint8_t value = board_->readChipRegister(kCommandPassThrough);
    if (response) *response = value;
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibrsp(int ud, unsigned char* statusByte) {
    if (!prologue(kSerialPollStep, ud)) return ibsta_;
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    const double limit = d.serialPollTimeout;
    const std::uint8_t modeByte = d.eosModeByte;
    // Holdoff on every byte while polling; normal handshake again on the way out.
    aux(static_cast<std::uint8_t>(0x81 | modeByte));
    // The destructor runs on every return below, error or not, so the chip cannot stay in the
    // polling handshake. The EOS mode bits are kept in both commands: mode 0x04 gives 0x85 while
    // polling and 0x84 afterwards.
    struct RestoreHandshake {
        Controller* self;
        std::uint8_t mode;
        ~RestoreHandshake() { self->aux(static_cast<std::uint8_t>(0x80 | mode)); }
    } restore{this, modeByte};

    goActive();
    if (ibsta_ & ERR) return ibsta_;
    if (!sendCommand(kUnlisten, limit) || !sendCommand(kSerialPollEnable, limit) || !sendCommand(kUntalk, limit) ||
        !sendCommand(talkAddress(d.primaryAddress), limit) ||
        (d.secondaryAddress != 0 && !sendCommand(static_cast<std::uint8_t>(d.secondaryAddress), limit))) {
        return ibsta_;
    }
    aux(0x13);
    goStandby();
    const std::uint32_t start = board_->ticks();
    while (!(board_->readChipRegister(kInterruptStatus1) & kIsr1DataIn)) {
        if (!timeLeft(start, limit)) {
            fail(EABO, ERR | TIMO | CMPL);
            return ibsta_;
        }
    }
    const std::uint8_t value = board_->readChipRegister(kDataRegister);
    // Stored before the bus is closed down, so the caller has the byte even if a later command
    // fails.
    if (statusByte) *statusByte = value;
    goActive();
    if (ibsta_ & ERR) return ibsta_;
    aux(0x03);
    if (!sendCommand(kSerialPollDisable, limit) || !sendCommand(kUntalk, limit)) return ibsta_;
    ibsta_ |= CMPL;
    // Bit 0x40 says that this device requested service, and the poll has answered it. A byte of
    // 0x41 clears RQS; 0x01 leaves it set, as the request came from elsewhere.
    if (value & 0x40) ibsta_ &= ~RQS;
    return ibsta_;
}

// The common start of a read or a write: prologue, the buffer's check, the
// end settings applied again, and the board as controller. False when the
// call must return.
bool Controller::beginTransfer(HandshakeStep step, int ud, const void* buffer, long count) {
    if (!prologue(step, ud)) return false;
    // resetStatus keeps END, so it is dropped here; otherwise a read could report the end of an
    // earlier one.
    ibsta_ &= ~END;
    if (count < 0 || (count > 0 && buffer == nullptr)) {
        fail(EARG, ERR | CMPL);
        return false;
    }
    // The chip holds one EOS byte and mode for all descriptors, so another device's settings may
    // be loaded at this point.
    applyEndSettings(ud);
    if (ud <= 255) {
        fail(EDVR, ERR | CMPL);
        return false;
    }
    goActive();
    return !(ibsta_ & ERR);
}

int Controller::ibrd(int ud, void* buffer, long count) {
    if (!beginTransfer(kReadStep, ud, buffer, count)) return ibsta_;
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (!addressAsTalker(d, d.ioTimeout)) return ibsta_;
    aux(0x1A);
    goStandby();
    aux(0x03);

    auto* bytes = static_cast<unsigned char*>(buffer);
    ibcnt_ = 0;
    std::uint32_t start = board_->ticks();
    long polls = 0;
    for (;;) {
        // One copy of the status serves the whole pass. A last byte can arrive with the end bit
        // set, so the byte is stored before the end is handled.
        const std::uint8_t status = board_->readChipRegister(kInterruptStatus1);
        if (status & kIsr1DataIn) {
            const std::uint8_t byte = board_->readChipRegister(kDataRegister);
            if (ibcnt_ < count) bytes[ibcnt_++] = byte;
            // Restarting the clock makes ioTimeout a limit on the gap between bytes, not on the
            // whole read.
            start = board_->ticks();
        }
        if (status & kIsr1End) {
            ibsta_ |= END | CMPL;
            // The terminator is written only if there is room and is not counted: 4 bytes into a
            // buffer of 10 set bytes[4] to 0 and ibcnt_ to 4. A full buffer gets none.
            if (ibcnt_ < count) bytes[ibcnt_] = 0;
            board_->readChipRegister(kCommandPassThrough);
            break;
        }
        if (status & kIsr1DataIn) {
            // A full buffer ends the read; the talker keeps what it has left.
            if (ibcnt_ == count) break;
            continue;
        }
        if (++polls % kPollsPerClockCheck == 0 && !timeLeft(start, d.ioTimeout)) {
            // Replaces the whole status word, so END and RQS are lost too. ibcnt_ still tells how
            // many bytes arrived before the timeout.
            ibsta_ = ERR | TIMO | CMPL;
            iberr_ = EBUS;
            return ibsta_;
        }
    }
    state_ = ControllerState::Active;
    aux(0x11);
    aux(0x03);
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibwrt(int ud, const void* buffer, long count) {
    if (!beginTransfer(kWriteStep, ud, buffer, count)) return ibsta_;
    const DeviceDescriptor& d = table_[static_cast<std::size_t>(ud)];
    if (!addressAsListener(d, d.ioTimeout)) return ibsta_;
    goStandby();
    const std::uint32_t start = board_->ticks();
    // The chip must have become the active talker before the first data byte is written.
    while (!(board_->readChipRegister(kAddressStatus) & kAdsrTalkerActive)) {
        if (!timeLeft(start, d.ioTimeout)) {
            fail(EBUS, ERR | TIMO | CMPL);
            return ibsta_;
        }
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    ibcnt_ = 0;
    for (long i = 0; i < count; ++i) {
        if (waitDataOut(d.ioTimeout) != Wait::Ready) {
            fail(ENOL, ERR | TIMO | CMPL);
            return ibsta_;
        }
        // Issued ahead of the write that sends the last byte: with a count of 3, when i is 2. EOT
        // mode 0 skips it.
        if (i == count - 1 && d.eotMode >= 1) aux(0x06);
        board_->writeChipRegister(bytes[i], kDataRegister);
        ++ibcnt_;
    }
    // The write returns before the byte is taken, so this waits for the last one. On ENOL, ibcnt_
    // includes a byte that was handed to the chip but perhaps not accepted.
    if (count > 0 && waitDataOut(d.ioTimeout) != Wait::Ready) {
        fail(ENOL, ERR | TIMO | CMPL);
        return ibsta_;
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

int Controller::ibwait(int ud, int mask) {
    if (!prologue(kWaitStep)) return ibsta_;
    checkDescriptor(ud);
    if (ibsta_ & ERR) {
        ibsta_ |= CMPL;
        return ibsta_;
    }
    if (mask & ERR) {
        ibsta_ = ERR | CMPL;
        iberr_ = EARG;
        return ibsta_;
    }
    if (ud <= 255) {
        fail(EDVR, ERR | CMPL);
        return ibsta_;
    }
    // A zero mask does not wait: it refreshes the status once and returns.
    if (mask == 0) {
        statusUpdate();
        ibsta_ |= CMPL;
        return ibsta_;
    }
    if (mask & 0x10FF) {
        ibsta_ = ERR | CMPL;
        iberr_ = EARG;
        return ibsta_;
    }
    const double limit = table_[static_cast<std::size_t>(ud)].ioTimeout;
    const std::uint32_t start = board_->ticks();
    for (;;) {
        statusUpdate();
        // The I/O timeout ends every wait, also one whose mask lacks TIMO.
        if (!timeLeft(start, limit)) {
            ibsta_ |= TIMO;
            break;
        }
        // END or RQS left from an earlier call satisfies the mask on the first pass. The clock is
        // tested first, so a late event can come back together with TIMO.
        if (ibsta_ & mask) break;
    }
    ibsta_ |= CMPL;
    return ibsta_;
}

}  // namespace korvel::gpib
