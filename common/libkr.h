#pragma once
// The array interface of the environment (libkr.dll).
//
// Every array is reached through these functions; the storage behind a
// krArray is private to the library. Sizes, dimensions and sparse indices are
// size_t in the unsuffixed and "_730" forms; the "_700" forms are the older
// generation that counts dimensions in int and otherwise behaves the same
// (their sparse index pointers are size_t as well: the storage is one).
//
// Errors: the raising calls (krErrMsg..., the ...ExCheck allocations,
// krCheckMN, krMalloc/krCalloc/krRealloc when memory runs out) do not return.
// They throw korvel::kr::Error (libkr_host.h), a C++ exception. Such an
// exception must never unwind through a frame of an outside C or Fortran
// library: code that runs as a callback of one (allocation hooks, iteration
// callbacks, error handlers) uses only the non-raising calls, records the
// failure, lets the outside call finish and raises afterwards.

#include <stdbool.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdint.h>

#include "korvel_export.h"

#ifdef __cplusplus
struct krArray;
#else
#include <uchar.h>
typedef struct krArray krArray;
#endif

typedef size_t krSize;   // element counts, dimensions, byte sizes
typedef size_t krIndex;  // sparse row indices and column starts
typedef char16_t krChar; // character data is 16-bit
typedef bool krLogical;  // logical data: one byte per element

typedef enum krClassID {
  krUNKNOWN_CLASS = 0,
  krCELL_CLASS = 1,
  krSTRUCT_CLASS = 2,
  krLOGICAL_CLASS = 3,
  krCHAR_CLASS = 4,
  krVOID_CLASS = 5,
  krDOUBLE_CLASS = 6,
  krSINGLE_CLASS = 7,
  krINT8_CLASS = 8,
  krUINT8_CLASS = 9,
  krINT16_CLASS = 10,
  krUINT16_CLASS = 11,
  krINT32_CLASS = 12,
  krUINT32_CLASS = 13,
  krINT64_CLASS = 14,
  krUINT64_CLASS = 15,
  krFUNCTION_CLASS = 16,
  krOPAQUE_CLASS = 17,
  krOBJECT_CLASS = 18
} krClassID;

typedef enum krComplexity { krREAL = 0, krCOMPLEX = 1 } krComplexity;

#define KR_NORETURN __attribute__((noreturn))
#define KR_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// ---------------------------------------------------------------- creation
// Numeric creation fills with zeros; the Uninit forms leave the data unset.
KORVEL_API krArray* krCreateNumericMatrix_730(size_t m, size_t n, krClassID classid, krComplexity complexity);
KORVEL_API krArray* krCreateNumericMatrix_700(int m, int n, krClassID classid, krComplexity complexity);
KORVEL_API krArray* krCreateUninitNumericMatrix(size_t m, size_t n, krClassID classid, krComplexity complexity);
KORVEL_API krArray* krCreateNumericArray_730(size_t ndim, const size_t* dims, krClassID classid, krComplexity complexity);
KORVEL_API krArray* krCreateNumericArray_700(int ndim, const int* dims, krClassID classid, krComplexity complexity);
KORVEL_API krArray* krCreateUninitNumericArray(size_t ndim, const size_t* dims, krClassID classid, krComplexity complexity);
KORVEL_API krArray* krCreateDoubleMatrix_730(size_t m, size_t n, krComplexity complexity);
KORVEL_API krArray* krCreateDoubleMatrix_700(int m, int n, krComplexity complexity);
KORVEL_API krArray* krCreateDoubleScalar(double value);
KORVEL_API krArray* krCreateLogicalScalar(bool value);
KORVEL_API krArray* krCreateLogicalMatrix_730(size_t m, size_t n);
KORVEL_API krArray* krCreateLogicalMatrix_700(int m, int n);
KORVEL_API krArray* krCreateLogicalArray_730(size_t ndim, const size_t* dims);
KORVEL_API krArray* krCreateLogicalArray_700(int ndim, const int* dims);
KORVEL_API krArray* krCreateCharArray_730(size_t ndim, const size_t* dims);
KORVEL_API krArray* krCreateCharArray_700(int ndim, const int* dims);
// Text in and out of char arrays is in the local code page, UTF-8 here:
// each 16-bit character is one UTF-16 unit, a character outside the basic
// plane a surrogate pair. A byte that begins no well-formed UTF-8 sequence
// comes in as U+FFFD; a lone surrogate goes out as U+FFFD.

