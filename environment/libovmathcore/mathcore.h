#pragma once
// The math core of the environment (libovmathcore.dll), as far as the
// linear algebra library calls it.
#include <stddef.h>

#include "korvel_export.h"
#include "libkr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TranspFcnType { TranspFcnPlain = 0, TranspFcnConjugate = 1 } TranspFcnType;

// A new array: the plain (kind 0) or conjugate (kind 1) transpose of a 2-D
// full (numeric, logical or char) or sparse array; other arrays raise
// "KORVEL:transpose:inputType".
KORVEL_EXPORT krArray* mathcoreTranspose(const krArray* a, TranspFcnType kind);

// A new real m-by-n identity of a numeric or logical class.
KORVEL_EXPORT krArray* mathcoreEyeClass(size_t m, size_t n, krClassID classid);

// The diag builtin with one argument: a vector becomes a square diagonal
// matrix, a matrix gives the column of its diagonal.
KORVEL_EXPORT void mathcoreDiagFcn(int nlhs, krArray** plhs, int nrhs, krArray** prhs);

// The sparse block-diagonal matrix of the arguments (2-D numeric or logical
// arrays, full or sparse; none gives an empty 0-by-0): real unless one
// argument is complex; other arguments raise "KORVEL:blkdiag:invalidInput".
KORVEL_EXPORT krArray* mathcoreSpblkdiagFcn(int nrhs, krArray** prhs);

// The math core's sparse switch (sparsfun "chmodsp"): not zero routes the
// math core's own sparse work through CHOLMOD. Default 1.
KORVEL_EXPORT extern int USE_CHOLMOD_SPARSE;

#ifdef __cplusplus
}

#include "cholmod.h"

// The process-wide CHOLMOD instance: one cholmod_common (long-integer
// variant) that every CHOLMOD and SuiteSparseQR call of the package uses,
// and the conversions between krArray and CHOLMOD's forms. Views share the
// krArray's storage (index blocks are reinterpreted: size_t and
// SuiteSparse_long have one width) and must not outlive it; the "complex"
// reads make an interleaved copy of the values with cholmod_l_malloc that
// the caller frees with cholmod_l_free. No member throws through CHOLMOD:
// the common has no error handler, and CHOLMOD prints only when asked.
class KORVEL_EXPORT BootstrapCHOLMOD {
public:
    static BootstrapCHOLMOD* GetCHOLMODInstance();

    cholmod_common* common() { return &common_; }
    // CHOLMOD's defaults with its printing off.
    void set_defaults();
    // One ordering method, the natural one, and no postordering.
    void use_natural_ordering();
    // CHOLMOD's report of the common at the package's verbosity: nothing
    // below 2, then CHOLMOD's print level one above it.
    void print_common(int level);
    // Releases the workspace CHOLMOD keeps in the common.
    void cleanup();

    // A view of sparse double (real: xtype real, or pattern for another
    // class) A with the given stype.
    void read_sparse(cholmod_sparse* view, const krArray* A, int stype);
    // A view whose values are an interleaved complex copy (entrySize 16).
    void read_sparse_complex(cholmod_sparse* view, const krArray* A, size_t entrySize);
    // Views of a full double B: real (split parts: zomplex) or an
    // interleaved complex copy.
    void read_dense(cholmod_dense* view, const krArray* B);
    void read_dense_complex(cholmod_dense* view, const krArray* B);

    // New krArrays from CHOLMOD results (real, complex or zomplex values;
    // unsorted columns are sorted). The _complex forms give the array in
    // *slot and return true when it could not be made.
    krArray* write_sparse(const cholmod_sparse* S, bool asLogical);
    void write_sparse(krArray** slot, const cholmod_sparse* S, bool asLogical) { *slot = write_sparse(S, asLogical); }
    bool write_sparse_complex(krArray** slot, const cholmod_sparse* S);
    krArray* write_dense(const cholmod_dense* D);
    bool write_dense_complex(krArray** slot, const cholmod_dense* D);

private:
    BootstrapCHOLMOD();
    ~BootstrapCHOLMOD();
    cholmod_common common_;
};

// Keeps the first k columns of S (its storage is left as it is).
KORVEL_EXPORT bool sputil_trim(cholmod_sparse* S, size_t k, cholmod_common* common);
// Removes the entries of a packed S whose value is exactly zero.
KORVEL_EXPORT void sputil_drop_zeros(cholmod_sparse* S);
#endif
