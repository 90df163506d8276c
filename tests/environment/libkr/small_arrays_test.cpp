// Small arrays made and dropped call after call (a module's scalar result,
// its arguments) inside a host's call scope: once settled they cost no heap
// allocation at all, and one made again is as new: its class, dimensions and
// zeros, its data its own, the failure injection obeyed.
//
// The heap's calls are counted where they can be (not under
// AddressSanitizer).
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "heap_call_count.h"
#include "libkr.h"
#include "libkr_host.h"

namespace {

namespace kr = korvel::kr;

// The heap calls made while f runs.
template <typename F>
long heapCallsOf(F&& f) {
  const long before = korvel::test::heapCalls();
  f();
  return korvel::test::heapCalls() - before;
}

struct LibkrSmallArrays : ::testing::Test {
  void SetUp() override {
    kr::clearWarnings();
    kr::failNthAllocation(0);
  }
  void TearDown() override { SetUp(); }
};

// One call as a host makes it: a scope, the handler's temporaries and its
// kept result, the warnings it added; then the caller reads the result and
// drops it.
double hostCall(krArray* (*handler)()) {
  const std::size_t warningsBefore = kr::warningCount();
  krArray* result = nullptr;
  {
    kr::CallScope scope;
    result = handler();
    scope.keep(result);
  }
  EXPECT_TRUE(kr::warningsSince(warningsBefore).empty());
  const double value = krGetScalar(result);
  krDestroyArray(result);
  return value;
}

krArray* scalarWithTemporaries() {
  krArray* argument = krCreateDoubleScalar(3);
  krArray* flag = krCreateLogicalScalar(true);
  const std::size_t dims[] = {1};
  krArray* result = krCreateUninitNumericArray(1, dims, krDOUBLE_CLASS, krREAL);
  *krGetPr(result) = krGetScalar(argument) * 2 + (krIsLogicalScalarTrue(flag) ? 1 : 0);
  krDestroyArray(argument);
  krDestroyArray(flag);
  return result;
}

krArray* integerResult() {
  krArray* result = krCreateNumericMatrix_730(1, 1, krINT32_CLASS, krREAL);
  *static_cast<int32_t*>(krGetData(result)) = -4;
  krDestroyArray(krCreateDoubleMatrix_730(0, 0, krREAL));
  return result;
}

TEST_F(LibkrSmallArrays, SettledCallsWithScalarResultsMakeNoHeapAllocation) {
  if (!korvel::test::heapCallsCounted()) GTEST_SKIP() << "the sanitizer's allocator is the program's own";
  for (int i = 0; i < 4; ++i) {
    hostCall(scalarWithTemporaries);
    hostCall(integerResult);
  }
  double first = 0, second = 0;
  const long calls = heapCallsOf([&] {
    for (int i = 0; i < 100; ++i) {
      first = hostCall(scalarWithTemporaries);
      second = hostCall(integerResult);
    }
  });
  EXPECT_EQ(calls, 0) << "in 200 calls";
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, -4);
}

// A listing's call: one call back a link, a nested call whose two scalar
// results the caller drops, and the link's name written again in place.
// Once settled, neither the calls' records nor the arrays allocate, however
// many links; the results read as made.
TEST_F(LibkrSmallArrays, NestedCallsPerLinkMakeNoHeapAllocation) {
  if (!korvel::test::heapCallsCounted()) GTEST_SKIP() << "the sanitizer's allocator is the program's own";
  double sum = 0;
  const auto listing = [&sum](int links) {
    kr::CallScope caller;
    krArray* name = krCreateString("link_name");
    krArray* opdata = krCreateDoubleScalar(0);
    for (int link = 0; link < links; ++link) {
      EXPECT_TRUE(kr::rewriteString(name, link % 2 ? "odd" : "even"));
      krArray* results[2] = {nullptr, nullptr};
      {
        kr::CallScope nested;
        results[0] = krCreateDoubleScalar(0);
        results[1] = krCreateDoubleScalar(krGetScalar(opdata) + 1);
      }
      sum += krGetScalar(results[0]);
      krDestroyArray(results[0]);
      krDestroyArray(opdata);
      opdata = results[1];
    }
    sum += krGetScalar(opdata);
    krDestroyArray(opdata);
    krDestroyArray(name);
  };
  for (int i = 0; i < 3; ++i) listing(10);
  sum = 0;
  const long calls = heapCallsOf([&] { listing(1000); });
  EXPECT_EQ(calls, 0) << "in a listing of 1000 links";
  EXPECT_EQ(sum, 1000);
}

