// What the host relies on: raised errors, warnings, reclamation after a
// failed call, allocation failures, and the export set of libkr.dll.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libkr.h"
#include "libkr_host.h"
#include "platform/memory.h"
#include "registry_lock_takes.h"
#include "test_support.h"

namespace {

namespace kr = korvel::kr;

struct Clean : ::testing::Test {
  void SetUp() override {
    kr::clearWarnings();
    kr::failNthAllocation(0);
    kr::setAllocationLimit(0);
  }
  void TearDown() override { SetUp(); }
};

using LibkrMessages = Clean;
using LibkrScope = Clean;
using LibkrAllocation = Clean;

kr::Error caught(void (*f)()) {
  try {
    f();
  } catch (const kr::Error& e) {
    return e;
  }
  ADD_FAILURE() << "nothing was raised";
  return kr::Error("", "");
}

void viaVaList(const char* id, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  krVErrMsgIdAndTxt(id, fmt, args);
}

TEST_F(LibkrMessages, RaisingCallsCarryIdentifierAndFormattedText) {
  kr::Error e = caught([] { krErrMsgIdAndTxt("KORVEL:test:bad", "value %d of %s", 3, "x"); });
  EXPECT_EQ(e.identifier(), "KORVEL:test:bad");
  EXPECT_EQ(e.message(), "value 3 of x");
  EXPECT_STREQ(e.what(), "value 3 of x");
  EXPECT_EQ(e.number(), 0);

  e = caught([] { krErrMsgTxt("%s%%", "50"); });
  EXPECT_EQ(e.identifier(), "");
  EXPECT_EQ(e.message(), "50%");
  e = caught([] { viaVaList("KORVEL:v", "%.2f", 1.5); });
  EXPECT_EQ(e.message(), "1.50");

  // Outside text passed as an argument is never interpreted.
  e = caught([] { krErrMsgIdAndTxt("KORVEL:test:name", "bad name %s", "%s%n%x"); });
  EXPECT_EQ(e.message(), "bad name %s%n%x");
}

TEST_F(LibkrMessages, NumberedMessagesHaveDistinctIdentifiersAndTexts) {
  std::set<std::string> ids, texts;
  for (int n : {1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 14, 15, 18, 19, 74}) {
    static int number;
    number = n;
    kr::Error e = caught([] { krErrMsg(number); });
    EXPECT_EQ(e.number(), n);
    EXPECT_EQ(e.identifier().rfind("KORVEL:", 0), 0u) << n;
    EXPECT_EQ(e.identifier().find(':', 7), std::string::npos) << n;
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(e.message(), krErrorMessage(n));
    ids.insert(e.identifier());
    texts.insert(e.message());
  }
  EXPECT_EQ(ids.size(), 15u);
  EXPECT_EQ(texts.size(), 15u);
  EXPECT_STREQ(krErrorIdentifier(7), "KORVEL:singularMatrix");
  EXPECT_NE(std::string(krErrorMessage(74)).find("2147483647"), std::string::npos);
  EXPECT_EQ(caught([] { krErrMsg(9999); }).identifier(), "KORVEL:unknownMessage");
}

TEST_F(LibkrMessages, WarningsReturnAndAreLogged) {
  krWarningMsgIdAndTxt("KORVEL:nearlySingularMatrix", "RCOND = %e.", 1e-20);
  krWarningIdAndMsg("KORVEL:singularMatrix", 7);
  auto log = kr::warnings();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].identifier, "KORVEL:nearlySingularMatrix");
  EXPECT_EQ(log[0].message, "RCOND = 1.000000e-20.");
  EXPECT_EQ(log[1].identifier, "KORVEL:singularMatrix");
  EXPECT_EQ(log[1].message, krErrorMessage(7));
  EXPECT_EQ(kr::warningCount(), 2u);
  auto tail = kr::warningsSince(1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].identifier, "KORVEL:singularMatrix");
  EXPECT_TRUE(kr::warningsSince(2).empty());
  EXPECT_EQ(kr::takeWarnings().size(), 2u);
  EXPECT_TRUE(kr::warnings().empty());
  // Cleared since the count was noted: what the log holds now is all new.
  krWarningIdAndMsg("KORVEL:singularMatrix", 7);
  EXPECT_EQ(kr::warningsSince(2).size(), 1u);
}

