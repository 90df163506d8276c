/*
 * Gives C and C++ callers two routes to a CDF file: the variadic CDFlib, driven by function words
 * and items, and typed functions for common steps. Creating or opening a file yields the CDFid
 * that the typed file calls take, and CDFcloseCDF ends its use. Data comes back through pointer
 * arguments, while a CDFstatus result is judged against CDF_OK and CDF_WARN. CDFlib works on
 * current selections, such as a variable chosen with SELECT_, so the order of its words matters.
 * The epoch functions need no open file.
 */
#ifndef KORVEL_CDF_H
#define KORVEL_CDF_H
/* The published C interface of the CDF library: the internal interface
   CDFlib (one variable list of function words and items per call, ending
   with NULL_), the standard-interface functions built on it, the status
   codes and the epoch conversions. Files are CDF version 3 single files. */
#include "korvel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to callers: as a void pointer it converts silently from other object pointers in C, so
   the compiler will not catch a wrong one. */
typedef void* CDFid;
typedef long CDFstatus;

/* Function words. */
#define NULL_ 1000L
/* Function words start at 1000 and items stay below that, so a list can move from one item to the
   next or to a new function word without ambiguity. The L suffix matters: variadic arguments are
   not converted to long for the callee. */
#define CREATE_ 1001L
#define OPEN_ 1002L
#define DELETE_ 1003L
#define CLOSE_ 1004L
#define SELECT_ 1005L
#define CONFIRM_ 1006L
#define GET_ 1007L
#define PUT_ 1008L

/* Items. */
#define CDF_ 1L
/* Item numbers have gaps, so they cannot be walked as a range. */
#define CDF_NAME_ 2L
#define CDF_ENCODING_ 3L
#define CDF_MAJORITY_ 5L
#define CDF_FORMAT_ 6L
#define CDF_COPYRIGHT_ 7L
#define CDF_NUMrVARS_ 8L
#define CDF_NUMzVARS_ 9L
#define CDF_NUMATTRS_ 10L
#define CDF_NUMgATTRS_ 11L
#define CDF_NUMvATTRS_ 12L
#define CDF_VERSION_ 13L
#define CDF_RELEASE_ 14L
#define CDF_INCREMENT_ 15L
#define CDF_STATUS_ 16L
#define CDF_READONLY_MODE_ 17L
#define CDF_zMODE_ 18L
#define LIB_COPYRIGHT_ 20L
#define LIB_VERSION_ 21L
#define LIB_RELEASE_ 22L
#define LIB_INCREMENT_ 23L
#define LIB_subINCREMENT_ 24L
#define rVARs_NUMDIMS_ 25L
#define rVARs_DIMSIZES_ 26L
#define rVARs_MAXREC_ 27L
#define zVARs_MAXREC_ 55L
#define zVAR_ 57L
#define zVAR_NAME_ 58L
#define zVAR_DATATYPE_ 59L
#define zVAR_NUMELEMS_ 60L
#define zVAR_NUMDIMS_ 61L
#define zVAR_DIMSIZES_ 62L
#define zVAR_RECVARY_ 63L
#define zVAR_DIMVARYS_ 64L
#define zVAR_DATA_ 66L
#define zVAR_HYPERDATA_ 67L
#define zVAR_MAXREC_ 70L
#define zVAR_MAXallocREC_ 71L
#define zVAR_PADVALUE_ 73L
#define zVAR_INITIALRECS_ 74L
#define zVAR_BLOCKINGFACTOR_ 75L
/* These six items describe the slab that zVAR_HYPERDATA_ transfers: a start, a count and a step
   for records and for each dimension. Start 2, count 3 and interval 2 select records 2, 4 and 6. */
