// The GPIB controller library against the simulated board: command and
// auxiliary sequences on the bus, and the status each call leaves; the
// description files of the simulated board.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controller.h"
#include "simulated_board.h"
#include "test_support.h"

namespace korvel::gpib {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises the controller on a board whose bus, instruments and clock are simulated, and compares
// the recorded command, data and auxiliary bytes and the resulting status with fixed values. Bench
// pairs the controller with a raw pointer to the board it was given, so a test can drive one side
// and inspect the other. A typical test opens a descriptor, makes a call and reads ibsta or iberr
// before a later call changes them. The last two tests leave Bench aside and check how a board
// description is parsed and how a description file is accepted or refused.
struct Bench {
    SimulatedBoard* sim;
    Controller c;
    explicit Bench(const std::string& description)
        : Bench(SimulatedBoard::fromText(description)) {}
    // The order of the members matters: sim is declared before c, so it takes the raw pointer
    // while board still owns the object. With the two swapped, the move would come first and sim
    // would be null.
    explicit Bench(std::unique_ptr<SimulatedBoard> board) : sim(board.get()), c(std::move(board)) {}

    // Clears the events that opening produced, chip setup included, so that a test's expected
    // sequence holds just the bytes of the call under test. The default timeout index 13 means ten
    // seconds, and secondary 0 means no secondary address.
    int open(int primary, int secondary = 0, int timeoutIndex = 13, int eot = 1, int eos = 0) {
        const int ud = c.ibdev(0, primary, secondary, timeoutIndex, eot, eos);
        sim->clearEvents();
        return ud;
    }
};

// In the raw string the \n stays a backslash and an n; the description parser turns it into a
// newline.
constexpr char kTwoDevices[] = R"(
device 5
  answer "*IDN?" "SIM,DMM,5\n"
  status 0x01
device 7 0x62
  ist 1
)";

TEST(GpibController, WithoutBoardEveryCallFailsWithNoBoard) {
    Controller c(makeAbsentBoard());
    EXPECT_EQ(c.ibdev(0, 5, 0, 13, 1, 0), -1);
    EXPECT_EQ(c.iberr(), ENEB);
    EXPECT_TRUE(c.ibsta() & ERR);
    // Descriptor 256 was never handed out, yet the error is ENEB and not EDVR: the missing board
    // is reported ahead of the bad descriptor.
    EXPECT_TRUE(c.ibclr(256) & ERR);
    EXPECT_EQ(c.iberr(), ENEB);
    Bench io("board io-window\n");
    EXPECT_EQ(io.c.ibdev(0, 5, 0, 13, 1, 0), -1);
    EXPECT_EQ(io.c.iberr(), ENEB);
}

TEST(GpibController, FirstDeviceInitialisesTheChipOnceAndTakesControl) {
    Bench b(kTwoDevices);
    EXPECT_EQ(b.c.ibdev(0, 5, 0, 13, 1, 0), 256);
    const Bytes init = b.sim->auxiliaryCommands();
    const Bytes expected = {0x02, 0x28, 0xB8, 0x80, 0x00, 0x1F, 0x1E, 0x16};
    // The two runs are searched for separately, the first five bytes and then the last three. Each
    // run must be unbroken and in order, but other commands may stand before, between or after
    // them.
    EXPECT_TRUE(std::search(init.begin(), init.end(), expected.begin(), expected.begin() + 5) != init.end());
    EXPECT_TRUE(std::search(init.begin(), init.end(), expected.begin() + 5, expected.end()) != init.end());
    EXPECT_EQ(b.c.state(), ControllerState::Active);
    EXPECT_TRUE(b.sim->controllerInCharge());
    EXPECT_EQ(b.c.ibsta(), CMPL);
    EXPECT_EQ(b.c.ibdev(0, 7, 0x62, 13, 1, 0), 257);
    // The second device shares the chip that the first one set up; another reset here would
    // disturb descriptors already in use.
    EXPECT_EQ(b.sim->opens(), 1);
    EXPECT_EQ(b.sim->chipResets(), 1);
    EXPECT_DOUBLE_EQ(b.c.descriptor(256).serialPollTimeout, 1.0);
    EXPECT_DOUBLE_EQ(b.c.descriptor(256).ioTimeout, 10.0);
}

