// File, library and attribute commands.
#include "cdf_test_support.h"

using namespace cdf_test;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Each test starts with a temporary directory, a gate and a newly created f.cdf that is already
// open. The members must keep this order: they are initialised from top to bottom, and the
// initialiser of the id uses both the directory and the gate.
class CdfFileCommands : public testing::Test {
protected:
    korvel::test::TempDir dir;
    Gate gate;
    Array id = gate.create(dir / "f.cdf");

    // The file is closed here, so a test body must leave it open. A second close of the same id
    // would fail, because an id becomes invalid once its file is closed.
    void TearDown() override { gate.ok("close", {id.get()}); }
    // Works for commands whose only input is the file id and whose first result is text. The
    // result stays in a local so that it outlives the read.
    std::string named(const char* command) {
        Array r = gate.get(command, {id.get()});
        return textOf(r.get());
    }
};

}  // namespace

TEST_F(CdfFileCommands, PropertiesOfTheFileAndTheLibrary) {
    EXPECT_EQ(named("getFormat"), "SINGLE_FILE");
    EXPECT_EQ(named("getMajority"), "ROW_MAJOR");
    EXPECT_EQ(named("getChecksum"), "NO_CHECKSUM");
    EXPECT_EQ(named("getReadOnlyMode"), "READONLYoff");
    EXPECT_THAT(named("getName"), HasSubstr("f.cdf"));
    EXPECT_THAT(named("getCopyright"), HasSubstr("Common Data Format"));
    // Majority 2 reads back as column-major. The change stays in force, so the inquire further
    // down reports COLUMN_MAJOR and not the default seen above.
    gate.ok("setMajority", {id.get(), num(2).get()});
    EXPECT_EQ(named("getMajority"), "COLUMN_MAJOR");
    // Here the setting is refused by the command itself, which reports its own name followed by
    // the general word failure.
    EXPECT_EQ(errorOf(gate.run("setFormat", {id.get(), num(2).get()})), "KORVEL:cdflib:setFormat:failure");

    auto version = gate.run("getVersion", {id.get()}, 3);
    ASSERT_OK(version);
    EXPECT_EQ(krGetScalar(version.output(0)), 3);
    auto lib = gate.run("getLibraryVersion", {}, 1);
    ASSERT_OK(lib);
    EXPECT_EQ(lib.outputs.size(), 1u);  // never more slots than asked
    EXPECT_THAT(textOf(gate.get("getLibraryCopyright", {}).get()), HasSubstr("CDF"));

    // inquire: five results in order, whatever was asked for.
    gate.get("createVar", {id.get(), text("v").get(), num(4).get(), num(1).get(), row({2}).get(),
                           logicals({true}).get(), logicals({true}).get()});
    // No record has been written, so the highest record is -1 and not 0. The last two results
    // count one variable, created just above, and no attributes.
    auto inq = gate.run("inquire", {id.get()}, 5);
    ASSERT_OK(inq);
    EXPECT_EQ(textOf(inq.output(0)), "IBMPC_ENCODING");
    EXPECT_EQ(textOf(inq.output(1)), "COLUMN_MAJOR");
    EXPECT_EQ(krGetScalar(inq.output(2)), -1);
    EXPECT_EQ(krGetScalar(inq.output(3)), 1);
    EXPECT_EQ(krGetScalar(inq.output(4)), 0);
    // The number of results follows the request: two asked for gives two, although the command can
    // supply five.
    EXPECT_EQ(gate.run("inquire", {id.get()}, 2).outputs.size(), 2u);

    // Validation takes no file id, so the mode is not tied to f.cdf. 0 turns it off and -1 turns
    // it on, while 1 is refused and not read as "on". The last call restores the initial state for
    // whatever runs next.
    EXPECT_EQ(textOf(gate.get("getValidate", {}).get()), "VALIDATEFILEon");
    gate.ok("setValidate", {num(0).get()});
    EXPECT_EQ(textOf(gate.get("getValidate", {}).get()), "VALIDATEFILEoff");
    EXPECT_EQ(errorOf(gate.run("setValidate", {num(1).get()})), "KORVEL:cdflib:setValidate:illegalModeValue");
    gate.ok("setValidate", {num(-1).get()});

    // Read-only mode uses the same pair, -1 for on and 0 for off. While it is on, creating an
    // attribute fails even though the file was created for writing.
    gate.ok("setReadOnlyMode", {id.get(), num(-1).get()});
    EXPECT_EQ(named("getReadOnlyMode"), "READONLYon");
    EXPECT_EQ(errorOf(gate.run("createAttr", {id.get(), text("a").get(), num(1).get()})),
              "KORVEL:cdflib:createAttr:failure");
    // Makes the file writable again before TearDown closes it.
    gate.ok("setReadOnlyMode", {id.get(), num(0).get()});
}