// Rows are the given texts, padded with blanks to the longest.
KORVEL_API krArray* krCreateCharMatrixFromStrings_730(size_t m, const char** str);
KORVEL_API krArray* krCreateCharMatrixFromStrings_700(int m, const char** str);
// A 1-by-N char array of the text, N its UTF-16 length; null text gives a
// 1-by-0 array. The NChars forms take n bytes, NULs among them.
KORVEL_API krArray* krCreateString(const char* str);
KORVEL_API krArray* krCreateStringFromNChars_730(const char* str, size_t n);
KORVEL_API krArray* krCreateStringFromNChars_700(const char* str, int n);
KORVEL_API krArray* krCreateCellMatrix_730(size_t m, size_t n);
KORVEL_API krArray* krCreateCellMatrix_700(int m, int n);
KORVEL_API krArray* krCreateCellArray_730(size_t ndim, const size_t* dims);
KORVEL_API krArray* krCreateCellArray_700(int ndim, const int* dims);
KORVEL_API krArray* krCreateStructMatrix_730(size_t m, size_t n, int nfields, const char** fieldnames);
KORVEL_API krArray* krCreateStructMatrix_700(int m, int n, int nfields, const char** fieldnames);
KORVEL_API krArray* krCreateStructArray_730(size_t ndim, const size_t* dims, int nfields, const char** fieldnames);
KORVEL_API krArray* krCreateStructArray_700(int ndim, const int* dims, int nfields, const char** fieldnames);
// Sparse: compressed columns with room for nzmax entries (at least 1); the
// column starts are all zero, the caller fills values, rows and starts.
KORVEL_API krArray* krCreateSparse_730(size_t m, size_t n, size_t nzmax, krComplexity complexity);
KORVEL_API krArray* krCreateSparse_700(int m, int n, int nzmax, krComplexity complexity);
KORVEL_API krArray* krCreateSparseLogicalMatrix_730(size_t m, size_t n, size_t nzmax);
KORVEL_API krArray* krCreateSparseLogicalMatrix_700(int m, int n, int nzmax);

// ------------------------------------------------------ copies and changes
// Deep copies: every element and every cell or field is copied.
KORVEL_API krArray* krCreateDeepCopy(const krArray* a);
KORVEL_API krArray* krDuplicateArray(const krArray* a);
// A copy that shares the data of a (equal krGetData pointers). Either may be
// destroyed first; the data lives while one of them does.
KORVEL_API krArray* krCreateSharedDataCopy(const krArray* a);
// A new array: a converted to the class. Logical and char convert as
// numbers; to an integer class values round half away from zero and
// saturate, NaN gives 0; complex or NaN values to logical raise. A sparse
// array stays sparse when the class is double or logical, else becomes full.
KORVEL_API krArray* krCreateConvertedCopy(const krArray* a, krClassID classid);
// These return a itself when it already qualifies, else a new array the
// caller destroys (compare the pointers).
KORVEL_API krArray* krMustBe(const krArray* a, krClassID classid);
KORVEL_API krArray* krMustBeFull(const krArray* a);
KORVEL_API krArray* krMustBeSparse(const krArray* a);
// The plain (not conjugate) transpose of a 2-D array, as a new array.
KORVEL_API krArray* krTranspose(const krArray* a);
// Transposes the m-by-n block at data (elements of a's element size) in
// place; a's dimensions are left alone.
KORVEL_API void krInPlaceBlockTranspose(krArray* a, void* data, size_t m, size_t n);
KORVEL_API void krFreeImagIfZero(krArray* a);
KORVEL_API void krDestroyArray(krArray* a);