#define zVAR_RECNUMBER_ 79L
#define zVAR_RECCOUNT_ 80L
#define zVAR_RECINTERVAL_ 81L
#define zVAR_DIMINDICES_ 82L
#define zVAR_DIMCOUNTS_ 83L
#define zVAR_DIMINTERVALS_ 84L
#define ATTR_ 85L
#define ATTR_SCOPE_ 86L
#define ATTR_NAME_ 87L
#define gENTRY_ 88L
#define zENTRY_ 90L
#define STATUS_TEXT_ 116L
#define CDF_CACHESIZE_ 117L
#define zVARs_CACHESIZE_ 119L
#define zVAR_CACHESIZE_ 121L
#define CDF_COMPRESSION_ 130L
#define zVAR_COMPRESSION_ 131L
#define zVAR_SPARSERECORDS_ 132L
#define zVAR_ALLOCATEBLOCK_ 134L
#define zVAR_NUMRECS_ 135L
#define zVAR_NUMallocRECS_ 136L
#define zVAR_RESERVEPERCENT_ 151L
#define zVAR_RECORDS_ 153L
#define STAGE_CACHESIZE_ 154L
#define COMPRESS_CACHESIZE_ 155L
#define CDF_CHECKSUM_ 156L
#define DATATYPE_SIZE_ 160L

/* Data types. */
#define CDF_INT1 1L
/* These values overlap the item numbers (CDF_INT1 and CDF_ are both 1), so position in the
   argument list decides the meaning. Equivalent types have separate codes: CDF_REAL4 is 21 and
   CDF_FLOAT 44, though both are 4-byte floats, so a comparison of codes must allow for both. */
#define CDF_INT2 2L
#define CDF_INT4 4L
#define CDF_INT8 8L
#define CDF_UINT1 11L
#define CDF_UINT2 12L
#define CDF_UINT4 14L
#define CDF_REAL4 21L
#define CDF_REAL8 22L
#define CDF_EPOCH 31L
#define CDF_EPOCH16 32L
#define CDF_TIME_TT2000 33L
#define CDF_BYTE 41L
#define CDF_FLOAT 44L
#define CDF_DOUBLE 45L
#define CDF_CHAR 51L
#define CDF_UCHAR 52L

/* Enumerated values. */
#define NETWORK_ENCODING 1L
#define IBMPC_ENCODING 6L
#define HOST_ENCODING 8L
#define ROW_MAJOR 1L
#define COLUMN_MAJOR 2L
#define SINGLE_FILE 1L
#define MULTI_FILE 2L
#define GLOBAL_SCOPE 1L
#define VARIABLE_SCOPE 2L
/* The "on" values here are -1, not 1: test them against the constant or against zero. */
#define VARY (-1L)
#define NOVARY 0L
#define READONLYon (-1L)
#define READONLYoff 0L
#define zMODEoff 0L
#define zMODEon1 1L
#define zMODEon2 2L
#define NO_SPARSERECORDS 0L
#define PAD_SPARSERECORDS 1L
#define PREV_SPARSERECORDS 2L
#define NO_COMPRESSION 0L
#define RLE_COMPRESSION 1L
#define HUFF_COMPRESSION 2L
#define AHUFF_COMPRESSION 3L
#define GZIP_COMPRESSION 5L
#define NO_CHECKSUM 0L
#define MD5_CHECKSUM 1L
#define OTHER_CHECKSUM 2L
#define VALIDATEFILEon (-1L)
#define VALIDATEFILEoff 0L
/* From here to CDF_PATHNAME_BYTES the limits are plain int, without the L suffix, which suits
   array sizes; cast one to long before passing it to CDFlib as a value. */
#define CDF_MAX_DIMS 10
#define CDF_VAR_NAME_LEN256 256
#define CDF_ATTR_NAME_LEN256 256
#define CDF_COPYRIGHT_LEN 256
#define CDF_STATUSTEXT_LEN 120
#define CDF_PATHNAME_LEN 512
/* Bytes of the longest file name (CDF_PATHNAME_LEN characters) in UTF-8:
   the buffer CDF_NAME_ fills needs one more. */
#define CDF_PATHNAME_BYTES (4 * CDF_PATHNAME_LEN)
/* Cannot be mistaken for a valid EPOCH, which counts upwards from 0. */
#define ILLEGAL_EPOCH_VALUE (-1.0)
/* Entry kinds of the standard attribute-entry functions. */
#define GLOBAL_ENTRY_KIND 1L
/* The kind parameters are int, so the prototypes convert these long constants; CDFlib would not. */
#define zVARIABLE_ENTRY_KIND 3L

/* Status codes: below CDF_WARN errors, CDF_WARN to -1 warnings, 0 success,
   above 0 information. */
#define CDF_OK 0L
/* The boundary itself counts as a warning: an error is status < CDF_WARN, as with CDF_EXISTS at
   -2013. Testing for status != CDF_OK would also catch information codes such as
   VIRTUAL_RECORD_DATA. */