// A handler as a module would write it: temporaries everywhere, then a
// raised error half way.
void failingHandler(krArray** plhs) {
  plhs[0] = krCreateDoubleMatrix_730(3, 3, krCOMPLEX);
  krArray* cell = krCreateCellMatrix_730(1, 2);
  krSetCell_730(cell, 0, krCreateString("inside"));
  void* work = krMalloc(100);
  (void)work;
  krArray* sp = krCreateSparse_730(5, 5, 2, krREAL);
  krSetPr(sp, static_cast<double*>(krCalloc(4, sizeof(double))));
  char* text = krArrayToString(krGetCell_730(cell, 0));
  (void)text;
  void* grown = krRealloc(krMalloc(8), 4096);
  (void)grown;
  krErrMsgIdAndTxt("KORVEL:test:failed", "failed after %d temporaries", 6);
}

TEST_F(LibkrScope, AFailedCallIsReclaimedCompletely) {
  const size_t arrays = kr::liveArrayCount(), blocks = kr::liveBlockCount();
  {
    kr::CallScope scope;
    krArray* plhs[1] = {nullptr};
    try {
      failingHandler(plhs);
      FAIL() << "the handler returned";
    } catch (const kr::Error& e) {
      EXPECT_EQ(e.identifier(), "KORVEL:test:failed");
      EXPECT_EQ(scope.recordedArrays(), 3u);  // the string lives inside the cell
      EXPECT_EQ(scope.recordedBlocks(), 3u);  // the calloc went to the sparse array
      EXPECT_GT(scope.reclaim(), 0u);
    }
  }
  EXPECT_EQ(kr::liveArrayCount(), arrays);
  EXPECT_EQ(kr::liveBlockCount(), blocks);
}

TEST_F(LibkrScope, KeptResultsSurviveAndPassToTheEnclosingCall) {
  const size_t arrays = kr::liveArrayCount();
  kr::CallScope outer;
  krArray* result = nullptr;
  {
    kr::CallScope inner;
    krArray* temp = krCreateDoubleScalar(1);
    result = krCreateDoubleScalar(2);
    inner.keep(result);
    krDestroyArray(temp);
    EXPECT_EQ(inner.reclaim(), 0u);  // nothing left but the result
  }
  EXPECT_EQ(outer.recordedArrays(), 1u);
  EXPECT_EQ(krGetScalar(result), 2);
  // The enclosing call fails later: its reclaim also takes the inner result.
  outer.reclaim();
  EXPECT_EQ(kr::liveArrayCount(), arrays);
}

// Scopes follow each other call after call, on any thread, and each starts
// with nothing recorded, whatever the one before it held or kept.
TEST_F(LibkrScope, EachScopeStartsEmptyOnEveryThread) {
  auto calls = [] {
    for (int call = 0; call < 6; ++call) {
      kr::CallScope scope;
      EXPECT_EQ(scope.recordedArrays(), 0u);
      EXPECT_EQ(scope.recordedBlocks(), 0u);
      krArray* kept = krCreateDoubleScalar(call);
      scope.keep(kept);
      krCreateDoubleScalar(-1);
      krMalloc(8);
      {
        kr::CallScope nested;
        EXPECT_EQ(nested.recordedArrays(), 0u);
        krCreateDoubleScalar(-2);
      }
      EXPECT_EQ(scope.reclaim(), 3u);  // the temporary, the block and the nested call's array
      krDestroyArray(kept);
    }
  };
  const size_t arrays = kr::liveArrayCount(), blocks = kr::liveBlockCount();
  calls();
  std::thread other(calls);
  other.join();
  EXPECT_EQ(kr::liveArrayCount(), arrays);
  EXPECT_EQ(kr::liveBlockCount(), blocks);
}