TEST(GpibController, DeviceSettingsAreCheckedAndReportThePreviousValue) {
    Bench b(kTwoDevices);
    struct Case {
        int primary, secondary, timeoutIndex;
        bool ok;
    };
    // Primary addresses end at 30, a secondary is 0 or lies in 0x60 to 0x7E, and timeout indexes
    // run from 0 to 17. The refused values sit just outside those limits.
    for (const Case& k : {Case{31, 0, 13, false}, Case{5, 0x5F, 13, false}, Case{5, 0x7F, 13, false},
                          Case{5, 0, 18, false}, Case{5, 0, -1, false}, Case{5, 0, 13, true},
                          Case{5, 0x60, 0, true}}) {
        const int ud = b.c.ibdev(0, k.primary, k.secondary, k.timeoutIndex, 1, 0);
        EXPECT_EQ(ud >= 256, k.ok) << k.primary << " " << k.secondary << " " << k.timeoutIndex;
        if (!k.ok) {
            EXPECT_EQ(b.c.iberr(), EARG);
        }
    }
    // The refused calls above used up no descriptor, so the first accepted case received 256.
    const int ud = 256;
    EXPECT_FALSE(b.c.ibtmo(ud, 4) & ERR);
    EXPECT_DOUBLE_EQ(b.c.descriptor(ud).ioTimeout, 0.0003);
    for (int bad : {18, -1}) {
        EXPECT_TRUE(b.c.ibtmo(ud, bad) & ERR);
        EXPECT_EQ(b.c.iberr(), EARG);
    }
    EXPECT_DOUBLE_EQ(b.c.descriptor(ud).ioTimeout, 0.0003);
    b.c.ibpad(ud, 9);
    // On success iberr carries the value that was replaced, here primary address 5, so it is an
    // error code only when ERR is set.
    EXPECT_EQ(b.c.iberr(), 5);
    EXPECT_TRUE(b.c.ibpad(ud, 31) & ERR);
    EXPECT_EQ(b.c.descriptor(ud).primaryAddress, 9);

    b.sim->clearEvents();
    EXPECT_FALSE(b.c.ibeos(ud, 0x140A) & ERR);
    // The previous end-of-string word was 0, as given to ibdev, so this 0 is again the old
    // setting.
    EXPECT_EQ(b.c.iberr(), 0);
    EXPECT_EQ(b.sim->endOfStringByte(), 0x0A);
    // The flag byte 0x14 of the word goes to the chip combined with 0x80, giving 0x94, while the
    // low byte 0x0A is stored as the character to match.
    EXPECT_EQ(b.sim->auxiliaryCommands().back(), 0x94);
    for (int bad : {0x010A, 0x200A}) {
        EXPECT_TRUE(b.c.ibeos(ud, bad) & ERR);
        EXPECT_EQ(b.c.iberr(), EARG);
    }
    EXPECT_EQ(b.c.descriptor(ud).eosWord, 0x140A);
    b.c.ibconfig(ud, 15, 0x0D);
    // Option 15 replaces just the low byte, 0x140A to 0x140D. Option 12 with value 0 then clears
    // the 0x0400 flag, which leaves 0x100D.
    EXPECT_EQ(b.c.descriptor(ud).eosWord, 0x140D);
    b.c.ibconfig(ud, 12, 0);
    EXPECT_EQ(b.c.descriptor(ud).eosWord, 0x100D);
    EXPECT_TRUE(b.c.ibconfig(ud, 0x18, 18) & ERR);
    b.c.ibconfig(ud, 0x18, 11);
    EXPECT_DOUBLE_EQ(b.c.descriptor(ud).serialPollTimeout, 1.0);
}

