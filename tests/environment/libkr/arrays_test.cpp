// Arrays of the array library: text, conversions, shared data, sparse
// storage, cells and structures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "libkr.h"
#include "libkr_host.h"
#include "test_support.h"

extern "C" int libkrFromC(char* out, size_t outlen);

namespace {

using korvel::kr::Error;

// Destroys on scope exit, so a failing assertion leaks nothing under ASan.
struct Owned {
  krArray* a;
  explicit Owned(krArray* p) : a(p) {}
  ~Owned() { krDestroyArray(a); }
  // A copy would destroy the same array twice.
  Owned(const Owned&) = delete;
  // Lets an Owned be passed straight to the library while ownership stays here, so it must not be
  // handed to a call that takes the array over, such as krSetCell_730.
  operator krArray*() const { return a; }
};

// Takes a plain function pointer, so the lambdas passed in cannot capture; tests that need a
// second array reach it through a static variable. Answers "" when nothing is raised.
std::string raisedId(void (*f)(krArray*), krArray* a) {
  try {
    f(a);
  } catch (const Error& e) {
    return e.identifier();
  }
  return "";
}

// Values are in column order, and re must not hold more than m*n of them, since the copy length
// comes from the vector. A non-empty im makes the array complex even if it is all zeros, which the
// krFreeImagIfZero tests depend on.
krArray* doubles(size_t m, size_t n, std::vector<double> re, std::vector<double> im = {}) {
  krArray* a = krCreateDoubleMatrix_730(m, n, im.empty() ? krREAL : krCOMPLEX);
  std::memcpy(krGetPr(a), re.data(), re.size() * sizeof(double));
  if (!im.empty()) std::memcpy(krGetPi(a), im.data(), im.size() * sizeof(double));
  return a;
}

// Empty when the array has no such part. It reads rows times columns values, so it suits full
// arrays only: sampleSparse has 9 elements but room for 6 stored ones.
std::vector<double> values(const krArray* a, bool imag = false) {
  const double* p = imag ? krGetPi(a) : krGetPr(a);
  return p ? std::vector<double>(p, p + krGetNumberOfElements(a)) : std::vector<double>{};
}

// 3-by-3 sparse [1 0 4; 0 0 5; 2 3 0] in compressed columns.
krArray* sampleSparse(krComplexity cx = krREAL) {
  // Capacity 6 for five entries leaves one spare slot, which a later test fills to show that it is
  // ignored. Column k owns entries jc[k] up to but not including jc[k+1]: column 0 has entries 0
  // and 1, that is 1 in row 0 and 2 in row 2; column 2 has entries 3 and 4.
  krArray* s = krCreateSparse_730(3, 3, 6, cx);
  size_t ir[] = {0, 2, 2, 0, 1};
  size_t jc[] = {0, 2, 3, 5};
  double pr[] = {1, 2, 3, 4, 5};
  std::memcpy(krGetIr_730(s), ir, sizeof ir);
  std::memcpy(krGetJc_730(s), jc, sizeof jc);
  std::memcpy(krGetPr(s), pr, sizeof pr);
  // Entry 4 is the value 5 at row 1, column 2; the other imaginary parts stay at the zeros the
  // array was created with.
  if (cx == krCOMPLEX) krGetPi(s)[4] = -7;
  return s;
}

TEST(LibkrText, GetStringCutsToTheBuffer) {
  Owned hello(krCreateString("hello"));
  // The length counts the terminator: "hello" needs 6, while 5 leaves room for "hell" and returns
  // 1 to report the cut.
  struct Case {
    size_t buflen;
    const char* want;
    int rc;
  } cases[] = {{6, "hello", 0}, {7, "hello", 0}, {5, "hell", 1}, {2, "h", 1}, {1, "", 1}};
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(krGetString_730(hello, buf, c.buflen), c.rc) << c.buflen;
    EXPECT_STREQ(buf, c.want) << c.buflen;
    EXPECT_EQ(buf[c.buflen], 'X') << "wrote past the buffer of " << c.buflen;
  }
  // With length 0 there is no room even for a terminator, so nothing may be written, yet the
  // result is still 1.
  char untouched = 'X';
  EXPECT_EQ(krGetString_730(hello, &untouched, 0), 1);
  EXPECT_EQ(untouched, 'X');

  char buf[8];
  // An array that holds no text fails with 1 but still leaves a terminated, empty string.
  Owned number(krCreateDoubleScalar(1));
  EXPECT_EQ(krGetString_700(number, buf, 8), 1);
  EXPECT_STREQ(buf, "");
}