// The names a module hands a function it calls back once per member
// listed (up to 32 characters, ASCII or not) cost no heap allocation once
// settled either, and each reads as made.
TEST_F(LibkrSmallArrays, NamesMadeAndDroppedMakeNoHeapAllocation) {
  if (!korvel::test::heapCallsCounted()) GTEST_SKIP() << "the sanitizer's allocator is the program's own";
  const char* names[] = {"m", "member123", "a_name_of_thirty_two_characters_", "gr\xC3\xB6\xC3\x9F" "e"};
  const auto makeAndDrop = [&] {
    for (const char* name : names) krDestroyArray(krCreateString(name));
  };
  for (int i = 0; i < 3; ++i) makeAndDrop();
  const long calls = heapCallsOf([&] {
    for (int i = 0; i < 50; ++i) makeAndDrop();
  });
  EXPECT_EQ(calls, 0) << "in 50 rounds of " << std::size(names) << " names";
  for (const char* name : names) {
    krArray* a = krCreateString(name);
    char* back = krArrayToString(a);
    EXPECT_STREQ(back, name);
    krFree(back);
    krDestroyArray(a);
  }
}

// What a dropped small array held shows in none made after it: a
// zero-filled one is zeros, each has the class and dimensions asked for.
TEST_F(LibkrSmallArrays, AnArrayMadeAgainIsAsNew) {
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 12; ++k) {
      krArray* a = krCreateNumericMatrix_730(1, 2, krINT64_CLASS, krREAL);
      std::memset(krGetData(a), 0xff, 16);
      krSetUserBits(a, 5);
      krDestroyArray(a);
      krArray* b = krCreateDoubleScalar(-1);
      krDestroyArray(b);
    }
    krArray* zeros = krCreateDoubleMatrix_730(2, 1, krREAL);
    EXPECT_EQ(krGetClassID(zeros), krDOUBLE_CLASS);
    EXPECT_EQ(krGetM(zeros), 2u);
    EXPECT_EQ(krGetN(zeros), 1u);
    EXPECT_FALSE(krIsComplex(zeros));
    EXPECT_EQ(krGetPr(zeros)[0], 0);
    EXPECT_EQ(krGetPr(zeros)[1], 0);
    krDestroyArray(zeros);
    const std::size_t dims[] = {1, 1, 2};
    krArray* flags = krCreateLogicalArray_730(3, dims);
    EXPECT_EQ(krGetNumberOfDimensions_730(flags), 3u);
    EXPECT_EQ(krGetNumberOfElements(flags), 2u);
    EXPECT_FALSE(krGetLogicals(flags)[0] || krGetLogicals(flags)[1]);
    krDestroyArray(flags);
    krArray* bits = krCreateNumericMatrix_730(1, 1, krUINT16_CLASS, krREAL);
    EXPECT_EQ(krGetUserBits(bits), 0);
    EXPECT_EQ(*static_cast<uint16_t*>(krGetData(bits)), 0);
    krDestroyArray(bits);
  }
}

// An array whose data another still shares is not made again while that
// one holds it; and an array made again obeys the failure injection as one
// allocated would.
TEST_F(LibkrSmallArrays, SharedDataAndTheFailureInjectionHold) {
  krArray* a = krCreateDoubleScalar(1);
  krArray* copy = krCreateSharedDataCopy(a);
  krDestroyArray(a);
  for (int k = 0; k < 10; ++k) {
    krArray* b = krCreateDoubleScalar(2);
    krDestroyArray(b);
  }
  EXPECT_EQ(krGetScalar(copy), 1);
  krDestroyArray(copy);

  krDestroyArray(krCreateDoubleScalar(3));
  kr::failNthAllocation(1);
  bool refused = false;
  try {
    krDestroyArray(krCreateDoubleScalar(4));
  } catch (const kr::Error& e) {
    refused = e.number() == 18;
  }
  EXPECT_TRUE(refused);
  krArray* after = krCreateDoubleScalar(5);  // the injection fires once
  EXPECT_EQ(krGetScalar(after), 5);
  krDestroyArray(after);
}