TEST_F(CdfFileCommands, CachesAndCompression) {
    // Zero is refused for the file cache and for the stage cache, each under the identifier of its
    // own command.
    EXPECT_EQ(errorOf(gate.run("setCacheSize", {id.get(), num(0).get()})), "KORVEL:cdflib:setCacheSize:zeroCacheSize");
    EXPECT_EQ(errorOf(gate.run("setStageCacheSize", {id.get(), num(0).get()})),
              "KORVEL:cdflib:setStageCacheSize:zeroCacheSize");
    // Unlike the two caches above, this one accepts zero.
    gate.ok("setCompressionCacheSize", {id.get(), num(0).get()});
    gate.ok("setCacheSize", {id.get(), num(40).get()});
    EXPECT_EQ(krGetScalar(gate.get("getCacheSize", {id.get()}).get()), 40);

    // A new file is uncompressed, and its parameter comes back as an empty 0-by-0 array, not as a
    // zero.
    auto none = gate.run("getCompression", {id.get()}, 3);
    ASSERT_OK(none);
    EXPECT_EQ(textOf(none.output(0)), "NO_COMPRESSION");
    EXPECT_THAT(dimsOf(none.output(1)), ElementsAre(0, 0));
    // The first argument is the compression type and the optional second is its parameter. An
    // empty id means that the call must succeed.
    struct Case {
        std::vector<double> args;
        const char* id;
    } cases[] = {
        {{5}, "KORVEL:cdflib:unspecifiedGzipCompressionLevel"},
        {{5, 0}, "KORVEL:cdflib:setCompression:badGzipLevel"},
        {{5, 10}, "KORVEL:cdflib:setCompression:badGzipLevel"},
        {{4}, "KORVEL:cdflib:setCompression:unrecognizedCompressionType"},
        {{-1}, "KORVEL:cdflib:setCompression:unrecognizedCompressionType"},
        {{1, 7}, "KORVEL:cdflib:setCompression:failure"},  // passed on; the library refuses RLE
        {{5, 6}, ""},
    };
    // The rows run in order against the same file, so the accepted one has to stay last: it sets
    // the GZIP level 6 that is read back after the loop. Type 5 without a level has an error of
    // its own, and levels 0 and 10 are both refused as bad levels.
    for (const Case& c : cases) {
        Array type = num(c.args[0]);
        // The parameter is passed only if the row has one, since leaving it out is itself a case.
        // The temporary array made for it lives until the end of the full expression, so its raw
        // pointer stays valid during the call.
        auto r = c.args.size() == 1 ? gate.run("setCompression", {id.get(), type.get()})
                                    : gate.run("setCompression", {id.get(), type.get(), num(c.args[1]).get()});
        EXPECT_EQ(errorOf(r), c.id) << c.args[0];
    }
    auto gz = gate.run("getCompression", {id.get()}, 3);
    ASSERT_OK(gz);
    EXPECT_EQ(textOf(gz.output(0)), "GZIP_COMPRESSION");
    EXPECT_EQ(krGetScalar(gz.output(1)), 6);
}