TEST(GpibController, BoardAndOutOfRangeDescriptorsAreRefused) {
    Bench b(kTwoDevices);
    b.open(5);
    // 100 lies below the device range, 600 and -3 lie outside the table, and 300 is inside it but
    // has not been opened.
    for (int ud : {100, 600, -3, 300}) {
        EXPECT_TRUE(b.c.ibclr(ud) & ERR) << ud;
        EXPECT_EQ(b.c.iberr(), EDVR);
    }
    // ibonl accepts 100 although ibclr refused it, so the board range is treated differently by
    // this one call.
    EXPECT_EQ(b.c.ibonl(100, 1), CMPL);
    EXPECT_TRUE(b.c.ibonl(600, 1) & ERR);
    EXPECT_EQ(b.c.iberr(), EDVR);
}

TEST(GpibController, OfflineDescriptorsAreReusedAndTheTableIsBounded) {
    Bench b(kTwoDevices);
    // Far more rounds than the table has places: a descriptor lost per round would soon give a
    // number other than 256.
    for (int i = 0; i < 10000; ++i) {
        const int ud = b.c.ibdev(0, 5, 0, 13, 1, 0);
        ASSERT_EQ(ud, 256);
        ASSERT_FALSE(b.c.ibonl(ud, 0) & ERR);
    }
    // The table holds 256 entries, numbered 256 to 511; the next request fails until one is
    // released, and the released number is then given out again.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(b.c.ibdev(0, 5, 0, 13, 1, 0), 256 + i);
    EXPECT_EQ(b.c.ibdev(0, 5, 0, 13, 1, 0), -1);
    EXPECT_EQ(b.c.iberr(), EDVR);
    b.c.ibonl(300, 0);
    EXPECT_EQ(b.c.ibdev(0, 5, 0, 13, 1, 0), 300);
}

TEST(GpibController, BusOperationsSendTheirCommandSequences) {
    struct Case {
        const char* name;
        int secondary;
        int (*call)(Controller&, int);
        Bytes commands;
        int status;
    };
    // Device 5 listens at 0x25 (0x20 + 5) and talks at 0x45 (0x40 + 5); the controller has address
    // 0, hence 0x20 and 0x40. 0x3F silences the listeners and 0x5F the talker. "clear" therefore
    // makes the controller talker, drops old listeners, addresses device 5 and sends 0x04. A
    // secondary address directly follows the primary it extends.
    const Case cases[] = {
        {"clear", 0, [](Controller& c, int ud) { return c.ibclr(ud); }, {0x40, 0x3F, 0x25, 0x04}, CMPL},
        {"clear secondary", 0x62, [](Controller& c, int ud) { return c.ibclr(ud); },
         {0x40, 0x3F, 0x25, 0x62, 0x04}, CMPL},
        {"trigger", 0, [](Controller& c, int ud) { return c.ibtrg(ud); }, {0x40, 0x3F, 0x25, 0x08}, CMPL},
        {"local", 0, [](Controller& c, int ud) { return c.ibloc(ud); }, {0x40, 0x3F, 0x25, 0x01}, CMPL},
        {"pass control", 0, [](Controller& c, int ud) { return c.ibpct(ud); }, {0x3F, 0x20, 0x45, 0x09}, CMPL},
        {"poll disable", 0, [](Controller& c, int ud) { return c.ibppc(ud, 0); },
         {0x5F, 0x40, 0x3F, 0x25, 0x05, 0x70}, CMPL},
        {"poll enable", 0, [](Controller& c, int ud) { return c.ibppc(ud, 0x6F); },
         {0x5F, 0x40, 0x3F, 0x25, 0x05, 0x6F}, CMPL},
        {"poll bad byte", 0, [](Controller& c, int ud) { return c.ibppc(ud, 0x5F); }, {}, ERR | CMPL},
        {"serial poll", 0, [](Controller& c, int ud) { unsigned char s; return c.ibrsp(ud, &s); },
         {0x3F, 0x18, 0x5F, 0x45, 0x19, 0x5F}, CMPL},
    };
    for (const Case& k : cases) {
        // A fresh bench per case keeps addressing left by one call out of the next call's
        // sequence.
        Bench b("device 5\ndevice 5 0x62\n");
        const int ud = b.open(5, k.secondary);
        EXPECT_EQ(k.call(b.c, ud), k.status) << k.name;
        EXPECT_EQ(b.sim->commandBytes(), k.commands) << k.name;
    }
    Bench b("device 5\n");
    const int ud = b.open(5);
    b.c.ibtrg(ud);
    b.c.ibclr(ud);
    EXPECT_EQ(b.sim->instrument(5)->triggers, 1);
    EXPECT_EQ(b.sim->instrument(5)->clears, 1);
    b.c.ibpct(ud);
    EXPECT_EQ(b.c.state(), ControllerState::Idle);
    EXPECT_EQ(b.sim->instrument(5)->controlPassed, 1);
    // Once control is passed the controller may not send commands, so the call fails with ECIC
    // instead of driving the bus.
    EXPECT_TRUE(b.c.ibclr(ud) & ERR);
    EXPECT_EQ(b.c.iberr(), ECIC);
}