// An array made again obeys the failure injection and the memory limit as
// an allocation would, whichever way it is made: each refused make raises
// the out-of-memory error and leaves nothing live, and the next make is
// as new.
TEST_F(LibkrSmallArrays, AnArrayMadeAgainCountsAsAnAllocation) {
  struct Make {
    const char* what;
    krArray* (*make)();
    std::size_t bytes;  // of its block
  };
  const Make makes[] = {
      {"a double scalar", [] { return krCreateDoubleScalar(1); }, 8},
      {"a logical scalar", [] { return krCreateLogicalScalar(true); }, 1},
      {"a 1-by-2 int16 array", [] { return krCreateNumericMatrix_730(1, 2, krINT16_CLASS, krREAL); }, 4},
      {"a 1-by-1-by-2 double array",
       [] {
         const std::size_t dims[] = {1, 1, 2};
         return krCreateNumericArray_730(3, dims, krDOUBLE_CLASS, krREAL);
       },
       16},
      {"a name", [] { return krCreateString("m000001"); }, 14},
  };
  const auto refused = [](krArray* (*make)()) {
    try {
      krDestroyArray(make());
    } catch (const kr::Error& e) {
      return e.number() == 18;
    }
    return false;
  };
  for (const bool inCall : {false, true}) {
    std::optional<kr::CallScope> call;
    if (inCall) call.emplace();
    for (const Make& m : makes) {
      SCOPED_TRACE(std::string(m.what) + (inCall ? " inside a call" : " outside every call"));
      const std::size_t arrays = kr::liveArrayCount();
      for (int k = 0; k < 3; ++k) krDestroyArray(m.make());  // one is kept
      kr::failNthAllocation(1);
      EXPECT_TRUE(refused(m.make)) << "the injected failure";
      kr::failNthAllocation(2);
      krDestroyArray(m.make());
      EXPECT_TRUE(refused(m.make)) << "the second make from now";
      if (m.bytes > 1) {  // (a limit of 0 is none)
        kr::setAllocationLimit(m.bytes - 1);
        EXPECT_TRUE(refused(m.make)) << "a limit below its block";
      }
      kr::setAllocationLimit(m.bytes);
      EXPECT_FALSE(refused(m.make)) << "a limit of its block";
      kr::setAllocationLimit(0);
      EXPECT_EQ(kr::liveArrayCount(), arrays);
      krArray* again = m.make();
      EXPECT_EQ(krGetNumberOfElements(again) * krGetElementSize(again), m.bytes);
      krDestroyArray(again);
      if (inCall) {
        EXPECT_EQ(call->recordedArrays(), 0u);
      }
    }
  }
}