TEST_F(CdfFileCommands, AttributesAndTheirEntries) {
    // Scope 1 makes a global attribute and scope 2 a variable one. Both share one numbering from
    // zero in order of creation, so UNITS is number 1 although it is the only attribute of its
    // scope.
    Array g = gate.get("createAttr", {id.get(), text("TITLE").get(), num(1).get()});
    Array v = gate.get("createAttr", {id.get(), text("UNITS").get(), num(2).get()});
    EXPECT_EQ(krGetScalar(v.get()), 1);
    EXPECT_EQ(krGetScalar(gate.get("getNumgAttributes", {id.get()}).get()), 1);
    EXPECT_EQ(krGetScalar(gate.get("getNumvAttributes", {id.get()}).get()), 1);
    EXPECT_EQ(krGetScalar(gate.get("getAttrNum", {id.get(), text("UNITS").get()}).get()), 1);
    // The identifier names only the command that failed; the reason, here the library's status
    // name, is in the message.
    auto missing = gate.run("getAttrNum", {id.get(), text("NOPE").get()});
    EXPECT_EQ(errorOf(missing), "KORVEL:cdflib:getAttrNum:failure");
    EXPECT_THAT(messageOf(missing), HasSubstr("NO_SUCH_ATTR"));
    EXPECT_EQ(textOf(gate.get("getAttrScope", {id.get(), v.get()}).get()), "VARIABLE_SCOPE");

    // The inputs are file, attribute, entry number, data type and value. The caller picks the
    // entry numbers and may leave gaps, as 0 and 3 do here.
    gate.ok("putAttrgEntry", {id.get(), g.get(), num(0).get(), num(51).get(), text("hello").get()});
    gate.ok("putAttrgEntry", {id.get(), g.get(), num(3).get(), num(22).get(), row({1.5, -2}).get()});
    // putAttrEntry on a global attribute writes a global entry: the scope decides.
    gate.ok("putAttrEntry", {id.get(), g.get(), num(4).get(), num(12).get(), typed(krUINT16_CLASS, {1, 2}, {7, 65535}).get()});
    // Type 32 is cdf_epoch16, which takes two doubles per element. Three doubles therefore make
    // one whole element, 10 and 20, and the 30 is left over.
    gate.ok("putAttrEntry", {id.get(), v.get(), num(0).get(), num(32).get(), row({10, 20, 30}).get()});
    // The highest entry number and the count of entries differ because of the gap: entries 0, 3
    // and 4 give a maximum of 4 but a count of 3.
    EXPECT_EQ(krGetScalar(gate.get("getAttrMaxgEntry", {id.get(), g.get()}).get()), 4);
    EXPECT_EQ(krGetScalar(gate.get("getNumAttrgEntries", {id.get(), g.get()}).get()), 3);
    EXPECT_EQ(krGetScalar(gate.get("getAttrMaxEntry", {id.get(), v.get()}).get()), 0);
    // Entry 3 was written with type 22 and two values, so it reports cdf_real8 and two elements.
    auto ie = gate.run("inquireAttrgEntry", {id.get(), g.get(), num(3).get()}, 2);
    ASSERT_OK(ie);
    EXPECT_EQ(textOf(ie.output(0)), "cdf_real8");
    EXPECT_EQ(krGetScalar(ie.output(1)), 2);
    // The attribute exists but has no entry 9, and asking about it is a failure, not an empty
    // result.
    EXPECT_EQ(errorOf(gate.run("inquireAttrEntry", {id.get(), v.get(), num(9).get()})),
              "KORVEL:cdflib:inquireAttrEntry:failure");
    EXPECT_EQ(textOf(gate.get("getAttrgEntry", {id.get(), g.get(), num(0).get()}).get()), "hello");
    EXPECT_THAT(valuesOf(gate.get("getAttrgEntry", {id.get(), g.get(), num(4).get()}).get()), ElementsAre(7, 65535));
    Array e16 = gate.get("getAttrEntry", {id.get(), v.get(), num(0).get()});
    EXPECT_THAT(dimsOf(e16.get()), ElementsAre(2, 1));  // the third double was not sent
    EXPECT_THAT(valuesOf(e16.get()), ElementsAre(10, 20));

    // Type 4 is CDF_INT4 while the value is double, and no conversion is attempted. The identifier
    // says putAttrEntry even though putAttrgEntry was called, so code that matches on it must
    // expect that name.
    auto mismatch = gate.run("putAttrgEntry", {id.get(), g.get(), num(1).get(), num(4).get(), row({1}).get()});
    EXPECT_EQ(errorOf(mismatch), "KORVEL:cdflib:putAttrEntry:badDatatype");
    EXPECT_EQ(messageOf(mismatch), "The specified datatype \"CDF_INT4\" does not match with attribute datatype of double.");
    // No attribute has number 7. The call stops when the scope is looked up, which has an
    // identifier different from that of a failed write.
    EXPECT_EQ(errorOf(gate.run("putAttrgEntry", {id.get(), num(7).get(), num(1).get(), num(22).get(), row({1}).get()})),
              "KORVEL:cdflib:putAttrgEntry:scopeInquiryfailure");

    // The third result is the highest global entry, 4. The fourth is -1, since a global attribute
    // has no variable entries.
    auto inq = gate.run("inquireAttr", {id.get(), g.get()}, 4);
    ASSERT_OK(inq);
    EXPECT_EQ(textOf(inq.output(0)), "TITLE");
    EXPECT_EQ(textOf(inq.output(1)), "GLOBAL_SCOPE");
    EXPECT_EQ(krGetScalar(inq.output(2)), 4);
    EXPECT_EQ(krGetScalar(inq.output(3)), -1);

    // Deleting an entry twice fails the second time, because the entry is already gone.
    gate.ok("deleteAttrgEntry", {id.get(), g.get(), num(3).get()});
    EXPECT_EQ(errorOf(gate.run("deleteAttrgEntry", {id.get(), g.get(), num(3).get()})),
              "KORVEL:cdflib:deleteAttrgEntry:failure");
    // Renaming keeps the attribute's number, so the same id finds the new name.
    gate.ok("renameAttr", {id.get(), g.get(), text("HEADLINE").get()});
    EXPECT_EQ(textOf(gate.get("getAttrName", {id.get(), g.get()}).get()), "HEADLINE");
    // Deleting attribute 0 moves the later ones down: UNITS goes from 1 to 0. The number held in v
    // is out of date from here on.
    gate.ok("deleteAttr", {id.get(), g.get()});
    EXPECT_EQ(textOf(gate.get("getAttrName", {id.get(), num(0).get()}).get()), "UNITS");
}