TEST(GpibController, ReadsEndOnEoiOrTheEndOfStringByte) {
    Bench b("device 5\n  output \"abc\"\ndevice 6\n  no-eoi\n  output \"ab\\ncd\"\n");
    int ud = b.open(5);
    char buffer[10];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(b.c.ibrd(ud, buffer, 10), END | CMPL);
    EXPECT_EQ(b.c.ibcnt(), 3);
    // The buffer was filled with 'x', so the fourth byte shows that the read put a zero after the
    // three received bytes. The explicit length 4 keeps that zero in the comparison.
    EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
    EXPECT_EQ(b.sim->commandBytes(), (Bytes{0x3F, 0x20, 0x45}));
    EXPECT_EQ(b.c.state(), ControllerState::Active);

    // Device 6 sends no EOI, so the newline in 0x140A is what ends the read: "ab" and the newline
    // make three bytes, and "cd" is not delivered.
    ud = b.open(6, 0, 13, 1, 0x140A);
    EXPECT_EQ(b.c.ibrd(ud, buffer, 10), END | CMPL);
    EXPECT_EQ(b.c.ibcnt(), 3);
    EXPECT_EQ(std::string(buffer, 3), "ab\n");
}

TEST(GpibController, SilentTalkerTimesOutAfterTheIoTimeout) {
    // The second round makes the simulated clock wrap during the wait; the elapsed time must still
    // come out as ten seconds.
    for (std::uint32_t wrap : {0u, 50u}) {
        Bench b("device 5\n");
        const int ud = b.open(5, 0, 13);
        if (wrap) b.sim->setClockWrapAfter(wrap);
        const double start = b.sim->virtualSeconds();
        char buffer[4];
        // 0xC100 is ERR, TIMO and CMPL together.
        EXPECT_EQ(b.c.ibrd(ud, buffer, 4), 0xC100);
        EXPECT_EQ(b.c.iberr(), EBUS);
        EXPECT_EQ(b.c.ibcnt(), 0);
        const double waited = b.sim->virtualSeconds() - start;
        EXPECT_GE(waited, 10.0);
        EXPECT_LT(waited, 10.5);
        // After a timeout the controller stays in Standby, whereas a completed read brings it back
        // to Active.
        EXPECT_EQ(b.c.state(), ControllerState::Standby);
    }
}