// Whether a dropped array may be kept is settled when it is made and
// unsettled by outside code that sets its blocks: a complex array, and a
// real one given an imaginary part or another real block, is never made
// again as a real scalar, which holds one real number.
TEST_F(LibkrSmallArrays, AnArrayWhoseBlocksOutsideCodeSetIsNotMadeAgain) {
  struct Case {
    const char* what;
    krArray* (*make)();
  };
  const Case cases[] = {
      {"made complex", [] { return krCreateDoubleMatrix_730(1, 1, krCOMPLEX); }},
      {"given an imaginary part",
       [] {
         krArray* a = krCreateDoubleScalar(1);
         krSetPi(a, static_cast<double*>(krCalloc(1, sizeof(double))));
         return a;
       }},
      {"given a real block of its size",
       [] {
         krArray* a = krCreateDoubleScalar(1);
         krSetPr(a, static_cast<double*>(krCalloc(1, sizeof(double))));
         return a;
       }},
      {"given a real block larger than a small array's",
       [] {
         krArray* a = krCreateDoubleScalar(1);
         krSetPr(a, static_cast<double*>(krCalloc(100, sizeof(double))));
         return a;
       }},
      {"given an imaginary part inside a call",
       [] {
         kr::CallScope call;
         krArray* a = krCreateDoubleScalar(1);
         krSetImagData(a, krCalloc(1, sizeof(double)));
         call.keep(a);
         return a;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t arrays = kr::liveArrayCount(), blocks = kr::liveBlockCount();
    for (int round = 0; round < 3; ++round) {
      krArray* set = c.make();
      krDestroyArray(set);
      for (int k = 0; k < 12; ++k) {
        krArray* a = krCreateDoubleScalar(k);
        EXPECT_FALSE(krIsComplex(a));
        EXPECT_EQ(krGetPi(a), nullptr);
        EXPECT_EQ(krGetScalar(a), k);
        krDestroyArray(a);
      }
    }
    EXPECT_EQ(kr::liveArrayCount(), arrays);
    EXPECT_EQ(kr::liveBlockCount(), blocks);
  }
}

// A double's first element reads as stored whatever its shape, and an
// array without elements reads 0, even where its block still holds one
// (its dimensions set to none after it was made).
TEST_F(LibkrSmallArrays, ADoublesFirstElementIsReadAsItsShapeSays) {
  struct Case {
    const char* what;
    krArray* (*make)();
    double value;
  };
  const Case cases[] = {
      {"a scalar", [] { return krCreateDoubleScalar(-2.5); }, -2.5},
      {"a 2-by-2 matrix",
       [] {
         krArray* a = krCreateDoubleMatrix_730(2, 2, krREAL);
         krGetPr(a)[0] = 4;
         krGetPr(a)[3] = 9;
         return a;
       },
       4},
      {"a 1-by-1-by-1-by-3 array",
       [] {
         const std::size_t dims[] = {1, 1, 1, 3};
         krArray* a = krCreateNumericArray_730(4, dims, krDOUBLE_CLASS, krREAL);
         krGetPr(a)[0] = 7;
         return a;
       },
       7},
      {"a scalar whose rows are set to none",
       [] {
         krArray* a = krCreateDoubleScalar(3);
         krSetM_730(a, 0);
         return a;
       },
       0},
      {"a scalar whose columns are set to none",
       [] {
         krArray* a = krCreateDoubleScalar(3);
         krSetN_730(a, 0);
         return a;
       },
       0},
      {"a 1-by-0 matrix", [] { return krCreateDoubleMatrix_730(1, 0, krREAL); }, 0},
      {"a 1-by-1 sparse matrix holding 6",
       [] {
         krArray* a = krCreateSparse_730(1, 1, 1, krREAL);
         krGetPr(a)[0] = 6;
         krGetJc_730(a)[1] = 1;
         return a;
       },
       6},
      {"a complex scalar", [] {
         krArray* a = krCreateDoubleMatrix_730(1, 1, krCOMPLEX);
         krGetPr(a)[0] = 1.5;
         krGetPi(a)[0] = 8;
         return a;
       }, 1.5},
      {"a single scalar", [] {
         krArray* a = krCreateNumericMatrix_730(1, 1, krSINGLE_CLASS, krREAL);
         *static_cast<float*>(krGetData(a)) = 0.25f;
         return a;
       }, 0.25},
  };
  for (const Case& c : cases) {
    krArray* a = c.make();
    EXPECT_EQ(krGetScalar(a), c.value) << c.what;
    krDestroyArray(a);
  }
  krArray* freed = krCreateDoubleScalar(1);
  krFree(krGetPr(freed));
  bool refused = false;
  try {
    krGetScalar(freed);
  } catch (const kr::Error& e) {
    refused = e.identifier() == "KORVEL:badStorage";
  }
  EXPECT_TRUE(refused) << "a scalar whose block was freed";
  krDestroyArray(freed);
}

// Outside code that kept the data pointer of an array it dropped may still
// free or regrow that block through the library (it is registered): an
// array made afterwards never gets a block so taken, and one cut shorter
// serves only what fits it. Inside a call, where the dropped array stays
// in the call's record until made again, the record lets go of one whose
// block was taken, and the call's end finds what it holds whole.
TEST_F(LibkrSmallArrays, ABlockTakenFromADroppedArrayIsNotHandedOutAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the sanitizer a dropped array's block is freed with it";
#endif
  struct Case {
    const char* what;
    void (*touch)(void* block);
  };
  const Case cases[] = {
      {"freed", [](void* block) { krFree(block); }},
      {"regrown", [](void* block) { krRealloc(block, 64); }},
      {"cut to four bytes", [](void* block) { krRealloc(block, 4); }},
  };
  for (const bool inCall : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(inCall ? "inside a call" : "outside every call");
      const std::size_t arrays = kr::liveArrayCount();
      std::optional<kr::CallScope> call;
      if (inCall) call.emplace();
      krArray* dropped = krCreateDoubleScalar(-1);
      void* block = krGetData(dropped);
      krDestroyArray(dropped);
      c.touch(block);
      constexpr int kMade = 10;
      krArray* doubles[kMade];
      krArray* singles[kMade];
      for (int k = 0; k < kMade; ++k) {
        doubles[k] = krCreateDoubleScalar(k);
        singles[k] = krCreateNumericMatrix_730(1, 1, krSINGLE_CLASS, krREAL);
        *static_cast<float*>(krGetData(singles[k])) = static_cast<float>(k) + 0.5f;
      }
      if (inCall) {
        EXPECT_EQ(call->recordedArrays(), std::size_t{2 * kMade}) << c.what;
      }
      for (int k = 0; k < kMade; ++k) {
        EXPECT_EQ(krGetScalar(doubles[k]), k) << c.what;
        EXPECT_EQ(krGetScalar(singles[k]), k + 0.5) << c.what;
        krDestroyArray(doubles[k]);
        krDestroyArray(singles[k]);
      }
      if (inCall) {
        EXPECT_EQ(call->recordedArrays(), 0u) << c.what;
      }
      EXPECT_EQ(kr::liveArrayCount(), arrays) << c.what;
      call.reset();
      EXPECT_EQ(kr::liveArrayCount(), arrays) << c.what;
    }
  }
}

// An array is held alone while nothing but its maker's hold reaches it or
// its data: each way another array can share them makes it not so, for as
// long as that one lives. (A copy of a structure sharing its data makes
// its fields anew.)
TEST_F(LibkrSmallArrays, AnArrayIsHeldAloneWhileNothingSharesIt) {
  const char* fields[] = {"name", "size"};
  struct Hold {
    const char* what;
    krArray* (*take)(krArray* a);  // what shares a, which the test drops
    bool alone[2];                 // whether a name, a structure, is held alone while it lives
  };
  const Hold holds[] = {
      {"nothing", [](krArray*) -> krArray* { return nullptr; }, {true, true}},
      {"a deep copy", [](krArray* a) { return krDuplicateArray(a); }, {true, true}},
      {"a copy sharing its data", [](krArray* a) { return krCreateSharedDataCopy(a); }, {false, true}},
      {"a cell holding a copy sharing its data",
       [](krArray* a) {
         krArray* cell = krCreateCellMatrix_730(1, 1);
         krSetCell_730(cell, 0, krCreateSharedDataCopy(a));
         return cell;
       },
       {false, true}},
      {"a copy sharing the data of one of its fields",
       [](krArray* a) {
         return krCreateSharedDataCopy(krIsStruct(a) ? krGetField_730(a, 0, "name") : a);
       },
       {false, false}},
  };
  for (const bool structure : {false, true}) {
    for (const Hold& h : holds) {
      SCOPED_TRACE(h.what);
      krArray* a = krCreateString("member7");
      if (structure) {
        krArray* s = krCreateStructMatrix_730(1, 1, 2, fields);
        krSetField_730(s, 0, "name", a);
        krSetField_730(s, 0, "size", krCreateDoubleScalar(7));
        EXPECT_FALSE(kr::heldAlone(a)) << "a field of a structure";
        a = s;
      }
      krArray* other = h.take(a);
      EXPECT_EQ(kr::heldAlone(a), h.alone[structure]) << (structure ? "a structure" : "a name");
      krDestroyArray(other);
      EXPECT_TRUE(kr::heldAlone(a)) << "once that is dropped";
      krDestroyArray(a);
    }
  }
  krArray* cell = krCreateCellMatrix_730(1, 1);
  krArray* name = krCreateString("m");
  krSetCell_730(cell, 0, name);
  EXPECT_FALSE(kr::heldAlone(name)) << "an element of a cell";
  EXPECT_TRUE(kr::heldAlone(cell));
  krDestroyArray(cell);
  EXPECT_FALSE(kr::heldAlone(nullptr));
}

// A name held alone is written again in place while its block has room:
// the same array and block, no heap call. A longer text, and any other
// array, is left as it was, and a copy sharing the name's data keeps
// reading the old name.
TEST_F(LibkrSmallArrays, ANameHeldAloneIsWrittenAgainInPlace) {
  const auto text = [](const krArray* a) {
    char* t = krArrayToString(a);
    std::string s = t ? t : "<not char>";
    krFree(t);
    return s;
  };
  const std::size_t arrays = kr::liveArrayCount();
  krArray* name = krCreateString("member10");
  const void* block = krGetData(name);
  struct Step {
    const char* text;
    std::size_t units;  // UTF-16 units
    bool written;
  };
  const Step steps[] = {
      {"member9", 7, true},   {"member11", 8, true}, {"", 0, true},
      {"caf\xC3\xA9 \xF0\x9D\x84\x9E", 7, true},  // é (one unit) and U+1D11E (two)
      {"member100", 9, false},  // more than the block has room for
      {"member12", 8, true},
  };
  std::string last = "member10";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    bool written = false;
    const long heapCalls = heapCallsOf([&] { written = kr::rewriteString(name, step.text); });
    ASSERT_EQ(written, step.written);
    if (written) last = step.text;
    EXPECT_EQ(text(name), last);
    EXPECT_EQ(krGetM(name), 1u);
    if (written) {
      EXPECT_EQ(krGetN(name), step.units);
    }
    EXPECT_EQ(krGetData(name), block);
    if (korvel::test::heapCallsCounted()) {
      EXPECT_EQ(heapCalls, 0);
    }
  }
  EXPECT_EQ(krGetChars(name)[0], u'm');

  krArray* shared = krCreateSharedDataCopy(name);
  EXPECT_FALSE(kr::rewriteString(name, "other"));
  EXPECT_EQ(text(name), "member12");
  EXPECT_EQ(text(shared), "member12");
  krDestroyArray(shared);
  EXPECT_TRUE(kr::rewriteString(name, "other"));
  EXPECT_EQ(text(name), "other");

  krArray* number = krCreateDoubleScalar(1);
  krArray* matrix = krCreateCharMatrixFromStrings_730(2, std::array<const char*, 2>{"ab", "cd"}.data());
  EXPECT_FALSE(kr::rewriteString(number, "x"));
  EXPECT_TRUE(kr::rewriteString(matrix, "x")) << "a char array of any shape becomes the one row";
  EXPECT_EQ(text(matrix), "x");
  EXPECT_FALSE(kr::rewriteString(nullptr, "x"));
  EXPECT_FALSE(kr::rewriteString(name, nullptr));
  for (krArray* a : {name, number, matrix}) krDestroyArray(a);
  EXPECT_EQ(kr::liveArrayCount(), arrays);
}