#define CDF_WARN (-2000L)
#define VIRTUAL_RECORD_DATA 1001L
#define CDF_EXISTS (-2013L)
#define BAD_ARGUMENT (-2030L)
#define BAD_CDF_ID (-2031L)
#define BAD_DATA_TYPE (-2032L)
#define BAD_DIM_SIZE (-2033L)
#define BAD_DIM_INDEX (-2034L)
#define BAD_ENCODING (-2035L)
#define BAD_MAJORITY (-2036L)
#define BAD_NUM_DIMS (-2037L)
#define BAD_REC_NUM (-2038L)
#define BAD_SCOPE (-2039L)
#define BAD_NUM_ELEMS (-2040L)
#define BAD_ATTR_NAME (-2041L)
#define BAD_VAR_NAME (-2042L)
#define BAD_ENTRY_NUM (-2043L)
#define BAD_REC_COUNT (-2044L)
#define BAD_REC_INTERVAL (-2045L)
#define BAD_DIM_COUNT (-2046L)
#define BAD_DIM_INTERVAL (-2047L)
#define BAD_FORMAT (-2048L)
#define BAD_CACHE_SIZE (-2049L)
#define BAD_FNC_OR_ITEM (-2050L)
#define BAD_COMPRESSION (-2051L)
#define BAD_COMPRESSION_PARM (-2052L)
#define BAD_SPARSERECORDS (-2053L)
#define BAD_CHECKSUM (-2054L)
#define BAD_READONLY_MODE (-2055L)
#define BAD_zMODE (-2056L)
#define BAD_BLOCKING_FACTOR (-2057L)
#define BAD_ALLOCATE_RECS (-2058L)
#define BAD_INITIAL_RECS (-2059L)
#define ATTR_EXISTS (-2060L)
#define VAR_EXISTS (-2061L)
#define NO_SUCH_ATTR (-2062L)
#define NO_SUCH_VAR (-2063L)
#define NO_SUCH_ENTRY (-2064L)
#define NO_SUCH_CDF (-2065L)
#define NO_SUCH_RECORD (-2066L)
#define NO_CDF_SELECTED (-2067L)
#define NO_VAR_SELECTED (-2068L)
#define NO_ATTR_SELECTED (-2069L)
#define NO_ENTRY_SELECTED (-2070L)
#define NOT_A_CDF (-2071L)
#define CORRUPTED_V3_CDF (-2072L)
#define UNSUPPORTED_FORMAT (-2073L)
#define UNSUPPORTED_COMPRESSION (-2074L)
#define UNSUPPORTED_ENCODING (-2075L)
#define CANNOT_CHANGE (-2076L)
#define READ_ONLY_MODE (-2077L)
#define READ_ONLY_DISTRIBUTION (-2078L)
#define CDF_OPEN_ERROR (-2079L)
#define CDF_CREATE_ERROR (-2080L)
#define CDF_WRITE_ERROR (-2081L)
#define CDF_DELETE_ERROR (-2082L)
#define CDF_INTERNAL_ERROR (-2083L)
#define BAD_MALLOC (-2084L)
#define DECOMPRESSION_ERROR (-2085L)
#define COMPRESSION_ERROR (-2086L)
#define MULTI_FILE_FORMAT (-2087L)
#define TOO_MANY_VARS (-2088L)
#define SINGLE_FILE_FORMAT (-2089L)
#define ILLEGAL_EPOCH_FIELD (-2090L)
#define CHECKSUM_ERROR (-2091L)
/* Of this library: more memory than the process has (the address space or
   data size left to it, its control group's memory or the machine's); the
   status text names the limit. BAD_MALLOC is the library's own bound. */
#define OUT_OF_MEMORY (-2092L)

/* The compiler cannot check anything after the first argument: a wrong type, a missing item value
   or a forgotten NULL_ makes the call read arguments that are not there. */
KORVEL_EXPORT CDFstatus CDFlib(long requiredFnc, ...);

KORVEL_EXPORT CDFstatus CDFcreateCDF(const char* name, CDFid* id);
KORVEL_EXPORT CDFstatus CDFopenCDF(const char* name, CDFid* id);
KORVEL_EXPORT CDFstatus CDFcloseCDF(CDFid id);
/* The buffer needs CDF_STATUSTEXT_LEN characters and a terminator, 121 bytes. */
KORVEL_EXPORT CDFstatus CDFgetStatusText(CDFstatus status, char* text);
/* The number itself is the return value, with a negative status code in its place on failure, so
   check the sign before using it as an index. */