TEST(GpibController, WritesSendEveryByteAndEoiOnlyWhenAsked) {
    for (int eot : {1, 0}) {
        Bench b("device 5\n");
        const int ud = b.open(5, 0, 13, eot);
        EXPECT_EQ(b.c.ibwrt(ud, "*IDN?\n", 6), CMPL);
        EXPECT_EQ(b.c.ibcnt(), 6);
        const auto& events = b.sim->events();
        const auto last = std::find_if(events.begin(), events.end(),
                                       [](const BusEvent& e) { return e.kind == BusEvent::Data && e.byte == '\n'; });
        // An assertion that stops the test is needed, since last is dereferenced below. Stepping
        // back one event is valid because the bytes of "*IDN?" come before the newline.
        ASSERT_NE(last, events.end());
        const bool eoiAsked = last[-1].kind == BusEvent::Auxiliary && last[-1].byte == 0x06;
        EXPECT_EQ(eoiAsked, eot == 1);
        EXPECT_EQ(last->eoi, eot == 1);
        EXPECT_EQ(b.sim->instrument(5)->received, std::vector<std::string>{"*IDN?\n"});
    }
    Bench b("device 5\n");
    const int ud = b.open(5);
    // The zero bytes show that the count decides how much is sent, not a terminator.
    const char binary[8] = {1, 0, 2, 0, 0, 3, 0, 4};
    EXPECT_EQ(b.c.ibwrt(ud, binary, 8), CMPL);
    EXPECT_EQ(b.sim->dataBytes(), Bytes(binary, binary + 8));
    EXPECT_EQ(b.sim->instrument(5)->received.at(0), std::string(binary, 8));
    EXPECT_TRUE(b.c.ibwrt(ud, binary, -1) & ERR);
    EXPECT_EQ(b.c.iberr(), EARG);
    // A null buffer can be passed because the negative count is refused with EARG first.
    EXPECT_TRUE(b.c.ibrd(ud, nullptr, -5) & ERR);
    EXPECT_EQ(b.c.iberr(), EARG);
}

TEST(GpibController, QueryAndAnswerRoundTrip) {
    Bench b(kTwoDevices);
    const int ud = b.open(5);
    ASSERT_EQ(b.c.ibwrt(ud, "*IDN?\n", 6), CMPL);
    char answer[64] = {};
    EXPECT_EQ(b.c.ibrd(ud, answer, 63), END | CMPL);
    EXPECT_STREQ(answer, "SIM,DMM,5\n");
}

TEST(GpibController, WriteWithoutListenerFailsWithNoListener) {
    Bench b("device 5\n");
    const int ud = b.open(9, 0, 11);
    EXPECT_EQ(b.c.ibwrt(ud, "x\n", 2), ERR | TIMO | CMPL);
    EXPECT_EQ(b.c.iberr(), ENOL);
}

TEST(GpibController, SerialPollReadsTheStatusByteAndClearsServiceRequest) {
    Bench b("device 5\n  status 0x01\n  srq\n");
    const int ud = b.open(5);
    EXPECT_EQ(b.c.ibwait(ud, RQS), RQS | CMPL);
    unsigned char status = 0;
    b.sim->clearEvents();
    EXPECT_EQ(b.c.ibrsp(ud, &status), CMPL);
    // The request for service adds 0x40 to the configured 0x01. The poll answers the request, so
    // the second poll returns the plain 0x01.
    EXPECT_EQ(status, 0x41);
    const Bytes aux = b.sim->auxiliaryCommands();
    EXPECT_EQ(aux.front(), 0x81);
    EXPECT_EQ(aux.back(), 0x80);
    EXPECT_EQ(b.c.ibrsp(ud, &status), CMPL);
    EXPECT_EQ(status, 0x01);

    Bench quiet("device 6\n");
    const int other = quiet.open(7);
    quiet.c.ibconfig(other, 0x18, 9);
    // No instrument has address 7, so the poll times out, and 0x80 must still be the last
    // auxiliary command, just as after a successful poll.
    EXPECT_EQ(quiet.c.ibrsp(other, &status), ERR | TIMO | CMPL);
    EXPECT_EQ(quiet.c.iberr(), EABO);
    EXPECT_EQ(quiet.sim->auxiliaryCommands().back(), 0x80);
}

TEST(GpibController, ParallelPollAndListenerCheck) {
    Bench b("device 5\n  ist 1\n");
    const int ud = b.open(5);
    ASSERT_EQ(b.c.ibppc(ud, 0x6B), CMPL);  // sense 1, line 3
    unsigned char response = 0;
    EXPECT_EQ(b.c.ibrpp(ud, &response), CMPL);
    EXPECT_EQ(response, 0x08);

    // Starting at -1 shows that the call really stores its answer.
    short listening = -1;
    EXPECT_EQ(b.c.ibln(ud, 5, 0, &listening), CMPL);
    EXPECT_EQ(listening, 1);
    const double start = b.sim->virtualSeconds();
    EXPECT_EQ(b.c.ibln(ud, 12, 0, &listening), CMPL);
    EXPECT_EQ(listening, 0);
    EXPECT_NEAR(b.sim->virtualSeconds() - start, 0.2, 0.02);
    EXPECT_TRUE(b.c.ibln(ud, 31, 0, &listening) & ERR);
    EXPECT_EQ(b.c.iberr(), EARG);
}