// The library's lock is taken where one thread changes what another's
// scopes record, and where a thread's outermost call ends holding arrays,
// and nowhere else: arrays made and dropped in a call, in calls nested in
// it (a listing's function, called once per link) or outside every call,
// and a nested call's end, take it not at all, on the thread that made
// them. Under AddressSanitizer, which keeps no small array for reuse, each
// array's storage takes it too.
TEST_F(LibkrScope, TheLockIsTakenOnlyWhereAnotherThreadsRecordChanges) {
  using korvel::test::kStorageLockTakes;
  constexpr std::size_t kFreshStorageLockTakes = 2;
  struct Case {
    const char* what;
    void (*run)();
    std::size_t takes;
  };
  const Case cases[] = {
      {"a scalar made and dropped outside every scope", [] { krDestroyArray(krCreateDoubleScalar(1)); },
       kStorageLockTakes},
      {"a call's scalar result, dropped after the call",
       [] {
         krArray* result = nullptr;
         {
           kr::CallScope scope;
           result = krCreateDoubleScalar(2);
         }
         krDestroyArray(result);
       },
       1 + kStorageLockTakes},
      {"a temporary made and dropped inside a call",
       [] {
         kr::CallScope scope;
         krDestroyArray(krCreateDoubleScalar(3));
       },
       kStorageLockTakes},
      {"five temporaries made and dropped by turns inside a call",
       [] {
         kr::CallScope scope;
         for (int i = 0; i < 5; ++i) krDestroyArray(krCreateDoubleScalar(i));
       },
       5 * kStorageLockTakes},
      {"a listing: a name written again, five nested calls' two results each dropped in the caller",
       [] {
         kr::CallScope caller;
         krArray* name = krCreateString("link");
         for (int link = 0; link < 5; ++link) {
           kr::rewriteString(name, link % 2 ? "odd" : "even");
           krArray* results[2] = {nullptr, nullptr};
           {
             kr::CallScope nested;
             results[0] = krCreateDoubleScalar(0);
             results[1] = krCreateDoubleScalar(link);
           }
           krDestroyArray(results[0]);
           krDestroyArray(results[1]);
         }
         krDestroyArray(name);
       },
       11 * kStorageLockTakes},
      // (Arrays too large to be kept for reuse, whose storage's making and
      // freeing take the lock on any thread: one kept for reuse would be
      // kept by the other thread and freed at its exit.)
      {"a call's array dropped by another thread while the call runs",
       [] {
         kr::CallScope scope;
         krArray* a = krCreateDoubleMatrix_730(10, 1, krREAL);
         std::thread([a] { krDestroyArray(a); }).join();
       },
       // (The drop, and the call's end, which takes the emptied place out.)
       2 + kFreshStorageLockTakes},
      {"an array made outside every call, dropped by another thread inside one",
       [] {
         krArray* a = krCreateDoubleMatrix_730(10, 1, krREAL);
         std::thread([a] {
           kr::CallScope scope;
           krDestroyArray(a);
         }).join();
       },
       // (The other thread's first scope takes a record for it, and its
       // exit gives the record up for the next thread.)
       2 + kFreshStorageLockTakes},
  };
  for (const Case& c : cases) {
    c.run();  // settled: the thread's spare records made
    const std::size_t before = kr::registryLockTakes();
    c.run();
    EXPECT_EQ(kr::registryLockTakes() - before, c.takes) << c.what;
  }
}