KORVEL_EXPORT long CDFgetAttrNum(CDFid id, const char* name);
KORVEL_EXPORT long CDFgetVarNum(CDFid id, const char* name);
KORVEL_EXPORT CDFstatus CDFinquireAttr(CDFid id, long attrNum, char* name, long* scope, long* maxgEntry,
                                       long* maxrEntry, long* maxzEntry);
KORVEL_EXPORT CDFstatus CDFinquireAttrEntry(CDFid id, int kind, long attrNum, long entryNum, long* dataType,
                                            long* numElems);
/* No buffer size is passed. Ask CDFinquireAttrEntry first and allocate element size times
   numElems: five CDF_INT2 elements take 10 bytes. */
KORVEL_EXPORT CDFstatus CDFgetAttrEntry(CDFid id, int kind, long attrNum, long entryNum, void* value);
KORVEL_EXPORT CDFstatus CDFputAttrEntry(CDFid id, int kind, long attrNum, long entryNum, long dataType,
                                        long numElems, const void* value);
KORVEL_EXPORT CDFstatus CDFdeleteAttrEntry(CDFid id, int kind, long attrNum, long entryNum);
KORVEL_EXPORT CDFstatus CDFgetAttrMaxEntry(CDFid id, int kind, long attrNum, long* maxEntry);
/* Entry numbers may have gaps, so this differs from the highest number: entries 0 and 5 give a
   count of 2 and a maximum of 5. */
KORVEL_EXPORT CDFstatus CDFgetNumAttrEntries(CDFid id, int kind, long attrNum, long* numEntries);
/* The buffer must hold one whole record, that is, the values of one record number across the
   variable's dimensions. */
KORVEL_EXPORT CDFstatus CDFgetVarRecordData(CDFid id, int zVar, long varNum, long recNum, void* buffer);
KORVEL_EXPORT CDFstatus CDFputVarRecordData(CDFid id, int zVar, long varNum, long recNum, const void* buffer);
/* Takes no CDFid, so the mode belongs to the library and not to one file. */
KORVEL_EXPORT long CDFgetValidate(void);
KORVEL_EXPORT void CDFsetValidate(long mode);

/* EPOCH: milliseconds since 0000-01-01 (a year 0, proleptic Gregorian).
   EPOCH16: [0] seconds since then, [1] picoseconds within the second.
   TT2000: nanoseconds of Terrestrial Time since J2000, leap seconds counted. */
KORVEL_EXPORT double computeEPOCH(long year, long month, long day, long hour, long minute, long second,
                                  long msec);
KORVEL_EXPORT void EPOCHbreakdown(double epoch, long* year, long* month, long* day, long* hour, long* minute,
                                  long* second, long* msec);
/* The time goes into the epoch array, not the return value. A time 1 second and 2 msec after the
   origin gives epoch[0] = 1 and epoch[1] = 2000000000. */
KORVEL_EXPORT double computeEPOCH16(long year, long month, long day, long hour, long minute, long second,
                                    long msec, long usec, long nsec, long psec, double epoch[2]);
KORVEL_EXPORT void EPOCH16breakdown(const double epoch[2], long* year, long* month, long* day, long* hour,
                                    long* minute, long* second, long* msec, long* usec, long* nsec, long* psec);
/* Leap seconds and the offset of Terrestrial Time both count: noon UTC on 2000-01-01 gives
   64184000000, which is 64.184 seconds, and not 0. */
KORVEL_EXPORT long long CDF_TT2000_from_UTC_parts(double year, double month, double day, double hour,
                                                  double minute, double second, double msec, double usec,
                                                  double nsec);
KORVEL_EXPORT void CDF_TT2000_to_UTC_parts(long long tt2000, double* year, double* month, double* day,
                                           double* hour, double* minute, double* second, double* msec,
                                           double* usec, double* nsec);
/* The date (YYYYMMDD) of the newest leap second the library knows. */
KORVEL_EXPORT long CDFgetLeapSecondLastUpdated(void);

#ifdef __cplusplus
}
#endif
#endif