TEST(LibkrText, TheHeaderServesCModules) {
  char buf[4];
  EXPECT_EQ(libkrFromC(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "fro");
}

TEST(LibkrText, CharMatricesTextsAndComparison) {
  const char* rows[] = {"ab", "cde"};
  // The rows become "ab " and "cde"; read down the columns they give a, c, then b, d, then blank,
  // e.
  Owned m(krCreateCharMatrixFromStrings_730(2, rows));
  ASSERT_EQ(krGetM(m), 2u);
  ASSERT_EQ(krGetN(m), 3u);
  char* text = krArrayToString(m);  // column order, blank padded
  EXPECT_STREQ(text, "acbd e");
  krFree(text);

  // One 16-bit character can need several bytes: U+20AC goes out as three, so the text is longer
  // than the element count.
  Owned wide(krCreateCharArray_730(2, std::vector<size_t>{1, 2}.data()));
  krGetChars(wide)[0] = u'\u20ac';
  krGetChars(wide)[1] = 'x';
  text = krArray2String(wide);
  EXPECT_STREQ(text, "\xE2\x82\xACx");
  krFree(text);

  Owned word(krCreateString("Fro"));
  EXPECT_EQ(krTxtCmp(word, "Fro"), 0);
  EXPECT_NE(krTxtCmp(word, "fro"), 0);  // letter case counts
  EXPECT_NE(krTxtCmp(word, "Fr"), 0);
  EXPECT_NE(krTxtCmp(word, "From"), 0);
  Owned number(krCreateDoubleScalar(0));
  // A numeric array matches no text, not even the empty one, and has no text to give.
  EXPECT_NE(krTxtCmp(number, ""), 0);
  EXPECT_EQ(krArrayToString(number), nullptr);

  // The counted form keeps an embedded NUL, where a terminated string would end after "a".
  Owned bytes(krCreateStringFromNChars_730("a\0b", 3));
  EXPECT_EQ(krGetNumberOfElements(bytes), 3u);
  EXPECT_EQ(krGetChars(bytes)[2], u'b');
}

// Built from the element count, so NUL characters inside the array are kept.
std::u16string charsOf(const krArray* a) { return std::u16string(krGetChars(a), krGetNumberOfElements(a)); }

TEST(LibkrText, Utf8RoundTripsThroughSixteenBitCharacters) {
  // Some literals are split, as in "\xC3\x9F" "e", because a hex escape takes every hex digit
  // after it and would swallow the e.
  const struct {
    const char* utf8;
    std::u16string chars;
  } cases[] = {
      {"Gr\xC3\xB6\xC3\x9F" "e", u"Gr\u00F6\u00DFe"},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // U+1F600, outside the basic plane
      {"a\xE2\x82\xAC \xF0\x9F\x98\x80\xC3\x9F\xF4\x8F\xBF\xBFz", {u'a', 0x20AC, u' ', 0xD83D, 0xDE00, 0xDF, 0xDBFF, 0xDFFF, u'z'}},
      // ASCII is widened a byte a character; one byte beyond it, first or
      // last, has the whole text decoded.
      {"\x01~\x7F", {0x01, u'~', 0x7F}},
      {"a_group_member_name_of_forty_characters_", u"a_group_member_name_of_forty_characters_"},
      {"member_\xC3\xA9", u"member_\u00E9"},
      {"\xC2\x80member", u"\u0080member"},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.utf8;
    Owned a(krCreateString(c.utf8));
    EXPECT_EQ(charsOf(a), c.chars) << bytes;
    Owned counted(krCreateStringFromNChars_730(bytes.data(), bytes.size()));
    EXPECT_EQ(charsOf(counted), c.chars) << bytes;

    char* whole = krArrayToString(a);
    EXPECT_EQ(std::string(whole), bytes);
    krFree(whole);
    // Exactly one byte more than the text, so the call must fill the buffer completely and still
    // return 0; the comparison below includes the terminator.
    std::string buf(bytes.size() + 1, 'X');
    EXPECT_EQ(krGetString_730(a, buf.data(), buf.size()), 0) << bytes;
    EXPECT_EQ(buf, bytes + '\0');
    EXPECT_EQ(krTxtCmp(a, c.utf8), 0) << bytes;
    // One byte less is either a shorter text or a cut sequence, and neither may compare equal.
    EXPECT_NE(krTxtCmp(a, bytes.substr(0, bytes.size() - 1).c_str()), 0) << bytes;
  }

  const char* rows[] = {"Gr\xC3\xB6\xC3\x9F" "e", "\xF0\x9F\x98\x80"};
  Owned m(krCreateCharMatrixFromStrings_730(2, rows));
  ASSERT_EQ(krGetN(m), 5u);  // padded to the longer row in characters
  // The rows have 5 and 2 characters, the surrogate pair counting as two. Column order alternates
  // between them, and blanks fill the second row from its third column on.
  EXPECT_EQ(charsOf(m), (std::u16string{u'G', 0xD83D, u'r', 0xDE00, 0xF6, u' ', 0xDF, u' ', u'e', u' '}));
}

TEST(LibkrText, CutsKeepWholeCharactersAndPairs) {
  // "G", "o-umlaut" (2 bytes), U+1F600 (4 bytes, a pair), "!" : 1+2+4+1 bytes.
  Owned a(krCreateString("G\xC3\xB6\xF0\x9F\x98\x80!"));
  // The pair takes two elements, so 8 bytes of UTF-8 become 5 characters.
  ASSERT_EQ(krGetNumberOfElements(a), 5u);
  // Length 7 leaves 6 bytes for text: G and the o-umlaut take 3, and the pair needs 4 more, so it
  // is dropped whole. Length 3 leaves 2 bytes, which hold G but not the two-byte character after
  // it.
  const struct {
    size_t buflen;
    std::string want;
    int rc;
  } cases[] = {{9, "G\xC3\xB6\xF0\x9F\x98\x80!", 0}, {8, "G\xC3\xB6\xF0\x9F\x98\x80", 1},
               {7, "G\xC3\xB6", 1}, {5, "G\xC3\xB6", 1}, {4, "G\xC3\xB6", 1},
               {3, "G", 1}, {2, "G", 1}, {1, "", 1}};
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(krGetString_730(a, buf, c.buflen), c.rc) << c.buflen;
    EXPECT_EQ(std::string(buf), c.want) << c.buflen;
    EXPECT_EQ(buf[c.buflen], 'X') << "wrote past the buffer of " << c.buflen;
    std::memset(buf, 'X', sizeof buf);
    // Given the same room without the terminator's byte, krGetNChars_730 must stop at the same
    // character but add no terminator, so the byte after the text is still 'X'.
    krGetNChars_730(a, buf, c.buflen - 1);
    EXPECT_EQ(std::string(buf, c.want.size()), c.want) << c.buflen;
    EXPECT_EQ(buf[c.want.size()], 'X') << c.buflen;
  }
}

