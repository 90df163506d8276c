#pragma once
// The C++ side of libkr that hosts and tests use: the raised-error type, the
// warning log, the call scope that reclaims what a failed call left behind,
// and test seams. Exported from libkr.dll.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "libkr.h"

namespace korvel::kr {

// What the raising calls throw. It is caught by the host at its call
// boundary and never allowed through a C or Fortran frame (see libkr.h).
class KORVEL_EXPORT Error : public std::exception {
 public:
  Error(std::string identifier, std::string message, int number = 0);
  ~Error() override;
  const char* what() const noexcept override;  // the message
  const std::string& identifier() const noexcept { return identifier_; }
  const std::string& message() const noexcept { return message_; }
  // The numbered message it came from, 0 for the others.
  int number() const noexcept { return number_; }

 private:
  std::string identifier_;
  std::string message_;
  int number_;
};

// Raises an Error with a ready text (no formatting).
[[noreturn]] KORVEL_EXPORT void raise(const std::string& identifier, const std::string& message);

struct Warning {
  std::string identifier;  // empty for a warning without one
  std::string message;
};

// The process-wide warning log, oldest first. Warnings of libkr land here;
// other environment libraries add theirs with recordWarning.
KORVEL_EXPORT void recordWarning(const std::string& identifier, const std::string& message);
KORVEL_EXPORT std::vector<Warning> warnings();
// How many the log holds, and those from position first on: a caller that
// noted the count before some work reads only what the work added, however
// long the log has grown. A log shorter than first was cleared since, so
// all of it is new.
KORVEL_EXPORT std::size_t warningCount();
KORVEL_EXPORT std::vector<Warning> warningsSince(std::size_t first);
KORVEL_EXPORT std::vector<Warning> takeWarnings();  // read and clear
KORVEL_EXPORT void clearWarnings();

// Records, for the calling thread, the arrays created and the blocks
// allocated with krMalloc/krCalloc/krRealloc (and their Ex forms) while it is
// the innermost scope. What leaves the caller's hands leaves the record: an
// array destroyed or stored in a cell or field, a block freed or handed to an
// array with a Set call.
//
// A host runs a call as:
//   CallScope scope;
//   try { handler(nlhs, plhs, nrhs, prhs); for (results) scope.keep(plhs[i]); }
//   catch (const Error& e) { scope.reclaim(); ...report e... }
// reclaim() destroys and frees everything still recorded except what was
// kept. At destruction, whatever is still recorded (kept results included)
// passes to the enclosing scope, since the enclosing call now holds it; with
// no enclosing scope it is simply forgotten.
class KORVEL_EXPORT CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The array is handed back to the caller: reclaim() leaves it alone.
  void keep(const krArray* a);
  // Destroys the recorded arrays and frees the recorded blocks that were
  // not kept; returns how many things it released.
  std::size_t reclaim();
  std::size_t recordedArrays() const;
  std::size_t recordedBlocks() const;

  struct State;

 private:
  State* state_;
};

// One element of a numeric, logical or char data block as a number (int64
// and uint64 exactly); 0 for a null block or another class.
KORVEL_EXPORT long double elementValue(krClassID cls, const void* data, std::size_t i);

// A header-only array: class and dimensions, no data (null data blocks;
// cells with empty elements, structures without fields). The data-file
// library describes stored variables with it without reading their data.
KORVEL_EXPORT krArray* createHeaderOnly(krClassID cls, std::size_t ndim, const std::size_t* dims);

// The bytes of one element's data of an array of the class: logical, char
// and the numeric classes; 0 for a class whose elements are arrays (cell,
// structure, object) or that holds no data of its own.
KORVEL_EXPORT std::size_t dataElementBytes(krClassID cls);

// Whether the caller's hold on a is the only one: no cell or structure
// holds it and no other array shares its data or that of an element of it
// (a shared-data copy, a copy of a field). An array a caller made and
// handed to a function it called is then the caller's alone again, to
// write in place: whatever the function kept of it was a deep copy.
KORVEL_EXPORT bool heldAlone(const krArray* a);
// Writes text (UTF-8, read as krCreateString reads it) into a, a char
// array held alone (heldAlone) whose block has room for it, which becomes
// the text's one row; false, a left as it was, for any other array or a
// longer text. Allocates nothing and never raises.
KORVEL_EXPORT bool rewriteString(krArray* a, const char* text);