// With the checksum set to MD5, closing writes the digest of every byte
// before it right after the last record, plain or whole-file compressed:
// Python's hashlib agrees, JCDF reads the file, and while validation is on
// a file whose trailer no longer matches is refused on open.
TEST(CdfChecksum, Md5TrailerIsWrittenAndVerifiedOnOpen) {
    korvel::test::TempDir dir;
    Gate gate;
    // Both passes share one gate, so any mode set in the first is still in force in the second.
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "whole-file GZIP" : "plain");
        const auto path = dir / (compressed ? "gzip.cdf" : "plain.cdf");
        Array id = gate.create(path);
        if (compressed) gate.ok("setCompression", {id.get(), num(5).get(), num(6).get()});
        gate.ok("setChecksum", {id.get(), num(1).get()});
        EXPECT_EQ(textOf(gate.get("getChecksum", {id.get()}).get()), "MD5_CHECKSUM");
        // Mode 2 is refused and leaves MD5 selected, as the trailer found after the close shows.
        EXPECT_EQ(errorOf(gate.run("setChecksum", {id.get(), num(2).get()})), "KORVEL:cdflib:setChecksum:failure");
        Array v = gate.get("createVar", {id.get(), text("counts").get(), num(4).get(), num(1).get(), row({3}).get(),
                                         logicals({true}).get(), logicals({true}).get()});
        gate.ok("putVarRecordData", {id.get(), v.get(), num(0).get(), typed(krINT32_CLASS, {3, 1}, {7, 8, 9}).get()});
        // The file must be closed before the script reads it, because the digest is written on
        // closing.
        gate.ok("close", {id.get()});

        // The digest, whether the trailer follows the last record, and the
        // CDR's checksum flags (bits 2 and 3, read from the expanded image
        // of a compressed file).
        const auto check = korvel::test::runOracle(R"(
import gzip, hashlib, struct, sys
data = open(sys.stdin.read().strip(), 'rb').read()
body, trailer = data[:-16], data[-16:]
i4 = lambda b, o: struct.unpack_from('>i', b, o)[0]
i8 = lambda b, o: struct.unpack_from('>q', b, o)[0]
if body[4:8] == bytes.fromhex('cccc0001'):
    ccr, cpr = i8(body, 8), i8(body, 20)
    end = max(8 + ccr, cpr + i8(body, cpr))
    image = body[:8] + gzip.decompress(body[40:8 + ccr])
else:
    image = body
    end = i8(image, i8(image, 20) + 36)
print(hashlib.md5(body).digest() == trailer, end == len(body), i4(image, 40) & 28)
)",
                                                     path.string());
        // The mask 28 covers bits 2, 3 and 4, that is 4 + 8 + 16. A result of 12 means that bits 2
        // and 3 are set and bit 4 is clear.
        EXPECT_EQ(check.out, "True True 12\n") << check.err;
        const std::string listing = jcdfList(path);
        EXPECT_THAT(listing, HasSubstr("Variable 0: counts  ---  INT4 (z) 1:[3] T/T\n"));
        EXPECT_THAT(listing, HasSubstr("\n  0:\t7, 8, 9\n"));

        // The untouched file opens with validation on, and its checksum mode comes from the file
        // itself.
        id = gate.open(path);
        EXPECT_EQ(textOf(gate.get("getChecksum", {id.get()}).get()), "MD5_CHECKSUM");
        gate.ok("close", {id.get()});
        auto bytes = korvel::test::readFile(path);
        // Flips one bit in the last byte of the digest. The record data stay intact, which is why
        // the values can still be compared below.
        bytes.back() ^= 1;
        korvel::test::writeFile(path, bytes);
        const CallResult refused = gate.run("open", {text(path.string()).get()});
        EXPECT_EQ(errorOf(refused), "KORVEL:cdflib:open:failure");
        EXPECT_THAT(messageOf(refused), HasSubstr("CHECKSUM_ERROR"));
        // Validation is off just for this one open. Were it left off, the compressed pass would
        // open its damaged file and the expected refusal would not come.
        gate.ok("setValidate", {num(0).get()});
        id = gate.open(path);
        gate.ok("setValidate", {num(-1).get()});
        EXPECT_EQ(valuesOf(gate.get("getVarRecordData", {id.get(), v.get(), num(0).get()}).get()),
                  std::vector<double>({7, 8, 9}));
        gate.ok("close", {id.get()});
    }
}
