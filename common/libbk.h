#pragma once
// The utility library of the environment (libbk.dll): numbers, printing,
// checked allocation, library loading by name, code-page conversion, the
// cycle-counter bins and the message catalogue.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "korvel_export.h"

#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ------------------------------------------------------------------ numbers
KORVEL_EXPORT bool bkFinite(double x);
KORVEL_EXPORT double bkGetNaN(void);
KORVEL_EXPORT float bkGetSingleEps(void);  // 2^-23
KORVEL_EXPORT double bkGetRealMax(void);   // the largest finite double
KORVEL_EXPORT double bkCopySign(double magnitude, double sign);
KORVEL_EXPORT double bkFdlibm_ceil(double x);
KORVEL_EXPORT double bkFdlibm_floor(double x);
// Lower-cases a NUL-terminated text in place (ASCII letters); returns it.
KORVEL_EXPORT char* bkLowerCase(char* text);

// A counter that libraries with load-time bootstrap objects increment each
// time one of their initialisers runs; nothing in the package reads it.
KORVEL_EXPORT extern int static_ref_okay;

// ----------------------------------------------------------------- printing
// printf to standard output. Formats may carry the size modifier of the
// package's original platform: %I64d/%I64u/%I64x (64-bit), %I32d (32-bit)
// and %Id/%Iu/%Ix (pointer-sized); they are read as ll, nothing and z.
KORVEL_EXPORT int bkPrintf(const char* format, ...);

// --------------------------------------------------------------- allocation
// Never returns null: a failure raises the array library's numbered message
// 18 and does not return. The block is array-library memory (reclaimed with
// the temporaries of a call that ends in an error). Pairs with bkFree
// (which accepts null).
KORVEL_EXPORT void* bkMallocWithCheck(size_t bytes);
KORVEL_EXPORT void bkFree(void* block);

// ---------------------------------------------------------- library loading
// By name, with the Windows search order (the program's folder, then each
// PATH entry; empty and relative entries skipped), or by a path with a
// folder. Handle 0 on failure; *error (when not null) receives 0 on success
// and a non-zero code otherwise.
KORVEL_EXPORT void* bkLoadLibrary(const char* nameOrPath, int* error);
KORVEL_EXPORT void* bkFindSymbolInLibrary(void* handle, const char* name);
KORVEL_EXPORT void bkUnloadLibrary(void* handle);

// ----------------------------------------------------------------- UTF-16
// The text (in the local code page, UTF-8 here) as a new NUL-terminated
// UTF-16 text; length -1 means up to the NUL. Freed with bkFree. Null for a
// null text; malformed bytes become U+FFFD.
KORVEL_EXPORT char16_t* lcp_to_utf16_mt(const char* text, int length);
KORVEL_EXPORT size_t utf16_strlen(const char16_t* text);

// -------------------------------------------------------- message catalogue
// The three records a program hands the catalogue. Their layout is fixed:
// the catalogue reads it field by field.
typedef struct primary_message_table {
    int32_t count;
    int32_t facility;            // the upper 16 bits of every id of the table
    const int32_t* ids;          // count ids in ascending order, then -1
    const char* const* keys;     // count keys
    const char* const* texts;    // count English texts
    const char* emptyText;       // ""
} primary_message_table;

typedef struct message_table_record {
    int32_t facility;
    int32_t state;                   // -1 until the catalogue takes the record
    const int32_t* ids;              // the primary table's ids
    const char* const* texts;        // translated texts, in the language's code page
    int32_t (*addFunction)(void);
    int32_t (*removeFunction)(void);
} message_table_record;

typedef struct language_message_table {
    message_table_record* record;
    const int32_t* const* ids;        // address of the record's ids field
    const char* const* const* texts;  // address of the record's texts field
    const int32_t* count;             // address of the number of texts
} language_message_table;

typedef struct bkContext bkContext;

KORVEL_EXPORT bkContext* bkGetMemoryContext(void);
// Register, add a language ("ja": chosen when LANG starts with "ja"; its
// texts are in the Japanese code page and are given out in LANG's code set)
// and remove a table. 0 on success, non-zero for a null or malformed table
// or an unknown language.
KORVEL_EXPORT int bk_mem_add_primary_message_table(bkContext* context, const primary_message_table* table);
KORVEL_EXPORT int bk_mem_add_language(bkContext* context, const char* language, const language_message_table* table);
KORVEL_EXPORT int bk_mem_remove_primary_message_table(bkContext* context, const primary_message_table* table);

// Contexts for reporting and fetching the message with this id.
KORVEL_EXPORT bkContext* bkGetErrorContext(int32_t id);
KORVEL_EXPORT bkContext* bkGetMessageContext(int32_t id);
// Prints the message (its text as a printf format with the arguments) to
// standard error and returns. An unknown id prints a line naming the id.
KORVEL_EXPORT void bk_error(bkContext* context, int32_t id, ...);
// The message's text in the current language (English when there is no
// translation); a text of unknown id is "". Valid while the table stays
// registered.
KORVEL_EXPORT const char* bk_get_message(bkContext* context, int32_t id);

#ifdef __cplusplus
}  // extern "C"

namespace I18N::Ostrovane {
// Character-set conversion; the name of the default character encoding is
// the one the user's locale names (its character map: "UTF-8",
// "ANSI_X3.4-1968", ...).
class KORVEL_EXPORT UnicodeConverterX {
public:
    static const char* getDefaultName();
};
}  // namespace I18N::Ostrovane

// Cycle-counter bins: a caller enters a bin only while counting is enabled
// and reverts only a handle that is not negative.
class KORVEL_EXPORT bkCpuCycleCounter {
public:
    static constexpr int kBins = 64;
    bkCpuCycleCounter();
    bool isEnabled() const;
    void setEnabled(bool enabled);
    // Starts timing the bin; returns a handle for privateRevertBin, or -1
    // when counting is disabled or the bin is out of range.
    int privateEnterBin(int bin);
    // Leaves the bin the handle belongs to and adds the time spent.
    void privateRevertBin(int handle);
    // Cycles (or nanoseconds where there is no cycle counter) and entries
    // counted for a bin.
    uint64_t binTicks(int bin) const;
    uint64_t binEntries(int bin) const;

private:
    bool enabled_ = false;
    int depth_ = 0;
    int stackBin_[kBins] = {};
    uint64_t stackStart_[kBins] = {};
    uint64_t ticks_[kBins] = {};
    uint64_t entries_[kBins] = {};
};

// Scope of a call whose failures come back as exceptions (they always do
// here); kept for callers that place one around such a call.
class KORVEL_EXPORT _bkCleanupControl {
public:
    _bkCleanupControl() = default;
    _bkCleanupControl(const _bkCleanupControl&) = delete;
    _bkCleanupControl& operator=(const _bkCleanupControl&) = delete;
};
#endif