// ------------------------------------------------------------- text codec
// The one conversion between the local code page (UTF-8 on this platform)
// and the 16-bit characters of char arrays. libkr's text calls and libbk's
// code-page conversions share it, so text round-trips between the two. A
// character outside the basic plane is a surrogate pair in UTF-16 and four
// bytes in UTF-8. Malformed UTF-8 decodes as Unicode recommends (and
// Python, ICU and browsers do): each maximal subpart, the longest start of
// a well-formed sequence or else a single byte, becomes one U+FFFD. So a
// sequence cut short ("E2 82" before "A") is one U+FFFD and the byte after
// it is read afresh, while a stray continuation byte, each byte of an
// overlong form, of an encoded surrogate or of a value above U+10FFFF, and
// the bytes C0, C1 and F5 to FF are one U+FFFD each. A lone surrogate
// encodes as U+FFFD.

// Decodes text into out (when not null, room for the result) and returns
// the number of UTF-16 units.
KORVEL_EXPORT std::size_t decodeUtf8(std::string_view text, char16_t* out);
// Encodes the leading characters of text that fit whole in room bytes into
// out (when not null; no NUL) and returns the number of bytes. A surrogate
// pair is encoded whole or not at all. *consumed (when not null) receives
// the units encoded: text.size() when all of it fitted.
KORVEL_EXPORT std::size_t encodeUtf8(std::u16string_view text, char* out, std::size_t room,
                                     std::size_t* consumed = nullptr);

// Whether every character of text has a UTF-8 of its own (no unpaired
// surrogate) and, unless nulAllowed, none is U+0000: what a file format
// that ends its text at a NUL, or the local code page, can take whole.
KORVEL_EXPORT bool isStorableText(std::u16string_view text, bool nulAllowed = false);
// The bytes of a UTF-8 text cut at its end that hold whole characters: a
// sequence the cut left without its last bytes is dropped, so the text does
// not end in a replacement character it never held.
KORVEL_EXPORT std::size_t wholeUtf8Length(std::string_view text);

// Single-byte code pages of file formats older than Unicode: PNG's tEXt
// and zTXt chunks hold ISO 8859-1 (Latin-1), JPEG 2000's comment markers of
// registration value 1 ISO 8859-15 (Latin-9). Every byte is one character.
enum class CodePage { latin1, latin9 };
// The characters of the bytes, one UTF-16 unit each.
KORVEL_EXPORT std::u16string decodeCodePage(CodePage page, std::string_view bytes);
// The bytes of the characters into *out (when not null); false, with *out
// untouched, when a character has no byte in the code page (a surrogate
// never has one).
KORVEL_EXPORT bool encodeCodePage(CodePage page, std::u16string_view text, std::string* out);

// ------------------------------------------------------------- test seams
// Arrays created and not yet destroyed (cells and fields count as arrays).
KORVEL_EXPORT std::size_t liveArrayCount();
// Blocks of the krMalloc family not yet freed (array storage excluded).
KORVEL_EXPORT std::size_t liveBlockCount();
// How often the library's one lock was taken since the process began. An
// array made, dropped or handed back from a nested call on the thread whose
// scope records it does not take it, nor does a nested scope's end; an
// outermost scope's end that still records arrays takes it once, as does a
// thread dropping (or storing in a cell) an array another thread's scope
// records, and a thread's first scope.
KORVEL_EXPORT std::size_t registryLockTakes();
// The nth allocation from now (1 = the next) fails: array storage and every
// krMalloc-family call count. 0 switches the injection off.
KORVEL_EXPORT void failNthAllocation(std::size_t n);
// Allocations (and krCheckMN/krCheckMN_nothrow tests) above this many bytes
// fail. 0 means no limit, the default.
KORVEL_EXPORT void setAllocationLimit(std::size_t bytes);

}  // namespace korvel::kr