// A small array dropped in its call is kept for reuse, but is no live
// array: the live count, the record's count and a reclaim after a failure
// leave it out (one reclaimed would be kept twice, and two arrays made next
// would be one). One made again in a nested call belongs to that call, and
// passes back with its result; the next call, which may reuse the scope's
// record, finds none of the last one's arrays in it.
TEST_F(LibkrScope, ArraysDroppedInACallAreNeitherLiveNorReclaimed) {
  const std::size_t arrays = kr::liveArrayCount();
  {
    kr::CallScope outer;
    krCreateDoubleScalar(1);  // the call's own, reclaimed below
    krDestroyArray(krCreateDoubleScalar(2));
    EXPECT_EQ(outer.recordedArrays(), 1u);
    EXPECT_EQ(kr::liveArrayCount(), arrays + 1);
    krArray* result = nullptr;
    {
      kr::CallScope inner;
      result = krCreateDoubleScalar(3);
      EXPECT_EQ(inner.recordedArrays(), 1u);
      EXPECT_EQ(outer.recordedArrays(), 1u);
      krDestroyArray(krCreateDoubleScalar(4));
      EXPECT_EQ(inner.recordedArrays(), 1u);
      EXPECT_EQ(kr::liveArrayCount(), arrays + 2);
    }
    EXPECT_EQ(outer.recordedArrays(), 2u);
    EXPECT_EQ(krGetScalar(result), 3);
    krDestroyArray(krCreateDoubleScalar(5));
    EXPECT_EQ(kr::liveArrayCount(), arrays + 2);
    // The call fails now: its two arrays go back, and no spare.
    EXPECT_EQ(outer.reclaim(), 2u);
    EXPECT_EQ(outer.recordedArrays(), 0u);
    EXPECT_EQ(kr::liveArrayCount(), arrays);
    std::vector<krArray*> again;
    for (int i = 0; i < 10; ++i) again.push_back(krCreateDoubleScalar(10 + i));
    EXPECT_EQ(std::set<krArray*>(again.begin(), again.end()).size(), again.size()) << "an array made twice";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(krGetScalar(again[i]), 10 + i);
    EXPECT_EQ(outer.recordedArrays(), 10u);
    EXPECT_EQ(kr::liveArrayCount(), arrays + 10);
    for (krArray* a : again) krDestroyArray(a);
    EXPECT_EQ(outer.recordedArrays(), 0u);
    EXPECT_EQ(kr::liveArrayCount(), arrays);
  }
  EXPECT_EQ(kr::liveArrayCount(), arrays);
  for (int call = 0; call < 3; ++call) {
    kr::CallScope next;
    EXPECT_EQ(next.recordedArrays(), 0u);
    krCreateDoubleScalar(call);
    krDestroyArray(krCreateDoubleScalar(-call));
    EXPECT_EQ(next.recordedArrays(), 1u);
    EXPECT_EQ(kr::liveArrayCount(), arrays + 1);
    EXPECT_EQ(next.reclaim(), 1u);
  }
  EXPECT_EQ(kr::liveArrayCount(), arrays);
}

// A thread that drops each array handed to it while the thread that hands
// them goes on, until finished.
class Dropper {
public:
  Dropper()
      : thread_([this] {
          while (!done_.load() || handed_.load()) {
            if (krArray* a = handed_.exchange(nullptr)) krDestroyArray(a);
          }
        }) {}
  ~Dropper() { finish(); }
  void hand(krArray* a) {
    krArray* expected = nullptr;
    while (!handed_.compare_exchange_weak(expected, a)) expected = nullptr;
  }
  // Returns once all it was handed is dropped.
  void finish() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

private:
  std::atomic<krArray*> handed_{nullptr};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: started once the rest is made
};

