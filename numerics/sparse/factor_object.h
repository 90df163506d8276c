#pragma once
// Factor objects exported by libovnumfactor: factor a square matrix once,
// solve with it many times. DenseLUFactor factors a full matrix with LAPACK,
// SparseLUFactor a sparse one with UMFPACK. An object refers to the matrix it
// was made from and never changes it; the caller keeps that matrix alive for
// the object's lifetime. Errors are raised through the array library.
#include "korvel_export.h"
#include "libkr.h"

class KORVEL_EXPORT FactorObject {
public:
    FactorObject();
    virtual ~FactorObject();
    virtual void factor() = 0;
    // X: a full double n-by-k array made by the caller with real storage;
    // imaginary storage is added when the solution is complex.
    virtual void solve(krArray* X, const krArray* B) = 0;

    // A new SparseLUFactor (pivot tolerance 0.1, symmetric 0.01) for a sparse
    // A, else a DenseLUFactor; A must be square (numbered message 6) and not
    // empty. Null when the object cannot be allocated.
    static FactorObject* create(const krArray* A, bool factorNow, double verbosity);

    FactorObject(const FactorObject&) = delete;
    FactorObject& operator=(const FactorObject&) = delete;
};

class KORVEL_EXPORT DenseLUFactor : public FactorObject {
public:
    DenseLUFactor(const krArray* A, bool factorNow);
    ~DenseLUFactor() override;
    void factor() override;
    void solve(krArray* X, const krArray* B) override;

private:
    const krArray* A;
    void* LU;            // n*n doubles, or interleaved complex pairs
    int n;
    int* pivots;         // made by factor
    bool isComplex;
    bool factored;
};

class KORVEL_EXPORT SparseLUFactor : public FactorObject {
public:
    SparseLUFactor(const krArray* A, bool factorNow, double verbosity, double pivTol, double symPivTol);
    ~SparseLUFactor() override;
    void factor() override;
    void solve(krArray* X, const krArray* B) override;
    void setPivTol(double value);
    void setSymPivTol(double value);
    void setVerbosity(double value);

private:
    bool isVerbose() const;
    bool isVeryVerbose() const;
    void reportStatus(int status) const;
    void reportControl() const;
    void reportInfo() const;
    void symbolicFactor(int m, int n, const krIndex* Ap, const krIndex* Ai, const double* Ax, const double* Az);
    void numericFactor(const krIndex* Ap, const krIndex* Ai, const double* Ax, const double* Az);
    void allocateWkspForSolve();

    double Info[90];
    double Control[20];
    const krArray* A;
    void* Symbolic;
    void* Numeric;
    void* intWorkspace;      // m long integers
    double* realWorkspace;   // 5m doubles (10m complex)
    int status;
    bool isComplex;
    bool factored;
};