// ------------------------------------------------------------------ queries
KORVEL_API krClassID krGetClassID(const krArray* a);
KORVEL_API const char* krGetClassName(const krArray* a);
KORVEL_API bool krIsClass(const krArray* a, const char* classname);
// Gives a structure array a class name (it becomes an object); 0 on success.
KORVEL_API int krSetClassName(krArray* a, const char* classname);
KORVEL_API size_t krGetNumberOfDimensions_730(const krArray* a);
KORVEL_API int krGetNumberOfDimensions_700(const krArray* a);
KORVEL_API const size_t* krGetDimensions_730(const krArray* a);
KORVEL_API const int* krGetDimensions_700(const krArray* a);
// Reshapes without moving data (fewer than two dimensions count as two,
// trailing ones are dropped); 0 on success, 1 when the element count or the
// storage would not match.
KORVEL_API int krSetDimensions_730(krArray* a, const size_t* dims, size_t ndim);
KORVEL_API int krSetDimensions_700(krArray* a, const int* dims, int ndim);
KORVEL_API size_t krGetM(const krArray* a);
// Columns: the product of every dimension after the first.
KORVEL_API size_t krGetN(const krArray* a);
// krSetM/krSetN change the dimensions only (the data is not resized); an
// N-D array becomes 2-D.
KORVEL_API void krSetM_730(krArray* a, size_t m);
KORVEL_API void krSetM_700(krArray* a, int m);
KORVEL_API void krSetN_730(krArray* a, size_t n);
KORVEL_API void krSetN_700(krArray* a, int n);
KORVEL_API size_t krGetNumberOfElements(const krArray* a);
KORVEL_API size_t krGetElementSize(const krArray* a);
// Stored entries of a sparse array (its last column start); for a full array
// the number of elements that are not zero.
KORVEL_API size_t krGetNumNonZeroEl(const krArray* a);
// Linear index of a subscript list (0-based; missing trailing subscripts 0).
KORVEL_API size_t krCalcSingleSubscript_730(const krArray* a, size_t nsubs, const size_t* subs);
KORVEL_API int krCalcSingleSubscript_700(const krArray* a, int nsubs, const int* subs);

KORVEL_API bool krIsNumeric(const krArray* a);
KORVEL_API bool krIsComplex(const krArray* a);
KORVEL_API bool krIsSparse(const krArray* a);
KORVEL_API bool krIsLogical(const krArray* a);
KORVEL_API bool krIsChar(const krArray* a);
KORVEL_API bool krIsCell(const krArray* a);
KORVEL_API bool krIsStruct(const krArray* a);
KORVEL_API bool krIsDouble(const krArray* a);
KORVEL_API bool krIsSingle(const krArray* a);
KORVEL_API bool krIsInt8(const krArray* a);
KORVEL_API bool krIsUint8(const krArray* a);
KORVEL_API bool krIsInt16(const krArray* a);
KORVEL_API bool krIsUint16(const krArray* a);
KORVEL_API bool krIsInt32(const krArray* a);
KORVEL_API bool krIsUint32(const krArray* a);
KORVEL_API bool krIsInt64(const krArray* a);
KORVEL_API bool krIsUint64(const krArray* a);
KORVEL_API bool krIsFunctionHandle(const krArray* a);
KORVEL_API bool krIsOpaque(const krArray* a);
KORVEL_API bool krIsObject(const krArray* a);
KORVEL_API bool krIsEmpty(const krArray* a);
KORVEL_API bool krIsScalar(const krArray* a);
// krIsVector: at most one dimension not 1. krIsVector2D: 2-D with a
// dimension 1, or 0-by-0.
KORVEL_API bool krIsVector(const krArray* a);
KORVEL_API bool krIsVector2D(const krArray* a);
KORVEL_API bool krIsLogicalScalar(const krArray* a);
KORVEL_API bool krIsLogicalScalarTrue(const krArray* a);
// A real full numeric 1-by-1 whose value is a whole number.
KORVEL_API bool krIsIntScalar(const krArray* a);
KORVEL_API bool krIsFromGlobalWS(const krArray* a);
KORVEL_API void krSetFromGlobalWS(krArray* a, bool global);
KORVEL_API int krGetUserBits(const krArray* a);
KORVEL_API void krSetUserBits(krArray* a, int bits);

// --------------------------------------------------------------------- data
// Real and imaginary data are kept apart; krGetPi/krGetImagData are null for
// a real array. Data handed over with a Set call must come from krMalloc,
// krCalloc or krRealloc ("KORVEL:foreignBlock" otherwise, "KORVEL:blockInUse"
// for another array's block); the array owns it from then on and frees the
// block it replaces. An array's own blocks may be given to krRealloc (the
// array follows the moved block, so installing it again is harmless) or to
// krFree (the array's slot becomes null until a Set call fills it).
KORVEL_API void* krGetData(const krArray* a);
KORVEL_API void* krGetImagData(const krArray* a);
KORVEL_API double* krGetPr(const krArray* a);
KORVEL_API double* krGetPi(const krArray* a);
KORVEL_API void krSetData(krArray* a, void* data);
KORVEL_API void krSetImagData(krArray* a, void* data);
KORVEL_API void krSetPr(krArray* a, double* data);
KORVEL_API void krSetPi(krArray* a, double* data);
KORVEL_API krLogical* krGetLogicals(const krArray* a);
KORVEL_API krChar* krGetChars(const krArray* a);
// First element as a double (0 for an empty array; sparse: element (0,0)).
KORVEL_API double krGetScalar(const krArray* a);
KORVEL_API int64_t krGetScalarInt(const krArray* a);