TEST(LibkrText, StorableTextAndWholeCharactersOfACutText) {
  using korvel::kr::isStorableText;
  // The flags are the results without and with NUL allowed. Allowing NUL rescues just the text
  // with an embedded NUL; a surrogate without its partner, or a pair in the wrong order, is
  // refused both ways.
  const struct {
    std::u16string text;
    bool plain, nulAllowed;
  } texts[] = {{u"", true, true},           {u"ab\u00e9", true, true},     {u"\U0001F600", true, true},
               {std::u16string(u"a\0b", 3), false, true}, {u"\xD83D", false, false}, {u"\xDE00x", false, false},
               {u"x\xD83Dy", false, false}, {u"\xDE00\xD83D", false, false}};
  for (const auto& t : texts) {
    EXPECT_EQ(isStorableText(t.text), t.plain) << t.text.size();
    EXPECT_EQ(isStorableText(t.text, true), t.nulAllowed) << t.text.size();
  }
  // "G", o-umlaut (2 bytes), U+1F600 (4 bytes), "!" cut at every length.
  const std::string whole = "G\xC3\xB6\xF0\x9F\x98\x80!";
  // Indexed by the cut length. A cut at 2 falls inside the o-umlaut and keeps 1 byte; cuts at 4 to
  // 6 fall inside the four-byte character and keep 3; at 7 it is complete.
  const size_t kept[] = {0, 1, 1, 3, 3, 3, 3, 7, 8};
  for (size_t n = 0; n <= whole.size(); ++n) {
    EXPECT_EQ(korvel::kr::wholeUtf8Length(std::string_view(whole).substr(0, n)), kept[n]) << n;
  }
  // Bytes that begin no character are not the cut's to drop.
  EXPECT_EQ(korvel::kr::wholeUtf8Length("a\x80"), 2u);
  EXPECT_EQ(korvel::kr::wholeUtf8Length("\xFF\x80\x80\x80"), 4u);
}

