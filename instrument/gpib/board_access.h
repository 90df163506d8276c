#pragma once
// How the GPIB controller library reaches its board: the PCI bridge's local
// registers, the controller chip's byte registers in the card's second memory
// window, the bridge's serial EEPROM, and a millisecond clock. The library
// polls through this interface only, so a board can be real hardware, absent,
// or simulated with a clock of its own.
#include <cstdint>
#include <memory>

namespace korvel::gpib {

class BoardAccess {
public:
    virtual ~BoardAccess() = default;

    // Finds and maps card 0 with the given PCI identity; false when there is
    // none (or it cannot be mapped). Every other call needs an open card.
    virtual bool open(std::uint16_t vendorId, std::uint16_t deviceId, int option) = 0;
    virtual void close() = 0;

    virtual void writeChipRegister(std::uint8_t value, unsigned offset) = 0;
    virtual std::uint8_t readChipRegister(unsigned offset) = 0;
    virtual void writeBridgeRegister(unsigned offset, std::uint32_t value) = 0;
    virtual std::uint32_t readBridgeRegister(unsigned offset) = 0;
    virtual std::uint16_t readEepromWord(unsigned byteOffset) = 0;

    // Milliseconds of a free-running clock; wraps at 2^32.
    virtual std::uint32_t ticks() = 0;
};

// A machine without the board: opening always fails.
std::unique_ptr<BoardAccess> makeAbsentBoard();

// The board the library uses unless told otherwise: the simulated board
// described by the file KORVEL_GPIB_SIMULATION names, when it is set, and
// otherwise no board.
std::unique_ptr<BoardAccess> makeDefaultBoard();

}  // namespace korvel::gpib