// A name written again reads as the same text made anew, whatever its
// length (the ASCII is widened in groups of eight or four, the last group
// overlapping the one before) and wherever a character beyond ASCII falls
// in it; a text of more bytes than the block has characters is written
// when its characters fit, and one whose characters do not leaves the
// name as it was.
TEST_F(LibkrSmallArrays, ANameWrittenAgainReadsAsMadeAnew) {
  constexpr std::size_t kRoom = 40;
  const std::string full(kRoom, 'r');
  krArray* name = krCreateString(full.c_str());
  const auto chars = [](const krArray* a) {
    return std::u16string(krGetChars(a), krGetNumberOfElements(a));
  };
  const std::string euro = "\xE2\x82\xAC";  // one character of three bytes
  for (std::size_t length = 0; length <= kRoom; ++length) {
    std::string ascii;
    for (std::size_t k = 0; k < length; ++k) ascii += static_cast<char>('a' + k % 26);
    std::vector<std::string> texts = {ascii};
    for (std::size_t at : {std::size_t{0}, length / 2, length - 1})
      if (length > 0 && length + 2 <= kRoom) texts.push_back(ascii.substr(0, at) + euro + ascii.substr(at + 1));
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      ASSERT_TRUE(kr::rewriteString(name, text.c_str()));
      krArray* made = krCreateString(text.c_str());
      EXPECT_EQ(chars(name), chars(made));
      EXPECT_EQ(krGetN(name), krGetN(made));
      krDestroyArray(made);
    }
  }
  std::string many;  // 60 bytes, 20 characters
  for (int k = 0; k < 20; ++k) many += euro;
  ASSERT_TRUE(kr::rewriteString(name, many.c_str()));
  EXPECT_EQ(chars(name), std::u16string(20, u'\u20AC'));
  std::string tooMany;  // 123 bytes, 41 characters
  for (std::size_t k = 0; k <= kRoom; ++k) tooMany += euro;
  EXPECT_FALSE(kr::rewriteString(name, tooMany.c_str()));
  EXPECT_EQ(chars(name), std::u16string(20, u'\u20AC'));
  EXPECT_FALSE(kr::rewriteString(name, (full + "r").c_str()));
  EXPECT_EQ(chars(name), std::u16string(20, u'\u20AC'));
  krDestroyArray(name);
}

}  // namespace