TEST(GpibController, WaitMasksAndItsTimeLimit) {
    Bench b("device 5\n");
    int ud = b.open(5, 0, 0);
    EXPECT_EQ(b.c.ibwait(ud, 0), CMPL);
    for (int bad : {0x8000, 0x0001}) {
        EXPECT_EQ(b.c.ibwait(ud, bad), ERR | CMPL);
        EXPECT_EQ(b.c.iberr(), EARG);
    }
    // This descriptor has timeout index 0, and a wait for TIMO must still return.
    EXPECT_EQ(b.c.ibwait(ud, TIMO), TIMO | CMPL);
    // A mask that would never be met still ends at the I/O timeout.
    ud = b.open(5, 0, 11);
    const double start = b.sim->virtualSeconds();
    EXPECT_EQ(b.c.ibwait(ud, CMPL), TIMO | CMPL);
    EXPECT_NEAR(b.sim->virtualSeconds() - start, 1.0, 0.05);
}

TEST(GpibController, StuckBusAndRefusedHandshake) {
    Bench stuck("board stuck-commands\ndevice 5\n");
    const int ud = stuck.c.ibdev(0, 5, 0, 13, 1, 0);
    // Even on a stuck bus a descriptor is handed out and the error shows in the status; a refused
    // handshake gives no descriptor at all.
    EXPECT_EQ(ud, 256);
    EXPECT_TRUE(stuck.c.ibsta() & ERR);
    EXPECT_EQ(stuck.c.iberr(), EBUS);
    EXPECT_TRUE(stuck.c.ibclr(ud) & ERR);
    EXPECT_EQ(stuck.c.iberr(), ECIC);

    Bench refused("board refuse-handshake\ndevice 5\n");
    EXPECT_EQ(refused.c.ibdev(0, 5, 0, 13, 1, 0), -1);
    EXPECT_EQ(refused.c.iberr(), ENEB);
}

TEST(GpibController, BoardInfoIsTheModelText) {
    Bench b("device 5\n");
    b.open(5);
    // Room for the eleven characters of the model text and its terminating zero.
    unsigned char info[12];
    b.c.readBoardInfo(info);
    EXPECT_STREQ(reinterpret_cast<const char*>(info), "PCI-488 SIM");
}

TEST(GpibSimulation, DescriptionErrorsNameTheLine) {
    struct Case {
        const char* description;
        const char* says;
    };
    for (const Case& c : {Case{"answer \"a\" \"b\"\n", "line 1: no device before"},
                          Case{"# instruments\n\ndevice 40\n", "line 3: primary address above 30"},
                          Case{"device 5\n  status 300\n", "line 2: bad number"},
                          Case{"device 5\nfrobnicate\n", "line 2: unknown statement: frobnicate"},
                          Case{"device 5\n  output \"abc\n", "line 2: unterminated text"},
                          Case{"device 5\n  output \"\\q\"\n", "line 2: unknown escape"},
                          // Two hexadecimal digits and nothing else make a \x escape.
                          Case{"device 5\n  output \"\\x-1\"\n", "line 2: bad \\x escape"},
                          Case{"device 5\n  output \"\\x+1\"\n", "line 2: bad \\x escape"},
                          Case{"device 5\n  output \"\\x 1\"\n", "line 2: bad \\x escape"},
                          Case{"device 5\n  output \"\\x1\"\n", "line 2: bad \\x escape"},
                          Case{"device 5\n  output \"\\x", "line 2: bad \\x escape"}}) {
        try {
            SimulatedBoard::fromText(c.description);
            ADD_FAILURE() << "accepted: " << c.description;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 tests for a prefix, so a message may go on after the expected
            // words.
            EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
        }
    }
}