TEST(LibkrText, MalformedTextBecomesTheReplacementCharacter) {
  // One U+FFFD per maximal subpart: the longest start of a well-formed
  // sequence, else one byte. A cut sequence does not swallow the byte after
  // it; an overlong form (2), an encoded surrogate (3) and a stray byte do
  // not begin one, so each of their bytes is a subpart.
  Owned in(krCreateString("x\xFFy\xC0\xAF\xED\xA0\x80z\xE2\x82"));
  // FF gives one replacement; C0 AF gives two and ED A0 80 three, hence the five in a row; the
  // unfinished E2 82 at the end is a single subpart and gives one.
  EXPECT_EQ(charsOf(in), std::u16string(u"x\uFFFDy\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz\uFFFD"));
  Owned asciiThenStray(krCreateString("member\x80"));
  EXPECT_EQ(charsOf(asciiThenStray), std::u16string(u"member\uFFFD"));
  Owned cut(krCreateString("\xE2\x82" "A"));
  EXPECT_EQ(charsOf(cut), std::u16string(u"\uFFFDA"));
  // The Unicode Standard's own example of the practice.
  Owned example(krCreateString("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"));
  // The subparts are F1 80 80, then E1 80, then C2, which makes three before b; after it every
  // stray 80 or BF counts by itself.
  EXPECT_EQ(charsOf(example), std::u16string(u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"));

  // Lone surrogates go out as U+FFFD; a pair in the wrong order is two.
  const std::u16string lone = {u'a', 0xD800, u'b', 0xDE00, 0xDC00, 0xD83D, u'c', 0xD83D};
  // Filled unit by unit, because decoding UTF-8 never yields a lone surrogate. After b come two
  // low halves and a high half followed by c, so none of them pair up and three replacements
  // result.
  Owned out(krCreateCharArray_730(2, std::vector<size_t>{1, lone.size()}.data()));
  std::copy(lone.begin(), lone.end(), krGetChars(out));
  const std::string fffd = "\xEF\xBF\xBD";
  char* text = krArrayToString(out);
  EXPECT_EQ(std::string(text), "a" + fffd + "b" + fffd + fffd + fffd + "c" + fffd);
  krFree(text);
}

// Two digits a byte, so E2 becomes "e2". Reading as unsigned char keeps the index into digits from
// going negative for bytes above 7F.
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}
// Writes the low byte first whatever the machine's byte order, to match Python's utf-16-le: U+20AC
// becomes "ac20".
std::string hexOf(const std::u16string& chars) {
  std::string le;
  for (char16_t c : chars) le += {char(c & 0xFF), char(c >> 8)};
  return hexOf(le);
}

// Python's decoder replaces by maximal subparts too: every malformed form
// decodes as it does.
TEST(LibkrText, MalformedTextDecodesAsPythonDoes) {
  // No entry may be empty: the script splits its input on whitespace, so a blank line would vanish
  // and the answers would no longer line up.
  const std::vector<std::string> inputs = {
      "\xE2\x82\x41", "\xC3", "\xC3\x41", "\xE2\x82", "\xE2", "\xE2\x41",            // cut 2 and 3 bytes
      "\xF0\x9F\x98", "\xF0\x9F\x98\x41", "\xF0\x9F", "\xF1\x80\x80\xE1\x80\xC2",      // cut 4 bytes
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80",     // overlong
      "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\x80\xED\xB0\x80",  // surrogates
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF", "\x80", "\xBF", "\x80\x80\x41",   // beyond, stray
      "\xC2\x80", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",     // well formed edges
      "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "\xF4\x8F\xBF\xC0\xE0\xA0"};
  std::string lines;
  for (const std::string& in : inputs) lines += hexOf(in) + "\n";
  // Both directions travel as hex, one text a line, so malformed bytes cannot be altered by the
  // text handling of the pipe.
  const auto python = korvel::test::runOracle(
      "import sys\n"
      "for line in sys.stdin.read().split():\n"
      "    print(bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-16-le').hex())\n",
      lines);
  ASSERT_EQ(python.exitCode, 0) << python.err;
  std::vector<std::string> expected;
  // Takes newline-terminated lines only; the count is checked next because the loop below indexes
  // both lists together.
  for (size_t at = 0, end; (end = python.out.find('\n', at)) != std::string::npos; at = end + 1)
    expected.push_back(python.out.substr(at, end - at));
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Owned a(krCreateStringFromNChars_730(inputs[i].data(), inputs[i].size()));
    EXPECT_EQ(hexOf(charsOf(a)), expected[i]) << hexOf(inputs[i]);
  }
}

// A char array holds a text only when the text is well-formed UTF-8 of
// exactly its characters.
TEST(LibkrText, TextCompareMatchesBytesNotReplacements) {
  // A malformed "\xFF" decodes to this same character, so comparing decoded texts would call them
  // equal. The comparison has to go by bytes, and only the real encoding EF BF BD matches.
  Owned replacement(krCreateCharArray_730(2, std::vector<size_t>{1, 1}.data()));
  krGetChars(replacement)[0] = 0xFFFD;
  EXPECT_NE(krTxtCmp(replacement, "\xFF"), 0);
  EXPECT_NE(krTxtCmp(replacement, "\xE2\x82"), 0);
  EXPECT_EQ(krTxtCmp(replacement, "\xEF\xBF\xBD"), 0);
  // Converted to text, a lone surrogate becomes EF BF BD, but the array does not hold that
  // character and must not match it, nor the encoded surrogate.
  Owned lone(krCreateCharArray_730(2, std::vector<size_t>{1, 1}.data()));
  krGetChars(lone)[0] = 0xD800;
  EXPECT_NE(krTxtCmp(lone, "\xEF\xBF\xBD"), 0);
  EXPECT_NE(krTxtCmp(lone, "\xED\xA0\x80"), 0);
  Owned mixed(krCreateString("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(krTxtCmp(mixed, "a\xEF\xBF\xBD" "b"), 0);
  EXPECT_NE(krTxtCmp(mixed, "a\xC0" "b"), 0);
}

// Every byte of Latin-1 and Latin-9 decodes, and every character encodes or
// is refused, as Python's codecs have it.
TEST(LibkrText, SingleByteCodePagesAgreeWithPython) {
  using korvel::kr::CodePage;
  const struct {
    CodePage page;
    const char* python;
  } pages[] = {{CodePage::latin1, "latin-1"}, {CodePage::latin9, "iso8859-15"}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.python);
    // The first output line is all 256 bytes decoded; after it comes one line for each character
    // below 0x10000 that encodes, as code point and byte. Surrogates raise in Python and so are
    // left out. The loop below builds the same text, and one comparison covers both directions.
    const auto python = korvel::test::runOracle(
        std::string("codec = '") + p.python + "'\n"
        "print(bytes(range(256)).decode(codec).encode('utf-16-le').hex())\n"
        "for c in range(0x10000):\n"
        "    try:\n"
        "        b = chr(c).encode(codec)\n"
        "    except UnicodeEncodeError:\n"
        "        continue\n"
        "    print('%04x %s' % (c, b.hex()))\n");
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    std::string ours = hexOf(korvel::kr::decodeCodePage(p.page, all)) + "\n";
    // The counter is wider than the characters it stands for: a char16_t would wrap to 0 and never
    // reach 0x10000.
    for (char32_t c = 0; c < 0x10000; ++c) {
      // A marker value, to show that a refused character leaves the output string alone.
      std::string byte = "unchanged";
      if (korvel::kr::encodeCodePage(p.page, std::u16string(1, char16_t(c)), &byte)) {
        char line[16];
        std::snprintf(line, sizeof line, "%04x %s\n", unsigned(c), hexOf(byte).c_str());
        ours += line;
      } else {
        EXPECT_EQ(byte, "unchanged");
      }
    }
    EXPECT_EQ(ours, python.out);
    // A text encodes whole or not at all.
    std::string bytes;
    EXPECT_TRUE(korvel::kr::encodeCodePage(p.page, u"Gr\u00F6\u00DFe", &bytes));
    EXPECT_EQ(bytes, "Gr\xF6\xDF" "e");
    // U+65E5 is in neither page, so the call fails and bytes keeps the result of the call before,
    // not the part that would have encoded.
    EXPECT_FALSE(korvel::kr::encodeCodePage(p.page, u"Gr\u00F6\u00DFe \u65E5", &bytes));
    EXPECT_EQ(bytes, "Gr\xF6\xDF" "e");
  }
}

TEST(LibkrConvert, NumbersRoundSaturateAndKeepTheImaginaryPart) {
  // Halves round away from zero, giving 3 and -3; values beyond int8 stop at 127 or -128; NaN
  // becomes 0.
  Owned a(doubles(1, 6, {2.5, -2.5, 300, -300, std::nan(""), 1e300}, {0, 1, 0, 0, 0, 0}));
  Owned i8(krCreateConvertedCopy(a, krINT8_CLASS));
  ASSERT_EQ(krGetClassID(i8), krINT8_CLASS);
  ASSERT_TRUE(krIsComplex(i8));
  auto* re = static_cast<int8_t*>(krGetData(i8));
  EXPECT_EQ(std::vector<int>(re, re + 6), (std::vector<int>{3, -3, 127, -128, 0, 127}));
  EXPECT_EQ(static_cast<int8_t*>(krGetImagData(i8))[1], 1);

  // int64 extremes pass exactly to uint64 and back.
  Owned big(krCreateNumericMatrix_730(1, 2, krINT64_CLASS, krREAL));
  // Passing through double would round this maximum up to 2^63, so the conversion has to stay in
  // integers. The -5 saturates at 0 in the unsigned class.
  static_cast<int64_t*>(krGetData(big))[0] = std::numeric_limits<int64_t>::max();
  static_cast<int64_t*>(krGetData(big))[1] = -5;
  Owned u(krCreateConvertedCopy(big, krUINT64_CLASS));
  EXPECT_EQ(static_cast<uint64_t*>(krGetData(u))[0], uint64_t(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(static_cast<uint64_t*>(krGetData(u))[1], 0u);
  EXPECT_EQ(krGetScalarInt(big), std::numeric_limits<int64_t>::max());

  Owned chars(krCreateString("A"));
  Owned asDouble(krMustBe(chars, krDOUBLE_CLASS));
  EXPECT_EQ(krGetScalar(asDouble), 65);

  // The result is destroyed inside the lambda so that nothing leaks if the conversion unexpectedly
  // succeeds.
  EXPECT_EQ(raisedId([](krArray* x) { krDestroyArray(krCreateConvertedCopy(x, krLOGICAL_CLASS)); }, a),
            "KORVEL:complexConversion");
  Owned nan(krCreateDoubleScalar(std::nan("")));
  EXPECT_EQ(raisedId([](krArray* x) { krDestroyArray(krCreateConvertedCopy(x, krLOGICAL_CLASS)); }, nan),
            "KORVEL:nanToLogical");
  Owned cell(krCreateCellMatrix_730(1, 1));
  EXPECT_EQ(raisedId([](krArray* x) { krDestroyArray(krMustBe(x, krDOUBLE_CLASS)); }, cell), "KORVEL:wrongClass");
}

TEST(LibkrConvert, MustBeReturnsTheArgumentWhenItQualifies) {
  Owned d(krCreateDoubleScalar(3));
  // The very same pointer comes back, not a copy, so a caller must destroy the result only when it
  // differs from the argument.
  EXPECT_EQ(krMustBe(d, krDOUBLE_CLASS), d.a);
  EXPECT_EQ(krMustBeFull(d), d.a);
  Owned s(sampleSparse());
  EXPECT_EQ(krMustBeSparse(s), s.a);
}

TEST(LibkrConvert, SparseAndFullRoundTrip) {
  Owned s(sampleSparse(krCOMPLEX));
  Owned full(krMustBeFull(s));
  EXPECT_FALSE(krIsSparse(full));
  EXPECT_EQ(values(full), (std::vector<double>{1, 0, 2, 0, 0, 3, 4, 5, 0}));
  // Row 1 of column 2 is element 2*3 + 1 = 7 in column order.
  EXPECT_EQ(values(full, true), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, -7, 0}));
  EXPECT_EQ(krGetNumNonZeroEl(full), 5u);

  Owned back(krMustBeSparse(full));
  ASSERT_TRUE(krIsSparse(back));
  EXPECT_EQ(krGetNumNonZeroEl(back), 5u);
  // Building from the full matrix must find the same column starts and ascending rows that
  // sampleSparse wrote by hand.
  EXPECT_EQ(std::vector<size_t>(krGetJc_730(back), krGetJc_730(back) + 4), (std::vector<size_t>{0, 2, 3, 5}));
  EXPECT_EQ(std::vector<size_t>(krGetIr_730(back), krGetIr_730(back) + 5), (std::vector<size_t>{0, 2, 2, 0, 1}));
  EXPECT_EQ(krGetPi(back)[4], -7);

  // A sparse argument converted to double stays sparse.
  Owned logical(krCreateConvertedCopy(s, krDOUBLE_CLASS));
  EXPECT_TRUE(krIsSparse(logical));
  // Integers have no sparse form here: the result is double, holding the single nonzero from row
  // 1, column 1.
  Owned ints(krCreateNumericMatrix_730(2, 2, krINT16_CLASS, krREAL));
  static_cast<int16_t*>(krGetData(ints))[3] = 9;
  Owned sp(krMustBeSparse(ints));
  EXPECT_EQ(krGetClassID(sp), krDOUBLE_CLASS);
  EXPECT_EQ(krGetNumNonZeroEl(sp), 1u);
  EXPECT_EQ(krGetPr(sp)[0], 9);
}

TEST(LibkrShared, SharedDataCopiesShareStorageAndOutliveEachOther) {
  // Both orders of destruction are tried, since the storage must last until the second of the two
  // arrays is gone.
  for (bool copyFirst : {true, false}) {
    krArray* a = doubles(2, 2, {1, 2, 3, 4}, {5, 6, 7, 8});
    krArray* b = krCreateSharedDataCopy(a);
    EXPECT_EQ(krGetPr(a), krGetPr(b));
    EXPECT_EQ(krGetPi(a), krGetPi(b));
    // A write through the raw pointer is seen by both copies; sharing gives no copy on write at
    // this level.
    krGetPr(a)[0] = 42;
    EXPECT_EQ(krGetPr(b)[0], 42);
    krDestroyArray(copyFirst ? b : a);
    krArray* left = copyFirst ? a : b;
    EXPECT_EQ(values(left), (std::vector<double>{42, 2, 3, 4}));
    krDestroyArray(left);
  }
  Owned a(sampleSparse());
  Owned b(krCreateSharedDataCopy(a));
  EXPECT_EQ(krGetIr_730(a), krGetIr_730(b));
  Owned deep(krCreateDeepCopy(a));
  EXPECT_NE(krGetPr(deep), krGetPr(a));
  EXPECT_EQ(std::vector<double>(krGetPr(deep), krGetPr(deep) + 5), std::vector<double>(krGetPr(a), krGetPr(a) + 5));
}

TEST(LibkrShared, ChangingOneCopysBlocksLeavesTheOtherIntact) {
  // Complex with an all-zero imaginary part, so that krFreeImagIfZero has something to drop.
  Owned a(doubles(1, 2, {1, 2}, {0, 0}));
  Owned b(krCreateSharedDataCopy(a));
  // Dropping the part from b first separates it from a, which stays complex and keeps its own
  // blocks.
  krFreeImagIfZero(b);
  EXPECT_FALSE(krIsComplex(b));
  EXPECT_TRUE(krIsComplex(a));
  EXPECT_NE(krGetPr(a), krGetPr(b));
  EXPECT_EQ(values(b), (std::vector<double>{1, 2}));

  Owned c(krCreateSharedDataCopy(a));
  // The block must come from the library's allocator, as krSetPr refuses others. It is not freed
  // here, because it belongs to c once installed.
  auto* fresh = static_cast<double*>(krMalloc(2 * sizeof(double)));
  fresh[0] = 9;
  fresh[1] = 8;
  krSetPr(c, fresh);
  EXPECT_EQ(values(a), (std::vector<double>{1, 2}));
  EXPECT_EQ(values(c), (std::vector<double>{9, 8}));
}

TEST(LibkrImag, FreeImagIfZeroDropsOnlyAnAllZeroPart) {
  // Negative zero counts as zero, while the tiniest nonzero value or a NaN keeps the part.
  struct Case {
    std::vector<double> im;
    bool stays;
  } cases[] = {{{0, -0.0, 0}, false}, {{0, 0, 1e-300}, true}, {{0, std::nan(""), 0}, true}};
  for (const auto& c : cases) {
    Owned a(doubles(1, 3, {1, 2, 3}, c.im));
    krFreeImagIfZero(a);
    EXPECT_EQ(krIsComplex(a), c.stays);
    EXPECT_EQ(krGetPi(a) != nullptr, c.stays);
    EXPECT_EQ(values(a), (std::vector<double>{1, 2, 3}));
  }
  Owned s(sampleSparse(krCOMPLEX));
  krFreeImagIfZero(s);
  EXPECT_TRUE(krIsComplex(s));
  // Clears the one nonzero imaginary value, so what is left among the five stored entries is zero.
  krGetPi(s)[4] = 0;
  krGetPi(s)[5] = 3;  // beyond the stored entries: not part of the value
  krFreeImagIfZero(s);
  EXPECT_FALSE(krIsComplex(s));
  Owned single(krCreateNumericMatrix_730(2, 1, krSINGLE_CLASS, krCOMPLEX));
  krFreeImagIfZero(single);
  EXPECT_FALSE(krIsComplex(single));
}

TEST(LibkrSparse, CreationCapacityAndGrowthInPlace) {
  Owned s(krCreateSparse_730(4, 2, 0, krCOMPLEX));
  EXPECT_EQ(krGetNzmax(s), 1u);  // room for at least one entry
  EXPECT_EQ(krGetNumNonZeroEl(s), 0u);
  EXPECT_EQ(krGetJc_730(s)[2], 0u);
  EXPECT_EQ(krGetScalar(s), 0);

  // Grow the way the sparse code does: realloc each block, install, set the
  // capacity.
  size_t cap = 3;
  // Reallocation can move a block, so s is not read again until all three are installed and the
  // capacity is set.
  auto* pr = static_cast<double*>(krRealloc(krGetPr(s), cap * sizeof(double)));
  auto* pi = static_cast<double*>(krRealloc(krGetPi(s), cap * sizeof(double)));
  auto* ir = static_cast<size_t*>(krRealloc(krGetIr_730(s), cap * sizeof(size_t)));
  krSetPr(s, pr);
  krSetPi(s, pi);
  krSetIr_730(s, ir);
  krSetNzmax_730(s, cap);
  double vals[] = {1, 2, 3};
  size_t rowsOf[] = {0, 3, 1};
  std::memcpy(krGetPr(s), vals, sizeof vals);
  std::memcpy(krGetIr_730(s), rowsOf, sizeof rowsOf);
  // Growing does not clear the added room, and the krFreeImagIfZero call further down needs zeros
  // here to drop the part.
  std::memset(krGetPi(s), 0, 3 * sizeof(double));
  // Column 0 takes entries 0 and 1, column 1 takes entry 2, and the last start equals the number
  // of stored entries.
  krGetJc_730(s)[1] = 2;
  krGetJc_730(s)[2] = 3;
  EXPECT_EQ(krGetNzmax_700(s), 3);
  EXPECT_EQ(krGetNumNonZeroEl(s), 3u);

  // Replace the column starts after freeing the old ones, then reshape.
  krFree(krGetJc_730(s));
  EXPECT_EQ(krGetJc_730(s), nullptr);
  // Three columns need four starts. The longer block goes in before the column count is raised, so
  // the starts cover the columns at every step; equal values at the end make the new column empty.
  auto* jc = static_cast<size_t*>(krCalloc(4, sizeof(size_t)));
  jc[1] = 2;
  jc[2] = 3;
  jc[3] = 3;
  krSetJc_730(s, jc);
  krSetN_730(s, 3);
  krFreeImagIfZero(s);
  Owned full(krMustBeFull(s));
  // A 4-by-3 matrix: 1 and 2 in rows 0 and 3 of column 0, and 3 in row 1 of column 1.
  EXPECT_EQ(values(full), (std::vector<double>{1, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0}));

  Owned t(krTranspose(s));
  EXPECT_EQ(krGetM(t), 3u);
  EXPECT_EQ(krGetN(t), 4u);
  Owned tf(krMustBeFull(t));
  // Now 3-by-4: the 2 from row 3, column 0 moves to row 0, column 3, which is element 3*3 = 9.
  EXPECT_EQ(values(tf), (std::vector<double>{1, 0, 0, 0, 3, 0, 0, 0, 0, 2, 0, 0}));
}

TEST(LibkrSparse, InconsistentStorageRaisesInsteadOfReadingPastIt) {
  Owned s(sampleSparse());
  krGetJc_730(s)[3] = 99;  // more entries than the capacity
  EXPECT_EQ(raisedId([](krArray* x) { krDestroyArray(krMustBeFull(x)); }, s), "KORVEL:badStorage");
  // Each fault is undone before the next is made, so every expectation tests one inconsistency by
  // itself.
  krGetJc_730(s)[3] = 5;
  krGetIr_730(s)[0] = 3;  // row outside the matrix
  EXPECT_EQ(raisedId([](krArray* x) { krDestroyArray(krTranspose(x)); }, s), "KORVEL:badStorage");
  krGetIr_730(s)[0] = 0;
  // Ten columns would need eleven starts, and the block holds four.
  krSetN_730(s, 10);  // column starts no longer cover the columns
  EXPECT_EQ(raisedId([](krArray* x) { (void)krGetNumNonZeroEl(x); }, s), "KORVEL:badStorage");
  krSetN_730(s, 3);

  // The address of a local variable stands for a block the library did not allocate.
  EXPECT_EQ(raisedId([](krArray* x) { krSetPr(x, reinterpret_cast<double*>(&x)); }, s), "KORVEL:foreignBlock");
  Owned other(sampleSparse());
  // Static because the lambda for raisedId cannot capture. Installing the donor's block in s would
  // leave two unrelated arrays owning it, so it is refused.
  static krArray* donor;
  donor = other;
  EXPECT_EQ(raisedId([](krArray* x) { krSetPr(x, krGetPr(donor)); }, s), "KORVEL:blockInUse");
  // The refused calls must have left s as it was.
  EXPECT_EQ(krGetNumNonZeroEl(s), 5u);
}

TEST(LibkrShape, DimensionsAndTheOlderGeneration) {
  size_t dims[] = {2, 3, 4, 1, 1};
  Owned a(krCreateNumericArray_730(5, dims, krUINT16_CLASS, krREAL));
  EXPECT_EQ(krGetNumberOfDimensions_730(a), 3u);  // trailing ones dropped
  // krGetN folds every dimension after the first into the columns: 3*4 = 12.
  EXPECT_EQ(krGetN(a), 12u);
  EXPECT_EQ(a.a->get_dimensions()[2], 4u);
  EXPECT_EQ(a.a->_get_class_id_non_trivial(), krUINT16_CLASS);
  size_t sub[] = {1, 2, 3};
  // The strides are 1, 2 and 2*3 = 6, and subscripts count from zero, which gives 23, the last of
  // the 24 elements.
  EXPECT_EQ(krCalcSingleSubscript_730(a, 3, sub), 1u + 2 * 2 + 3 * 6);
  EXPECT_EQ(krGetDimensions_700(a)[1], 3);
  EXPECT_FALSE(krIsVector2D(a));

  size_t flat[] = {24, 1};
  // 24-by-1 keeps the element count of 2*3*4, so the reshape succeeds; 25-by-1 does not, returns 1
  // and leaves the shape alone.
  EXPECT_EQ(krSetDimensions_730(a, flat, 2), 0);
  EXPECT_TRUE(krIsVector2D(a));
  size_t tooBig[] = {25, 1};
  EXPECT_EQ(krSetDimensions_730(a, tooBig, 2), 1);
  EXPECT_EQ(krGetM(a), 24u);

  // A single dimension gives a column, 5-by-1.
  size_t one[] = {5};
  Owned column(krCreateCellArray_730(1, one));
  EXPECT_EQ(krGetM(column), 5u);
  EXPECT_EQ(krGetN(column), 1u);
  // Two-dimensional vectors: a dimension 1, or the empty matrix 0-by-0.
  struct Shape { std::vector<size_t> dims; bool vector2D; } shapes[] = {
      {{0, 0}, true}, {{1, 0}, true}, {{0, 1}, true}, {{1, 1}, true}, {{1, 7}, true},
      {{0, 3}, false}, {{3, 0}, false}, {{2, 2}, false}, {{1, 1, 2}, false}, {{0, 0, 2}, false}};
  for (const Shape& s : shapes) {
    Owned x(krCreateNumericArray_730(s.dims.size(), s.dims.data(), krDOUBLE_CLASS, krREAL));
    EXPECT_EQ(krIsVector2D(x), s.vector2D) << s.dims[0] << "x" << s.dims[1];
  }

  // No dimensions at all gives the empty 0-by-0 matrix, still with two dimensions.
  Owned none(krCreateNumericArray_730(0, nullptr, krDOUBLE_CLASS, krREAL));
  EXPECT_EQ(krGetNumberOfDimensions_730(none), 2u);
  EXPECT_TRUE(krIsEmpty(none) && krGetN(none) == 0);

  // The older generation takes signed dimensions, and a negative one counts as 0.
  int olddims[] = {2, -1};
  Owned b(krCreateNumericArray_700(2, olddims, krDOUBLE_CLASS, krREAL));
  EXPECT_TRUE(krIsEmpty(b));
  Owned c(krCreateDoubleMatrix_700(3, 2, krREAL));
  EXPECT_EQ(krGetNumberOfDimensions_700(c), 2);
  EXPECT_EQ(krGetM(c), 3u);
}

TEST(LibkrShape, TransposesFullAndInPlace) {
  Owned a(doubles(2, 3, {1, 2, 3, 4, 5, 6}, {0, 1, 0, 0, 0, 0}));
  Owned t(krTranspose(a));
  EXPECT_EQ(krGetM(t), 3u);
  EXPECT_EQ(values(t), (std::vector<double>{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(values(t, true), (std::vector<double>{0, 0, 0, 1, 0, 0}));  // plain, not conjugate

  // The block is passed on its own with its size before the transpose, 2 by 3, and is rearranged
  // where it lies.
  krInPlaceBlockTranspose(a, krGetPr(a), 2, 3);
  EXPECT_EQ(values(a), (std::vector<double>{1, 3, 5, 2, 4, 6}));
  // Four-byte elements check that the element size follows the array's class; p stays valid
  // because the block does not move.
  Owned sq(krCreateNumericMatrix_730(3, 3, krINT32_CLASS, krREAL));
  auto* p = static_cast<int32_t*>(krGetData(sq));
  for (int i = 0; i < 9; ++i) p[i] = i;
  krInPlaceBlockTranspose(sq, p, 3, 3);
  EXPECT_EQ(std::vector<int32_t>(p, p + 9), (std::vector<int32_t>{0, 3, 6, 1, 4, 7, 2, 5, 8}));

  size_t three[] = {2, 2, 2};
  Owned cube(krCreateNumericArray_730(3, three, krDOUBLE_CLASS, krREAL));
  EXPECT_EQ(raisedId([](krArray* x) { krDestroyArray(krTranspose(x)); }, cube), "KORVEL:transposeND");
}

TEST(LibkrContainers, CellsHoldTheirElements) {
  Owned c(krCreateCellMatrix_730(2, 2));
  EXPECT_EQ(krGetCell_730(c, 3), nullptr);
  krSetCell_730(c, 0, krCreateString("x"));
  // The raw pointer is kept for the identity checks below and is not wrapped in Owned, since c
  // destroys it once it is stored.
  krArray* inner = krCreateCellMatrix_730(1, 1);
  krSetCell_730(inner, 0, krCreateDoubleScalar(7));
  krSetCell_730(c, 3, inner);

  // Contents are copied at every level, so replacing "x" in c leaves the copy's "x", and its
  // nested cell is not the same array as inner.
  Owned copy(krDuplicateArray(c));
  krSetCell_730(c, 0, krCreateDoubleScalar(1));  // replaces and destroys "x"
  EXPECT_EQ(krTxtCmp(krGetCell_730(copy, 0), "x"), 0);
  EXPECT_EQ(krGetScalar(krGetCell_730(krGetCell_730(copy, 3), 0)), 7);
  EXPECT_NE(krGetCell_730(copy, 3), inner);

  // Element 3 of a 2-by-2 lies on the diagonal, so the nested cell keeps its place.
  Owned t(krTranspose(c));
  EXPECT_EQ(krGetScalar(krGetCell_730(krGetCell_730(t, 3), 0)), 7);

  // A stored array belongs to its cell: storing it again elsewhere is
  // refused, destroying it empties its slot.
  static krArray* stored;
  stored = inner;
  EXPECT_EQ(raisedId([](krArray* x) { krSetCell_730(x, 1, stored); }, copy), "KORVEL:alreadyOwned");
  // x is c itself, and its cell 3 is inner; storing c there would make it contain itself, and
  // destroying it would never end.
  EXPECT_EQ(raisedId([](krArray* x) { krSetCell_730(krGetCell_730(x, 3), 0, x); }, c), "KORVEL:selfContainment");
  krDestroyArray(inner);
  EXPECT_EQ(krGetCell_730(c, 3), nullptr);
  // Four cells have indices 0 to 3. Past the end raises, while an empty slot, or an array that is
  // no cell, answers null.
  EXPECT_EQ(raisedId([](krArray* x) { (void)krGetCell_730(x, 4); }, c), "KORVEL:indexOutOfRange");
  Owned number(krCreateDoubleScalar(0));
  EXPECT_EQ(krGetCell_730(number, 0), nullptr);
}

TEST(LibkrContainers, StructuresByNameAndNumber) {
  const char* names[] = {"alpha", "beta"};
  Owned s(krCreateStructMatrix_730(1, 2, 2, names));
  EXPECT_EQ(krGetNumberOfFields(s), 2);
  krSetField_730(s, 0, "alpha", krCreateDoubleScalar(1));
  krSetField_730(s, 1, "beta", krCreateString("b1"));
  // The arguments are element, then field number: this sets alpha of element 1.
  krSetFieldByNumber_730(s, 1, 0, krCreateDoubleScalar(2));
  // Reading an unknown field answers null, but writing one raises, so a mistyped name cannot lose
  // a value.
  EXPECT_EQ(krGetField_730(s, 0, "gamma"), nullptr);
  EXPECT_EQ(raisedId([](krArray* x) { krSetField_730(x, 0, "gamma", nullptr); }, s), "KORVEL:fieldNotFound");

  // The result is the field's number: a new field goes last, as 2, and an existing name answers
  // its own number without adding anything.
  EXPECT_EQ(krAddField(s, "gamma"), 2);
  EXPECT_EQ(krAddField(s, "alpha"), 0);
  krSetField_730(s, 1, "gamma", krCreateLogicalScalar(true));
  // The later fields move down, beta from 1 to 0 and gamma from 2 to 1, and their values in every
  // element must move with them.
  krRemoveField(s, 0);
  EXPECT_EQ(krGetNumberOfFields(s), 2);
  EXPECT_STREQ(krGetFieldNameByNumber(s, 0), "beta");
  EXPECT_EQ(krGetFieldNumber(s, "gamma"), 1);
  EXPECT_EQ(krGetFieldNumber(s, "alpha"), -1);
  EXPECT_EQ(krTxtCmp(krGetField_730(s, 1, "beta"), "b1"), 0);
  EXPECT_TRUE(krIsLogicalScalarTrue(krGetFieldByNumber_730(s, 1, 1)));
  // The field exists, but element 0 was never given a value for it, so it reads as null.
  EXPECT_EQ(krGetField_730(s, 0, "beta"), nullptr);

  Owned copy(krCreateDeepCopy(s));
  EXPECT_EQ(krTxtCmp(krGetField_700(copy, 1, "beta"), "b1"), 0);
  const char* dup[] = {"x", "y", "x"};
  EXPECT_THROW(krCreateStructMatrix_730(1, 1, 3, dup), Error);

  // Naming a class turns the structure into an object, and its fields can then be read as
  // properties.
  EXPECT_EQ(krSetClassName(s, "Point"), 0);
  EXPECT_TRUE(krIsObject(s));
  EXPECT_TRUE(krIsClass(s, "Point"));
  // Unlike krGetField_730, which answers the stored array, this answers a copy that the caller
  // must destroy.
  Owned prop(krGetProperty_730(s, 1, "beta"));
  EXPECT_NE(prop.a, krGetField_730(s, 1, "beta"));
  EXPECT_EQ(krTxtCmp(prop, "b1"), 0);
}

}  // namespace

// A structure of many fields (a compound type of many members, a message's
// structure) is made in time near linear in its fields: each name is
// checked against those before it through an ordered set, not a scan.
TEST(LibkrContainers, ManyFieldsAreMadeWithoutAScanOfEveryName) {
  const auto make = [](int n) {
    std::vector<std::string> names;
    for (int f = 0; f < n; ++f) names.push_back("field" + std::to_string(f));
    std::vector<const char*> pointers;
    // Pointers are taken only after names is complete: growing the vector moves its strings, and
    // short ones keep their characters inside the moved object.
    for (const auto& name : names) pointers.push_back(name.c_str());
    Owned s(krCreateStructMatrix_730(1, 1, n, pointers.data()));
    ASSERT_EQ(krGetNumberOfFields(s), n);
  };
  constexpr int kFields = 2000;
  // Eight times the fields should cost about 8 times the processor time if near linear, but about
  // 64 times if each name were compared with all before it. The limit of 16 lies between, with
  // room for noise.
  const double growth = korvel::test::processorTimeRatio([&] { make(kFields); }, [&] { make(8 * kFields); }, 5);
  EXPECT_LT(growth, 16) << "eight times the fields took " << growth << " times as long";
}