// Sparse storage: row indices (capacity entries), column starts (n+1
// entries) and the capacity.
KORVEL_API size_t* krGetIr_730(const krArray* a);
KORVEL_API size_t* krGetIr_700(const krArray* a);
KORVEL_API size_t* krGetJc_730(const krArray* a);
KORVEL_API size_t* krGetJc_700(const krArray* a);
KORVEL_API void krSetIr_730(krArray* a, size_t* ir);
KORVEL_API void krSetIr_700(krArray* a, size_t* ir);
KORVEL_API void krSetJc_730(krArray* a, size_t* jc);
KORVEL_API void krSetJc_700(krArray* a, size_t* jc);
KORVEL_API size_t krGetNzmax_730(const krArray* a);
KORVEL_API int krGetNzmax_700(const krArray* a);
// Sets the recorded capacity; the blocks are not resized (use krRealloc and
// the Set calls for that). A value of 0 counts as 1.
KORVEL_API void krSetNzmax_730(krArray* a, size_t nzmax);
KORVEL_API void krSetNzmax_700(krArray* a, int nzmax);
KORVEL_API size_t* krGetIr(const krArray* a);
KORVEL_API size_t* krGetJc(const krArray* a);
KORVEL_API size_t krGetNzmax(const krArray* a);
KORVEL_API void krSetNzmax(krArray* a, size_t nzmax);

// --------------------------------------------------------------------- text
// Copies a char array as UTF-8 text: at most buflen-1 bytes of whole
// characters (a cut never splits a character or a surrogate pair) and a
// NUL. 0 when the whole text fitted, 1 when it was cut or a is not char
// (buffer then holds what fitted / ""). A text of N characters needs at
// most 3N+1 bytes.
KORVEL_API int krGetString_730(const krArray* a, char* buf, size_t buflen);
KORVEL_API int krGetString_700(const krArray* a, char* buf, int buflen);
// Copies the leading characters that fit whole in n bytes (no NUL).
KORVEL_API void krGetNChars_730(const krArray* a, char* buf, size_t n);
KORVEL_API void krGetNChars_700(const krArray* a, char* buf, int n);
// A new NUL-terminated text of the whole char array (column order), freed
// with krFree; null when a is not char.
KORVEL_API char* krArrayToString(const krArray* a);
KORVEL_API char* krArray2String(const krArray* a);
// 0 when a is a char array holding exactly that text (letter case counts),
// otherwise non-zero.
KORVEL_API int krTxtCmp(const krArray* a, const char* text);

// ------------------------------------------------------- cells and structs
// Linear element index i is 0-based; an index outside the array raises
// "KORVEL:indexOutOfRange"; on an array of another class the Get calls give
// null and the Set calls raise "KORVEL:wrongClass". Set calls take ownership of value
// (which must not already belong to another array) and destroy what the
// slot held.
KORVEL_API krArray* krGetCell_730(const krArray* a, size_t i);
KORVEL_API krArray* krGetCell_700(const krArray* a, int i);
KORVEL_API void krSetCell_730(krArray* a, size_t i, krArray* value);
KORVEL_API void krSetCell_700(krArray* a, int i, krArray* value);
KORVEL_API int krGetNumberOfFields(const krArray* a);
// Field numbers are 0-based; -1 / null when absent.
KORVEL_API const char* krGetFieldNameByNumber(const krArray* a, int fieldnum);
KORVEL_API int krGetFieldNumber(const krArray* a, const char* name);
KORVEL_API krArray* krGetField_730(const krArray* a, size_t i, const char* name);
KORVEL_API krArray* krGetField_700(const krArray* a, int i, const char* name);
KORVEL_API krArray* krGetFieldByNumber_730(const krArray* a, size_t i, int fieldnum);
KORVEL_API krArray* krGetFieldByNumber_700(const krArray* a, int i, int fieldnum);
// Setting a field that does not exist is an error ("KORVEL:fieldNotFound").
KORVEL_API void krSetField_730(krArray* a, size_t i, const char* name, krArray* value);
KORVEL_API void krSetField_700(krArray* a, int i, const char* name, krArray* value);
KORVEL_API void krSetFieldByNumber_730(krArray* a, size_t i, int fieldnum, krArray* value);
KORVEL_API void krSetFieldByNumber_700(krArray* a, int i, int fieldnum, krArray* value);
// Returns the field's number (an existing field keeps its number); -1 when
// a is not a structure or the name is empty.
KORVEL_API int krAddField(krArray* a, const char* name);
KORVEL_API void krRemoveField(krArray* a, int fieldnum);
// Properties of object arrays are their fields: Get returns a deep copy the
// caller destroys (null when absent), Set stores a deep copy of value (an
// absent property raises "KORVEL:propertyNotFound").
KORVEL_API krArray* krGetProperty_730(const krArray* a, size_t i, const char* name);
KORVEL_API krArray* krGetProperty_700(const krArray* a, int i, const char* name);
KORVEL_API void krSetProperty_730(krArray* a, size_t i, const char* name, const krArray* value);
KORVEL_API void krSetProperty_700(krArray* a, int i, const char* name, const krArray* value);