TEST(GpibSimulation, DescriptionFilesThatCannotBeUsedAreSaidOnceAndLeaveNoBoard) {
    // Each board is made apart, with a time limit and its standard error
    // captured, so that a file that would block fails the test.
    korvel::test::TempDir dir;
    const std::string malformed = (dir / "malformed.txt").string();
    // The tab comes out as a question mark in the expected message, which keeps control characters
    // off the terminal.
    korvel::test::writeFile(malformed, "device 5\n  answer \"a\" \"b\"\nfrobnicate\tnow\n");
    const std::string pipe = (dir / "pipe.txt").string();
    // Opening a FIFO for reading normally waits for a writer, so the kind of file has to be
    // checked without such a wait.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::uint64_t limit = SimulatedBoard::kDescriptionFileLimit;
    // The fixed parts take 11 bytes, ten before the filler and one newline after it, so the result
    // is exactly size bytes long. One file is at the limit and one a single byte above it.
    auto padded = [](std::uint64_t size) { return "device 5\n#" + std::string(size - 11, 'x') + "\n"; };
    const std::string big = (dir / "big.txt").string();
    korvel::test::writeFile(big, padded(limit + 1));
    const std::string fits = (dir / "fits.txt").string();
    korvel::test::writeFile(fits, padded(limit));
    const std::string missing = (dir / "missing.txt").string();
    const std::string warning = "gpibadapt: no simulated GPIB board: ";
    struct Case {
        std::string path;
        std::string says;  // empty: the board is there
    };
    for (const Case& c : {Case{malformed, warning + malformed + " line 3: unknown statement: frobnicate?now\n"},
                          Case{pipe, warning + pipe + " is not a regular file\n"},
                          Case{"/dev/zero", warning + "/dev/zero is not a regular file\n"},
                          Case{big, warning + big + " is larger than " + std::to_string(limit) + " bytes\n"},
                          Case{missing, warning + "cannot read " + missing + "\n"}, Case{fits, ""}}) {
        // The variable is set in the child, so the parent's environment stays unchanged for the
        // following cases.
        const auto r = korvel::test::runInChild([&] {
            ::setenv("KORVEL_GPIB_SIMULATION", c.path.c_str(), 1);
            Controller controller(makeDefaultBoard());
            std::printf("%s", controller.ibdev(0, 5, 0, 13, 1, 0) >= 0 ? "board" : "none");
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << c.path;
        EXPECT_EQ(r.err, c.says) << c.path;
        EXPECT_EQ(r.out, c.says.empty() ? "board" : "none") << c.path;
    }
    // Every other name that must be refused at once, and a file that grows
    // while it is read: no board, said once, naming the file.
    std::vector<korvel::test::HostileName> others = korvel::test::hostileNames(dir);
    // The starting text is a valid device and the opening of a comment, so the syntax at the start
    // gives no reason to refuse it.
    korvel::test::GrowingFile growing(dir / "growing.txt", "device 5\n#");
    others.push_back({"growing file", growing.path().string()});
    for (const auto& hostile : others) {
        const auto r = korvel::test::runInChild([&] {
            ::setenv("KORVEL_GPIB_SIMULATION", hostile.path.c_str(), 1);
            Controller controller(makeDefaultBoard());
            std::printf("%s", controller.ibdev(0, 5, 0, 13, 1, 0) >= 0 ? "board" : "none");
            return 0;
        });
        EXPECT_EQ(r.exitCode, 0) << hostile.label;
        EXPECT_EQ(r.out, "none") << hostile.label;
        EXPECT_EQ(r.err.rfind(warning, 0), 0u) << hostile.label << ": " << r.err;
        EXPECT_NE(r.err.find(hostile.path), std::string::npos) << hostile.label << ": " << r.err;
        // One newline in the whole output means that the warning was given once and that the name
        // did not break it into several lines.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << hostile.label << ": " << r.err;
    }
}

}  // namespace
}  // namespace korvel::gpib
