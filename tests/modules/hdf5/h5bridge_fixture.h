#pragma once
// The module loaded once for a suite, and short ways to call it.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"

namespace h5test {

using korvel::host::Array;
using korvel::host::CallResult;

// An argument: a text, a number, or any array made by hand (taken over).
// Copies share the array, which arguments never change.
struct Arg {
    Arg(const char* s) : Arg(krCreateString(s)) {}
    Arg(const std::string& s) : Arg(krCreateString(s.c_str())) {}
    Arg(double x) : Arg(krCreateDoubleScalar(x)) {}
    Arg(krArray* a) : array(a, korvel::host::ArrayDeleter{}) {}
    std::shared_ptr<krArray> array;
};

inline std::string str(const krArray* a) {
    char* t = krArrayToString(a);
    std::string s = t ? t : "<not char>";
    krFree(t);
    return s;
}

// A 1-by-N double row, and the 0-by-0 empty array.
inline Arg row(std::initializer_list<double> values) {
    krArray* a = krCreateDoubleMatrix_730(1, values.size(), krREAL);
    std::copy(values.begin(), values.end(), krGetPr(a));
    return Arg(a);
}
inline Arg none() { return Arg(krCreateDoubleMatrix_730(0, 0, krREAL)); }

inline std::vector<size_t> dims(const krArray* a) {
    return {krGetDimensions_730(a), krGetDimensions_730(a) + krGetNumberOfDimensions_730(a)};
}
template <typename T>
std::vector<T> data(const krArray* a) {
    const T* p = static_cast<const T*>(krGetData(a));
    return {p, p + krGetNumberOfElements(a)};
}

// The gateway's identifier encoding, written out on its own as the tests'
// oracle: type * 2^44 + serial.
inline double encodedIdentifier(hid_t id) {
    return id <= 0 ? double(id) : double((id >> 56) * (int64_t{1} << 44) + (id & ((int64_t{1} << 56) - 1)));
}

// The environment's functions the module calls for a structure: legal
// field names and calls of a function by name.
inline void registerStructureFunctions() {
    korvel::host::Host& host = korvel::host::Host::instance();
    host.registerFunction("genvarname", [](int, krArray* plhs[], int, krArray* prhs[]) {
        plhs[0] = krDuplicateArray(prhs[0]);
    });
    host.registerFunction("feval", [](int nlhs, krArray* plhs[], int nrhs, krArray* prhs[]) {
        korvel::host::Host::instance().callByName(str(prhs[0]), nlhs, plhs, nrhs - 1, prhs + 1);
    });
}

class H5bridgeTest : public testing::Test {
protected:
    static void SetUpTestSuite() { module_ = korvel::host::Module::load(KORVEL_H5BRIDGE).release(); }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    void TearDown() override { korvel::host::Host::instance().clearFunctions(); }

    // The operation with nlhs results wanted.
    CallResult call(int nlhs, const std::string& operation, std::vector<Arg> args = {}) {
        Array name(krCreateString(operation.c_str()));
        std::vector<const krArray*> raw{name.get()};
        for (const Arg& a : args) raw.push_back(a.array.get());
        return module_->call(nlhs, raw);
    }
    // The first result's scalar value of a call that must succeed.
    double value(const std::string& operation, std::vector<Arg> args = {}) {
        CallResult r = call(1, operation, std::move(args));
        EXPECT_TRUE(r.ok()) << operation << ": " << (r.error ? r.error->message : "");
        return r.ok() && r.outputs[0] ? krGetScalar(r.output(0)) : -1;
    }
    double constant(const char* name) { return value("H5KVget_constant_value", {name}); }
    static void registerStructureFunctions() { h5test::registerStructureFunctions(); }
    // Files of the module still open (every kind, across all files).
    double openObjects() { return value("H5Fget_obj_count", {double(H5F_OBJ_ALL), "H5F_OBJ_ALL"}); }

    // Runs the call in a child: 0 when it raised `identifier`, 1 when it
    // raised something else, 2 when it succeeded; a child that blocks is
    // ended, and one the library aborts ends with the signal.
    korvel::test::ProcessResult raisesInChild(const std::string& identifier, const std::function<CallResult()>& body) {
        return korvel::test::runInChild(
            [&] {
                const CallResult r = body();
                if (r.ok()) return 2;
                std::printf("%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
                return r.error->identifier == identifier ? 0 : 1;
            });
    }

    static korvel::host::Module* module_;
};

inline korvel::host::Module* H5bridgeTest::module_ = nullptr;

// The raised error of a call that must fail.
#define EXPECT_RAISES(result, id, msg)                                  \
    do {                                                                \
        const CallResult& r_ = (result);                                \
        ASSERT_FALSE(r_.ok());                                          \
        EXPECT_EQ(r_.error->identifier, id);                            \
        EXPECT_EQ(r_.error->message, msg);                              \
    } while (0)

}  // namespace h5test