// ------------------------------------------------------------------- memory
// krMalloc, krCalloc, krRealloc and the ...ExCheck forms raise numbered
// message 18 on failure. The ...Ex forms never raise (they serve as
// allocation hooks of outside C libraries) and return null; they pair with
// krFreeEx. krFree and krFreeEx accept null and leave alone a pointer this
// library did not hand out or already took back.
KORVEL_API void* krMalloc(size_t n);
KORVEL_API void* krCalloc(size_t count, size_t size);
KORVEL_API void* krRealloc(void* p, size_t n);
KORVEL_API void krFree(void* p);
KORVEL_API void* krMallocEx(size_t n);
KORVEL_API void* krCallocEx(size_t count, size_t size);
KORVEL_API void* krReallocEx(void* p, size_t n);
KORVEL_API void krFreeEx(void* p);
KORVEL_API void* krMallocExCheck(size_t n);
KORVEL_API void* krCallocExCheck(size_t count, size_t size);
KORVEL_API void* krReallocExCheck(void* p, size_t n);
// Raises numbered message 18 when m*n elements of size bytes cannot be
// allocated (overflow of size_t or above the allocation limit).
KORVEL_API void krCheckMN(size_t m, size_t n, size_t size);
// The same test without raising: true when it fits; *count (when not null)
// receives m*n.
KORVEL_API bool krCheckMN_nothrow(size_t m, size_t n, size_t size, size_t* count);
// Records the error mode and returns the previous one. Failures raise in
// every mode.
KORVEL_API int krSetErrorMode(int mode);

// ------------------------------------------------------------------ numbers
KORVEL_API double krGetEps(void);
KORVEL_API double krGetInf(void);
KORVEL_API double krGetNaN(void);
KORVEL_API bool krIsInf(double x);
KORVEL_API bool krIsNaN(double x);
KORVEL_API bool krIsFinite(double x);

// ----------------------------------------------------------------- messages
// Numbered messages (texts of this library), by number:
//   1 too many input arguments          2 not enough input arguments
//   3 too many output arguments         4 not enough output arguments
//   6 matrix must be square             7 singular matrix (a warning)
//   8 eigenvalue iteration failed      10 dimensions must agree
//  11 not positive definite            12 inner dimensions must agree
//  14 complex input not supported      15 unknown option
//  18 out of memory or too large       19 too large for the sparse solvers
//  74 size above the LAPACK integer range
// The identifier of each is "KORVEL:<word>" (krErrorIdentifier).
KORVEL_API const char* krErrorMessage(int number);
KORVEL_API const char* krErrorIdentifier(int number);

// Raising calls: they do not return (see the rule at the top). The format
// is always the calling code's own text, never outside data.
KORVEL_API KR_NORETURN void krErrMsg(int number);
KORVEL_API KR_NORETURN KR_PRINTF(2, 3) void krErrMsgIdAndTxt(const char* id, const char* fmt, ...);
KORVEL_API KR_NORETURN KR_PRINTF(1, 2) void krErrMsgTxt(const char* fmt, ...);
KORVEL_API KR_NORETURN KR_PRINTF(2, 0) void krVErrMsgIdAndTxt(const char* id, const char* fmt, va_list args);
// Warnings return; they are appended to the warning log (libkr_host.h).
KORVEL_API KR_PRINTF(2, 3) void krWarningMsgIdAndTxt(const char* id, const char* fmt, ...);
KORVEL_API void krWarningIdAndMsg(const char* id, int number);

#ifdef __cplusplus
// The interface view of an array. The storage is a type of the library
// derived from this one; outside code only ever holds pointers.
struct krArray {
  krArray(const krArray&) = delete;
  krArray& operator=(const krArray&) = delete;
  // Entry 0 is the row count.
  const size_t* get_dimensions() const { return krGetDimensions_730(this); }
  krClassID _get_class_id_non_trivial() const { return krGetClassID(this); }

 protected:
  krArray() = default;
  ~krArray() = default;
};
#endif