// Arrays a call makes may be dropped by another thread while the call is
// still running, while the call's thread makes and drops others: the other
// thread, which has no scope of its own, empties their places in the
// call's record under the lock, and the call's thread, which alone changes
// the record's list, finds them empty.
TEST_F(LibkrScope, ArraysOfOneThreadsCallDroppedByAnother) {
  const std::size_t arrays = kr::liveArrayCount();
  constexpr int kRounds = 2000;
  Dropper dropper;
  for (int round = 0; round < kRounds; ++round) {
    kr::CallScope scope;
    krArray* kept = krCreateDoubleScalar(round);
    dropper.hand(krCreateDoubleScalar(-round));
    krDestroyArray(krCreateDoubleScalar(0));
    EXPECT_LE(scope.recordedArrays(), 2u);
    krDestroyArray(kept);
  }
  dropper.finish();
  EXPECT_EQ(kr::liveArrayCount(), arrays);
}

// Another thread may take arrays a running call made, nested in another
// call: drop them, or store them in a cell of its own. What it took leaves
// the call's record (the record's count, the call's reclaim and its
// caller's after it ends pass it by), and a cell keeps what it took; many
// taken in one call (more than a thread keeps places for) leave the count
// right, and what the call still holds is reclaimed whole.
TEST_F(LibkrScope, ArraysANestedCallMadeTakenByAnotherThread) {
  const std::size_t arrays = kr::liveArrayCount();
  krArray* cell = nullptr;
  {
    kr::CallScope outer;
    krArray* own = krCreateDoubleScalar(1);
    {
      kr::CallScope nested;
      krArray* dropped = krCreateDoubleScalar(2);
      krArray* stored = krCreateDoubleScalar(3);
      krArray* left = krCreateDoubleScalar(4);
      std::thread([&] {
        krDestroyArray(dropped);
        cell = krCreateCellMatrix_730(1, 1);
        krSetCell_730(cell, 0, stored);
      }).join();
      EXPECT_EQ(nested.recordedArrays(), 1u);
      EXPECT_EQ(krGetScalar(left), 4);
      EXPECT_EQ(kr::liveArrayCount(), arrays + 4);  // own, left, the cell and what it holds
    }
    EXPECT_EQ(outer.recordedArrays(), 2u);
    // Many more taken by turns, each dropped by a thread that keeps going.
    constexpr int kTaken = 2000;
    Dropper dropper;
    for (int i = 0; i < kTaken; ++i) {
      kr::CallScope nested;
      dropper.hand(krCreateDoubleScalar(i));
    }
    dropper.finish();
    EXPECT_EQ(outer.recordedArrays(), 2u);
    EXPECT_EQ(kr::liveArrayCount(), arrays + 4);
    EXPECT_EQ(krGetScalar(own), 1);
    // The call fails: what it still holds goes, the cell's element stays.
    EXPECT_EQ(outer.reclaim(), 2u);
    EXPECT_EQ(kr::liveArrayCount(), arrays + 2);
  }
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(krGetScalar(krGetCell_730(cell, 0)), 3);
  krDestroyArray(cell);
  EXPECT_EQ(kr::liveArrayCount(), arrays);
}

// Calls on several threads at once meet at the lock (some wait for it);
// every thread's record stays its own, and what each made is gone at the end.
TEST_F(LibkrScope, CallsOnSeveralThreadsAtOnce) {
  const std::size_t arrays = kr::liveArrayCount(), blocks = kr::liveBlockCount();
  auto calls = [] {
    for (int call = 0; call < 3000; ++call) {
      kr::CallScope scope;
      krArray* kept = krCreateDoubleScalar(call);
      scope.keep(kept);
      krDestroyArray(krCreateDoubleScalar(-1));
      krCreateDoubleMatrix_730(2, 2, krREAL);
      krMalloc(24);
      EXPECT_EQ(scope.recordedArrays(), 2u);
      EXPECT_EQ(scope.recordedBlocks(), 1u);
      EXPECT_EQ(scope.reclaim(), 2u);
      EXPECT_EQ(krGetScalar(kept), call);
      krDestroyArray(kept);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(calls);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kr::liveArrayCount(), arrays);
  EXPECT_EQ(kr::liveBlockCount(), blocks);
}

// The live count is exact whichever way an array passes between the calls'
// records and the rest (the count keeps the two apart): made inside a call
// and dropped in it or after it, on the same thread or on another; made
// outside every call and dropped inside one; handed from a nested call to
// its caller and dropped there; made inside a call and taken into a cell
// made outside, the cell dropped after the call.
TEST_F(LibkrScope, TheLiveCountFollowsArraysInAndOutOfCalls) {
  // The call a case's array is made in, when it is dropped in it too.
  static std::unique_ptr<kr::CallScope> running;
  struct Case {
    const char* what;
    krArray* (*make)();             // the array (or what holds it), counted once more
    void (*drop)(krArray*);
  };
  const Case cases[] = {
      {"made in a call, dropped after it",
       [] {
         kr::CallScope scope;
         return krCreateDoubleScalar(1);
       },
       [](krArray* a) { krDestroyArray(a); }},
      {"made in a call, dropped after it on another thread",
       [] {
         kr::CallScope scope;
         return krCreateDoubleScalar(2);
       },
       [](krArray* a) { std::thread([a] { krDestroyArray(a); }).join(); }},
      {"made outside every call, dropped inside one",
       [] { return krCreateDoubleScalar(3); },
       [](krArray* a) {
         kr::CallScope scope;
         krDestroyArray(a);
       }},
      {"made in a call, dropped in it",
       [] {
         running = std::make_unique<kr::CallScope>();
         return krCreateDoubleScalar(4);
       },
       [](krArray* a) {
         krDestroyArray(a);
         running.reset();
       }},
      {"made in a call, dropped in it by another thread",
       [] {
         running = std::make_unique<kr::CallScope>();
         return krCreateDoubleScalar(5);
       },
       [](krArray* a) {
         std::thread([a] { krDestroyArray(a); }).join();
         running.reset();
       }},
      {"made in a nested call, dropped in its caller",
       [] {
         running = std::make_unique<kr::CallScope>();
         kr::CallScope inner;
         return krCreateDoubleScalar(6);
       },
       [](krArray* a) {
         krDestroyArray(a);
         running.reset();
       }},
      {"made in a call, taken into a cell made outside",
       [] {
         krArray* cell = krCreateCellMatrix_730(1, 1);
         kr::CallScope scope;
         krSetCell_730(cell, 0, krCreateDoubleScalar(7));
         return cell;
       },
       [](krArray* cell) { krDestroyArray(cell); }},
      {"made in a call on a thread that has ended since, dropped here",
       [] {
         krArray* a = nullptr;
         std::thread([&a] {
           kr::CallScope scope;
           krDestroyArray(krCreateDoubleScalar(-8));
           a = krCreateDoubleScalar(8);
         }).join();
         return a;
       },
       [](krArray* a) { krDestroyArray(a); }},
      {"made here, dropped in a call on a thread that ends after it",
       [] { return krCreateDoubleScalar(9); },
       [](krArray* a) {
         std::thread([a] {
           kr::CallScope scope;
           krDestroyArray(a);
           krDestroyArray(krCreateDoubleScalar(-9));
         }).join();
       }},
  };
  for (const Case& c : cases) {
    const std::size_t arrays = kr::liveArrayCount();
    krArray* a = c.make();
    EXPECT_GT(kr::liveArrayCount(), arrays) << c.what;
    c.drop(a);
    EXPECT_EQ(kr::liveArrayCount(), arrays) << c.what;
  }
}

TEST_F(LibkrAllocation, FailuresRaiseOrReturnNullByForm) {
  const size_t blocks = kr::liveBlockCount();
  kr::failNthAllocation(1);
  EXPECT_EQ(krMallocEx(16), nullptr);
  void* p = krMallocEx(16);  // the injection fires once
  ASSERT_NE(p, nullptr);
  kr::failNthAllocation(1);
  EXPECT_EQ(krReallocEx(p, 64), nullptr);  // the old block stays valid
  krFreeEx(p);

  // A failed growth of an array's own block leaves the array as it was.
  krArray* a = krCreateDoubleScalar(5);
  kr::failNthAllocation(1);
  EXPECT_EQ(krReallocEx(krGetPr(a), 1024), nullptr);
  EXPECT_EQ(krGetScalar(a), 5);
  double* grown = static_cast<double*>(krReallocEx(krGetPr(a), 1024));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(krGetPr(a), grown);
  EXPECT_EQ(grown[0], 5);
  krDestroyArray(a);

  kr::failNthAllocation(2);
  kr::Error e = caught([] {
    void* first = krMalloc(8);
    krFree(first);
    krMalloc(8);
  });
  EXPECT_EQ(e.number(), 18);
  kr::failNthAllocation(1);
  EXPECT_EQ(caught([] { krCreateDoubleMatrix_730(2, 2, krREAL); }).number(), 18);
  kr::failNthAllocation(1);
  EXPECT_EQ(caught([] { krCallocExCheck(2, 2); }).number(), 18);

  EXPECT_EQ(krCallocEx(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(caught([] { krCreateDoubleMatrix_730(SIZE_MAX / 4, 4, krREAL); }).number(), 18);
  EXPECT_EQ(kr::liveBlockCount(), blocks);
}

TEST_F(LibkrAllocation, SizeChecksHonourOverflowAndTheLimit) {
  size_t count = 0;
  EXPECT_TRUE(krCheckMN_nothrow(1000, 1000, 8, &count));
  EXPECT_EQ(count, 1000000u);
  EXPECT_FALSE(krCheckMN_nothrow(SIZE_MAX / 2, 3, 1, &count));
  EXPECT_FALSE(krCheckMN_nothrow(1u << 20, 1u << 20, 1u << 30, nullptr));
  EXPECT_TRUE(krCheckMN_nothrow(0, SIZE_MAX, 8, &count));
  EXPECT_EQ(count, 0u);

  kr::setAllocationLimit(1 << 20);
  EXPECT_TRUE(krCheckMN_nothrow(128, 1024, 8, nullptr));
  EXPECT_FALSE(krCheckMN_nothrow(129, 1024, 8, nullptr));
  EXPECT_EQ(caught([] { krCheckMN(129, 1024, 8); }).number(), 18);
  EXPECT_EQ(krMallocEx((1 << 20) + 1), nullptr);
  krCheckMN(128, 1024, 8);

  EXPECT_EQ(krSetErrorMode(0), 0);
  EXPECT_EQ(krSetErrorMode(1), 0);
  EXPECT_EQ(krSetErrorMode(0), 1);
}

// Physical memory plus swap as /proc/meminfo gives them, in bytes.
size_t machineMemory() {
  std::ifstream in("/proc/meminfo");
  std::map<std::string, size_t> kib;
  std::string key, unit;
  size_t value = 0;
  while (in >> key >> value) {
    kib[key] = value;
    std::getline(in, unit);
  }
  return (kib.at("MemTotal:") + kib.at("SwapTotal:")) * 1024;
}

// A block larger than the machine could ever back is refused before any of
// it is reserved, by every allocating form; up to that size a block is
// only judged by the kernel, as before, where the machine's memory is what
// sets the bound (a process or control group limit below it sets a lower
// one).
TEST_F(LibkrAllocation, NoBlockLargerThanTheMachineHasIsHandedOut) {
  static const size_t machine = machineMemory();
  const size_t blocks = kr::liveBlockCount(), arrays = kr::liveArrayCount();
  if (korvel::platform::memoryRoom().limit == korvel::platform::MemoryLimit::machine) {
    EXPECT_TRUE(krCheckMN_nothrow(machine, 1, 1, nullptr));
  }
  EXPECT_FALSE(krCheckMN_nothrow(machine + 1, 1, 1, nullptr));
  EXPECT_FALSE(krCheckMN_nothrow(machine / 8 + 1, 1, 8, nullptr));

  static void* small = nullptr;
  small = krMalloc(16);
  std::memset(small, 7, 16);
  EXPECT_EQ(krMallocEx(machine + 1), nullptr);
  EXPECT_EQ(krCallocEx(machine / 8 + 1, 8), nullptr);
  EXPECT_EQ(krReallocEx(small, machine + 1), nullptr);

  using Form = void (*)();
  const Form raising[] = {
      [] { krMalloc(machine + 1); },
      [] { krCalloc(machine / 8 + 1, 8); },
      [] { krRealloc(small, machine + 1); },
      [] { krMallocExCheck(machine + 1); },
      [] { krCallocExCheck(1, machine + 1); },
      [] { krCheckMN(machine / 2 + 1, 2, 1); },
      [] { krCreateDoubleMatrix_730(machine / 8 + 1, 1, krREAL); },
      [] { krCreateNumericMatrix_730(1, machine / 2 + 1, krINT16_CLASS, krREAL); },
      [] { krCreateUninitNumericMatrix(machine / 4 + 1, 1, krSINGLE_CLASS, krREAL); },
      [] {
        const size_t dims[] = {machine / 16 + 1, 2};
        krCreateNumericArray_730(2, dims, krUINT64_CLASS, krREAL);
      },
      [] {
        const size_t dims[] = {1, machine + 1};
        krCreateLogicalArray_730(2, dims);
      },
      [] {
        const size_t dims[] = {machine / 2 + 1, 1};
        krCreateCharArray_730(2, dims);
      },
  };
  for (size_t i = 0; i < std::size(raising); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(caught(raising[i]).number(), 18);
  }
  // The block whose growth failed stays valid.
  EXPECT_EQ(static_cast<unsigned char*>(small)[15], 7);
  krFree(small);
  EXPECT_EQ(kr::liveBlockCount(), blocks);
  EXPECT_EQ(kr::liveArrayCount(), arrays);
}

TEST_F(LibkrAllocation, FreeIgnoresWhatItDidNotHandOut) {
  const size_t blocks = kr::liveBlockCount();
  void* p = krMalloc(8);
  krFree(p);
  krFree(p);  // a second free is harmless
  int local = 0;
  krFree(&local);
  krFree(nullptr);
  EXPECT_EQ(krReallocEx(&local, 16), nullptr);
  EXPECT_EQ(caught([] {
              int other = 0;
              krRealloc(&other, 16);
            }).identifier(),
            "KORVEL:foreignBlock");
  EXPECT_EQ(kr::liveBlockCount(), blocks);
}

TEST(LibkrNumbers, Constants) {
  EXPECT_EQ(krGetEps(), 0x1p-52);
  EXPECT_TRUE(krIsInf(krGetInf()) && krIsInf(-krGetInf()));
  EXPECT_TRUE(krIsNaN(krGetNaN()));
  EXPECT_FALSE(krIsFinite(krGetNaN()));
  EXPECT_TRUE(krIsFinite(1e308));
}

TEST(LibkrExports, TheProxyTableIsExportedWithCLinkage) {
  const std::vector<std::string> names = {
#define KORVEL_LIBKR_ENTRY(name, family, unbound) #name,
#include "entries/libkr.def"
  };
  ASSERT_EQ(names.size(), 141u);
  // The library this test is linked with, wherever the loader found it.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&krGetM), &info), 0);
  ASSERT_STREQ(std::strrchr(info.dli_fname, '/'), "/libkr.dll");
  auto r = korvel::test::runProcess({"/usr/bin/nm", "-D", "--defined-only", info.dli_fname});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> exported;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) exported.insert(line.substr(line.rfind(' ') + 1));
  for (const auto& n : names) EXPECT_TRUE(exported.count(n)) << n << " is not exported";
  for (const auto& n : exported)
    EXPECT_TRUE(n.rfind("kr", 0) == 0 || n.find("6korvel2kr") != std::string::npos) << "unexpected export " << n;
}

}  // namespace
