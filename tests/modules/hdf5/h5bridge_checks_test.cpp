// The checks the module makes before libhdf5 calls, for the library's paths
// they must cover and for what they cost: a filter plug-in the library
// loads from inside H5Ocopy or from a group's links, plug-in folders that
// change between calls, virtual sources the library opens once and keeps,
// and what is learned of a dataset kept with its identifier. Each call
// that could block runs in a child with a time limit, so that it fails its
// test instead of hanging the suite.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "h5bridge_fixture.h"
#include "open_counter.h"
#include "test_filter.h"

using namespace h5test;
using korvel::test::TempDir;

namespace {

// The tests' own filter (test_filter.h), which the library knows only while
// a test has it registered or its plug-in is loaded.
constexpr H5Z_filter_t kFilter = kXorFilter;
const H5Z_class2_t& kPassThrough = kXorClass;
const std::filesystem::path kPassThroughPlugin = KORVEL_TEST_FILTER_PLUGIN;

// A file made by the library itself with the filter registered: filtered
// chunked datasets of integers ("ints"), object references ("references"),
// region references ("regions") and variable-length sequences in a
// compound ("sequences"); a group holding a hard link to the references ("holder")
// and one holding a soft link to them ("viaSoft"); a group whose links
// are kept under the filter ("filteredLinks", its twelve children in a
// heap of filtered blocks); and "plain", unfiltered.
void makeFilteredFile(const std::string& path) {
    ASSERT_GE(H5Zregister(&kPassThrough), 0);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t four = 4, two = 2, start = 0;
    const hid_t space = H5Screate_simple(1, &four, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    ASSERT_GE(H5Pset_chunk(dcpl, 1, &two), 0);
    ASSERT_GE(H5Pset_filter(dcpl, kFilter, H5Z_FLAG_MANDATORY, 0, nullptr), 0);
    auto write = [&](const char* name, hid_t type, hid_t creation, const void* values) {
        const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, creation, H5P_DEFAULT);
        ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        H5Dclose(dataset);
    };
    int values[4] = {1, 2, 3, 4};
    H5Gclose(H5Gcreate2(file, "target", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    write("plain", H5T_NATIVE_INT, H5P_DEFAULT, values);
    write("ints", H5T_NATIVE_INT, dcpl, values);
    hobj_ref_t objects[4];
    for (hobj_ref_t& reference : objects) ASSERT_GE(H5Rcreate(&reference, file, "target", H5R_OBJECT, -1), 0);
    write("references", H5T_STD_REF_OBJ, dcpl, objects);
    const hid_t selection = H5Scopy(space);
    H5Sselect_hyperslab(selection, H5S_SELECT_SET, &start, nullptr, &two, nullptr);
    hdset_reg_ref_t regions[4];
    for (hdset_reg_ref_t& region : regions) {
        ASSERT_GE(H5Rcreate(&region, file, "plain", H5R_DATASET_REGION, selection), 0);
    }
    write("regions", H5T_STD_REF_DSETREG, dcpl, regions);
    // (A variable-length type itself takes no filter; a compound holding
    // one does.)
    const hid_t vlenType = H5Tvlen_create(H5T_NATIVE_INT);
    const hid_t sequenceType = H5Tcreate(H5T_COMPOUND, sizeof(hvl_t));
    H5Tinsert(sequenceType, "values", 0, vlenType);
    const hvl_t sequences[4] = {{1, values}, {2, values}, {3, values}, {4, values}};
    write("sequences", sequenceType, dcpl, sequences);
    for (const char* group : {"holder", "viaSoft"}) {
        H5Gclose(H5Gcreate2(file, group, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    }
    ASSERT_GE(H5Lcreate_hard(file, "references", file, "holder/references", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_soft("/references", file, "viaSoft/references", H5P_DEFAULT, H5P_DEFAULT), 0);
    const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
    ASSERT_GE(H5Pset_link_phase_change(gcpl, 0, 0), 0);
    ASSERT_GE(H5Pset_filter(gcpl, kFilter, H5Z_FLAG_MANDATORY, 0, nullptr), 0);
    const hid_t links = H5Gcreate2(file, "filteredLinks", H5P_DEFAULT, gcpl, H5P_DEFAULT);
    for (int i = 0; i < 12; ++i) {
        H5Gclose(H5Gcreate2(links, ("child" + std::to_string(i)).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    }
    H5Gclose(links);
    for (hid_t list : {dcpl, gcpl}) H5Pclose(list);
    for (hid_t s : {space, selection}) H5Sclose(s);
    for (hid_t type : {sequenceType, vlenType}) H5Tclose(type);
    H5Fclose(file);
    ASSERT_GE(H5Zunregister(kFilter), 0);
}

// `count` source files holding one int each (its number) and, in `path`,
// the virtual dataset "virtual" of them, element i from source i, each
// source named by its full name. The sources are copies of one file made
// by the library, each with its number written where the library keeps
// the value (making each anew costs seconds under the sanitizers).
void makeVirtualFile(const std::filesystem::path& folder, const std::string& path, hsize_t count) {
    const hsize_t one = 1;
    const hid_t single = H5Screate_simple(1, &one, nullptr);
    const hid_t whole = H5Screate_simple(1, &count, nullptr);
    const hid_t vcpl = H5Pcreate(H5P_DATASET_CREATE);
    const std::filesystem::path first = folder / "source0.h5";
    const hid_t file = H5Fcreate(first.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_INT, single, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const int zero = 0;
    H5Dwrite(dataset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &zero);
    const haddr_t offset = H5Dget_offset(dataset);
    H5Dclose(dataset);
    H5Fclose(file);
    ASSERT_NE(offset, HADDR_UNDEF);
    const std::string bytes = korvel::test::readFile(first);
    for (hsize_t i = 0; i < count; ++i) {
        const std::filesystem::path source = folder / ("source" + std::to_string(i) + ".h5");
        std::string numbered = bytes;
        const int value = int(i);
        std::memcpy(numbered.data() + offset, &value, sizeof value);
        korvel::test::writeFile(source, numbered);
        H5Sselect_hyperslab(whole, H5S_SELECT_SET, &i, nullptr, &one, nullptr);
        ASSERT_GE(H5Pset_virtual(vcpl, whole, source.c_str(), "d", single), 0);
    }
    H5Sselect_all(whole);
    const hid_t virtualFile = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    H5Dclose(H5Dcreate2(virtualFile, "virtual", H5T_NATIVE_INT, whole, H5P_DEFAULT, vcpl, H5P_DEFAULT));
    H5Fclose(virtualFile);
    H5Pclose(vcpl);
    H5Sclose(whole);
    H5Sclose(single);
}

// In `path`, "virtual": a virtual dataset of one unlimited mapping, all of
// the unlimited dataset "d" of `source`, whose extent it takes.
void makeUnlimitedVirtualFile(const std::string& source, const std::string& path) {
    const hsize_t zero = 0, one = 1, four = 4, unlimited = H5S_UNLIMITED;
    const hid_t sourceSpace = H5Screate_simple(1, &four, &unlimited);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, &four);
    const int values[4] = {1, 2, 3, 4};
    hid_t file = H5Fcreate(source.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t dataset = H5Dcreate2(file, "d", H5T_NATIVE_INT, sourceSpace, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dwrite(dataset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(dataset);
    H5Fclose(file);
    const hid_t all = H5Screate_simple(1, &zero, &unlimited);
    H5Sselect_hyperslab(all, H5S_SELECT_SET, &zero, nullptr, &one, &unlimited);
    const hid_t vcpl = H5Pcreate(H5P_DATASET_CREATE);
    ASSERT_GE(H5Pset_virtual(vcpl, all, source.c_str(), "d", all), 0);
    file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    H5Dclose(H5Dcreate2(file, "virtual", H5T_NATIVE_INT, all, H5P_DEFAULT, vcpl, H5P_DEFAULT));
    H5Fclose(file);
    for (hid_t list : {dcpl, vcpl}) H5Pclose(list);
    for (hid_t space : {sourceSpace, all}) H5Sclose(space);
}

// Puts a pipe in the place of a file, as one rename (what another process
// could do at any time).
void replaceByPipe(const std::filesystem::path& file) {
    const std::filesystem::path pipe = file.string() + ".pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::rename(pipe.c_str(), file.c_str()), 0);
}

// A folder on a memory file system where there is one (removed with what it
// holds): its change time keeps to the kernel's tick, as the times of many
// file systems do, so that a change right after another can leave it as it
// was.
class CoarseTimedFolder {
public:
    explicit CoarseTimedFolder(const TempDir& fallback) {
        struct statfs fs {};
        std::string pattern = "/dev/shm/korvel-test-XXXXXX";
        if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::mkdtemp(pattern.data())) {
            path_ = pattern;
            owned_ = true;
        } else {
            path_ = fallback / "coarse";
            std::filesystem::create_directory(path_);
        }
    }
    ~CoarseTimedFolder() {
        std::error_code ignored;
        if (owned_) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool owned_ = false;
};

class H5bridgeChecksTest : public H5bridgeTest {
protected:
    // In a child: the library started again with its plug-in path naming
    // `folder` (the test's filter unknown to it), then the body.
    korvel::test::ProcessResult withPlugins(const std::filesystem::path& folder, const std::string& identifier,
                                            const std::function<CallResult()>& body) {
        return raisesInChild(identifier, [&] {
            ::setenv("HDF5_PLUGIN_PATH", folder.c_str(), 1);
            EXPECT_TRUE(call(0, "H5close").ok());
            return body();
        });
    }

    double openedFile(const std::string& path, const char* access = "H5F_ACC_RDONLY", Arg list = "H5P_DEFAULT") {
        return value("H5Fopen", {path, access, list});
    }

    // A selection of one element of a one-dimensional dataset, and a
    // memory dataspace of one element.
    std::pair<double, double> oneElement(double dataset, double element) {
        const double fileSpace = value("H5Dget_space", {dataset});
        EXPECT_TRUE(call(0, "H5Sselect_hyperslab", {fileSpace, "H5S_SELECT_SET", row({element}), none(), row({1}), none()})
                        .ok());
        return {value("H5Screate_simple", {1.0, row({1}), none()}), fileSpace};
    }
    CallResult readOne(double dataset, std::pair<double, double> spaces) {
        return call(1, "H5Dread", {dataset, "H5T_NATIVE_INT", spaces.first, spaces.second, "H5P_DEFAULT"});
    }

    TempDir dir;
    const std::string path = (dir / "filtered.h5").string();
};

// libhdf5's H5Ocopy runs the filter pipeline of a chunked dataset whose
// data it must convert: variable-length data, and references; it reaches
// every object below a group it copies, and what soft links lead to when
// asked to expand them; and it reads a group's links from their filtered
// heap. Where no plug-in has the filter (a pipe among the plug-ins is
// passed over, never opened), the library's copy would end the process:
// the module refuses it first; a copy that decodes nothing goes on.
TEST_F(H5bridgeChecksTest, CopiesThatWouldLoadAPluginAreRefused) {
    makeFilteredFile(path);
    const std::filesystem::path pipes = dir / "pipes", none = dir / "none";
    for (const auto& folder : {pipes, none}) std::filesystem::create_directory(folder);
    ASSERT_EQ(::mkfifo((pipes / "libevil.so").c_str(), 0600), 0);
    const std::string copy = (dir / "copy.h5").string();
    struct Case {
        const char* object;
        unsigned flags;
        std::filesystem::path plugins;
        std::string outcome;  // the error, or "none"
    };
    const std::string refused = "KORVEL:h5bridge:H5Ocopy:filterNotAvailable";
    const std::vector<Case> cases = {
        {"references", 0, pipes, refused},
        {"regions", 0, pipes, refused},
        {"sequences", 0, pipes, refused},
        {"holder", 0, pipes, refused},
        {"viaSoft", H5O_COPY_EXPAND_SOFT_LINK_FLAG, pipes, refused},
        {"filteredLinks", 0, pipes, refused},
        // The soft link copied as it is, and integers copied chunk by chunk
        // as they are stored: no filter runs.
        {"viaSoft", 0, pipes, "none"},
        {"ints", 0, pipes, "none"},
        {"references", 0, none, refused},
        {"holder", H5O_COPY_SHALLOW_HIERARCHY_FLAG, none, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + std::to_string(c.flags) + " " + c.plugins.filename().string());
        const auto r = withPlugins(c.plugins, c.outcome, [&] {
            const double source = openedFile(path);
            const double target = value("H5Fcreate", {copy, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
            const hid_t list = H5Pcreate(H5P_OBJECT_COPY);
            H5Pset_copy_object(list, c.flags);
            return call(0, "H5Ocopy", {source, c.object, target, c.object, encodedIdentifier(list), "H5P_DEFAULT"});
        });
        EXPECT_EQ(r.exitCode, c.outcome == "none" ? 2 : 0) << r.out << r.err;
    }
    // With the filter known, the copy needs no plug-in.
    const auto r = withPlugins(pipes, "none", [&] {
        EXPECT_GE(H5Zregister(&kPassThrough), 0);
        const double target = value("H5Fcreate", {copy, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
        CallResult copied = call(0, "H5Ocopy", {openedFile(path), "sequences", target, "sequences",
                                                "H5P_DEFAULT", "H5P_DEFAULT"});
        EXPECT_TRUE(call(0, "H5Fclose", {target}).ok());
        return copied;
    });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
}

// libhdf5 1.10.8 ends the process copying, within their own file, the
// chunks of a dataset whose type is a reference (H5D__chunk_copy; through
// the C API too, expanding the references or not), and into another file
// when expanding references brings the copy back to such a dataset. The
// module refuses such a copy wherever it reaches the dataset (a group
// holding it too); into another file without expanding, with no chunk
// stored, stored contiguously, or with the references as members of
// another type, the copy is made.
TEST_F(H5bridgeChecksTest, CopiesOfStoredChunksOfReferencesTheLibraryCannotMakeAreRefused) {
    {
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t four = 4, two = 2;
        const hid_t space = H5Screate_simple(1, &four, nullptr);
        const hid_t chunked = H5Pcreate(H5P_DATASET_CREATE), early = H5Pcreate(H5P_DATASET_CREATE);
        ASSERT_GE(H5Pset_chunk(chunked, 1, &two), 0);
        ASSERT_GE(H5Pset_chunk(early, 1, &two), 0);
        ASSERT_GE(H5Pset_alloc_time(early, H5D_ALLOC_TIME_EARLY), 0);
        const hid_t compound = H5Tcreate(H5T_COMPOUND, 16);
        H5Tinsert(compound, "r", 0, H5T_STD_REF_OBJ);
        H5Tinsert(compound, "x", 8, H5T_NATIVE_DOUBLE);
        H5Gclose(H5Gcreate2(file, "holder", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        unsigned char elements[4][16] = {};
        hobj_ref_t root;
        ASSERT_GE(H5Rcreate(&root, file, "/", H5R_OBJECT, -1), 0);
        for (auto& e : elements) std::memcpy(e, &root, sizeof root);
        const auto make = [&](const char* name, hid_t type, hid_t dcpl, const void* values) {
            const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
            ASSERT_GE(dataset, 0) << name;
            if (values) {
                ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0) << name;
            }
            H5Dclose(dataset);
        };
        hobj_ref_t objects[4] = {root, root, root, root};
        make("objects", H5T_STD_REF_OBJ, chunked, objects);
        make("holder/objects", H5T_STD_REF_OBJ, chunked, objects);
        make("allocated", H5T_STD_REF_OBJ, early, nullptr);
        make("unallocated", H5T_STD_REF_OBJ, chunked, nullptr);
        make("contiguous", H5T_STD_REF_OBJ, H5P_DEFAULT, objects);
        hdset_reg_ref_t regions[4];
        for (hdset_reg_ref_t& region : regions) ASSERT_GE(H5Rcreate(&region, file, "contiguous", H5R_DATASET_REGION, space), 0);
        make("regions", H5T_STD_REF_DSETREG, chunked, regions);
        make("members", compound, chunked, elements);
        H5Tclose(compound);
        for (hid_t list : {chunked, early}) H5Pclose(list);
        H5Sclose(space);
        ASSERT_GE(H5Fclose(file), 0);
    }
    const std::string other = (dir / "other.h5").string(), refused = "KORVEL:h5bridge:H5Ocopy:referencesInChunks";
    const struct {
        const char* object;
        bool sameFile;
        unsigned flags;
        bool copied;
    } cases[] = {
        {"objects", true, 0, false},
        {"regions", true, 0, false},
        {"allocated", true, 0, false},
        {"objects", true, H5O_COPY_EXPAND_REFERENCE_FLAG, false},
        {"holder", true, 0, false},
        // (A region of "contiguous", whose references lead to the root
        // group, holding these: the library's own copy ends the process.)
        {"regions", false, H5O_COPY_EXPAND_REFERENCE_FLAG, false},
        {"objects", false, 0, true},
        {"regions", false, 0, true},
        {"holder", false, 0, true},
        {"unallocated", true, 0, true},
        {"contiguous", true, 0, true},
        {"members", true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + (c.sameFile ? " within its file" : " into another") + " flags " +
                     std::to_string(c.flags));
        const auto r = raisesInChild(refused, [&] {
            const double source = openedFile(path, "H5F_ACC_RDWR");
            const double target =
                c.sameFile ? source : value("H5Fcreate", {other, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
            const hid_t list = H5Pcreate(H5P_OBJECT_COPY);
            H5Pset_copy_object(list, c.flags);
            CallResult copied = call(0, "H5Ocopy", {source, c.object, target, "copy", encodedIdentifier(list), "H5P_DEFAULT"});
            // (What was copied is there to open.)
            if (copied.ok()) {
                EXPECT_GE(value("H5Oopen", {target, "copy", "H5P_DEFAULT"}), 0);
            }
            return copied;
        });
        EXPECT_EQ(r.exitCode, c.copied ? 2 : 0) << r.out << r.err;
    }
}

// libhdf5 1.10.8 ends the process copying an object whose attributes are
// stored densely (past the header's count, in a file of the newer format)
// when one of them holds variable-length data, into any file (through the
// C API too): the module refuses such a copy wherever it reaches the
// object. Dense attributes of fixed size and references, and a few
// variable-length ones kept in the header, are copied.
TEST_F(H5bridgeChecksTest, CopiesOfDenseVariableLengthAttributesAreRefused) {
    {
        const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        ASSERT_GE(H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), 0);
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
        H5Pclose(fapl);
        const hsize_t three = 3;
        const hid_t space = H5Screate_simple(1, &three, nullptr);
        const hid_t text = H5Tcopy(H5T_C_S1), sequence = H5Tvlen_create(H5T_NATIVE_DOUBLE);
        ASSERT_GE(H5Tset_size(text, H5T_VARIABLE), 0);
        const char* texts[] = {"x", "yy", "zzz"};
        double numbers[] = {1, 2, 3};
        const hvl_t sequences[] = {{1, numbers}, {2, numbers}, {3, numbers}};
        hobj_ref_t references[3];
        for (hobj_ref_t& r : references) ASSERT_GE(H5Rcreate(&r, file, "/", H5R_OBJECT, -1), 0);
        const int ints[] = {1, 2, 3};
        const auto attributes = [&](hid_t object, int fixed, hid_t type, const void* values) {
            for (int i = 0; i < fixed; ++i) {
                const hid_t a = H5Acreate2(object, ("f" + std::to_string(i)).c_str(), H5T_NATIVE_INT, space, H5P_DEFAULT,
                                           H5P_DEFAULT);
                H5Awrite(a, H5T_NATIVE_INT, ints);
                H5Aclose(a);
            }
            const hid_t a = H5Acreate2(object, "v", type, space, H5P_DEFAULT, H5P_DEFAULT);
            ASSERT_GE(H5Awrite(a, type, values), 0);
            H5Aclose(a);
        };
        const auto dataset = [&](const char* name) {
            return H5Dcreate2(file, name, H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        };
        const hid_t strings = dataset("strings"), held = dataset("held"), few = dataset("few");
        const hid_t refs = dataset("references");
        const hid_t group = H5Gcreate2(file, "sequences", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t type = H5Tcopy(H5T_NATIVE_INT);
        ASSERT_GE(H5Tcommit2(file, "type", type, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), 0);
        attributes(strings, 8, text, texts);
        attributes(group, 8, sequence, sequences);
        attributes(type, 8, text, texts);
        attributes(refs, 8, H5T_STD_REF_OBJ, references);
        attributes(few, 2, text, texts);
        H5Gclose(H5Gcreate2(file, "holder", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        ASSERT_GE(H5Lcreate_hard(file, "type", file, "holder/type", H5P_DEFAULT, H5P_DEFAULT), 0);
        for (hid_t d : {strings, held, few, refs}) H5Dclose(d);
        H5Gclose(group);
        for (hid_t t : {text, sequence, type}) H5Tclose(t);
        H5Sclose(space);
        ASSERT_GE(H5Fclose(file), 0);
    }
    const std::string other = (dir / "other.h5").string(), refused = "KORVEL:h5bridge:H5Ocopy:denseVariableLengthAttributes";
    const struct {
        const char* object;
        bool sameFile;
        bool copied;
    } cases[] = {
        {"strings", true, false}, {"strings", false, false}, {"sequences", true, false}, {"type", false, false},
        {"holder", false, false}, {"references", true, true}, {"few", true, true},       {"held", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + (c.sameFile ? " within its file" : " into another"));
        const auto r = raisesInChild(refused, [&] {
            const double source = openedFile(path, "H5F_ACC_RDWR");
            const double target =
                c.sameFile ? source : value("H5Fcreate", {other, "H5F_ACC_TRUNC", "H5P_DEFAULT", "H5P_DEFAULT"});
            return call(0, "H5Ocopy", {source, c.object, target, "copy", "H5P_DEFAULT", "H5P_DEFAULT"});
        });
        EXPECT_EQ(r.exitCode, c.copied ? 2 : 0) << r.out << r.err;
    }
}

// A group made with a filter keeps its links in a heap of filtered blocks:
// every call that looks a name up in it, or lists it, runs the pipeline; a
// pipe among the plug-ins is passed over, and the library's failure to
// decode is told as the missing filter it is.
TEST_F(H5bridgeChecksTest, LinksKeptUnderAFilterAreLookedUpOnlyWithCheckedPlugins) {
    makeFilteredFile(path);
    const std::filesystem::path plugins = dir / "plugins";
    std::filesystem::create_directory(plugins);
    ASSERT_EQ(::mkfifo((plugins / "libevil.so").c_str(), 0600), 0);
    struct Case {
        std::string identifier;
        std::function<CallResult(double file)> body;
    };
    const std::vector<Case> cases = {
        {"KORVEL:h5bridge:H5Gopen2:filterNotAvailable",
         [&](double file) { return call(1, "H5Gopen", {file, "filteredLinks/child3", "H5P_DEFAULT"}); }},
        {"KORVEL:h5bridge:H5Lexists:filterNotAvailable",
         [&](double file) { return call(1, "H5Lexists", {file, "filteredLinks/child3", "H5P_DEFAULT"}); }},
        {"KORVEL:h5bridge:H5Lget_info:filterNotAvailable",
         [&](double file) { return call(1, "H5Lget_info", {file, "filteredLinks/child7", "H5P_DEFAULT"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const auto r = withPlugins(plugins, c.identifier, [&] { return c.body(openedFile(path)); });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Names found without the filtered heap need no plug-in.
    const auto r = withPlugins(plugins, "none",
                               [&] { return call(1, "H5Gopen", {openedFile(path), "filteredLinks", "H5P_DEFAULT"}); });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
}

// A plug-in folder is looked at again when a filter is missing, listed
// again when its change time moved, also when a change comes within the
// same tick of the file system's clock as the one before it (the change
// time then stays the same): a pipe made and removed there, again and
// again, is never opened, and the plug-in put in place right after is
// loaded at the next read.
TEST_F(H5bridgeChecksTest, PluginsPutInPlaceBetweenCallsAreLoaded) {
    makeFilteredFile(path);
    const CoarseTimedFolder plugins(dir);
    const std::string pipe = (plugins.path() / "libevil.so").string();
    const auto r = korvel::test::runInChild(
        [&] {
            ::setenv("HDF5_PLUGIN_PATH", plugins.path().c_str(), 1);
            if (!call(0, "H5close").ok()) return 5;
            const double dataset = value("H5Dopen", {openedFile(path), "ints"});
            auto readAll = [&](const char* expected) {
                const CallResult r = call(1, "H5Dread", {dataset, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
                if (!r.ok()) std::printf("%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
                return expected ? !r.ok() && r.error->identifier == expected : r.ok();
            };
            for (int i = 0; i < 40; ++i) {
                if (!readAll("KORVEL:h5bridge:H5Dread:filterNotAvailable")) return 1;
                if (::mkfifo(pipe.c_str(), 0600) != 0) return 4;
                if (!readAll("KORVEL:h5bridge:H5Dread:filterNotAvailable")) return 2;
                ::unlink(pipe.c_str());
            }
            korvel::test::writeFile(plugins.path() / "libpass.so", korvel::test::readFile(kPassThroughPlugin));
            return readAll(nullptr) ? 0 : 3;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A folder left as it is is listed once, then not even looked at while no
// filter is missing (no file opened or looked at per call); a link among
// its plug-ins can lead elsewhere without the folder changing, so where it
// leads is looked at again when a filter is missing.
TEST_F(H5bridgeChecksTest, SettledPluginFoldersAreNotListedAgainButTheirLinksAreFollowed) {
    makeFilteredFile(path);
    const std::filesystem::path plugins = dir / "plugins", targets = dir / "targets";
    for (const auto& folder : {plugins, targets}) std::filesystem::create_directory(folder);
    korvel::test::writeFile(targets / "libreal.so", "no library");
    std::filesystem::create_symlink(targets / "libreal.so", plugins / "libsym.so");
    // Until its change time is older than any file system's tick, a folder
    // is listed at every look.
    for (int wait = 0; wait < 150; ++wait) {
        struct stat st {};
        ASSERT_EQ(::stat(plugins.c_str(), &st), 0);
        if (st.st_ctim.tv_sec + 4 < ::time(nullptr)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto r = korvel::test::runInChild(
        [&] {
            ::setenv("HDF5_PLUGIN_PATH", plugins.c_str(), 1);
            if (!call(0, "H5close").ok()) return 5;
            const double file = openedFile(path);
            const double plain = value("H5Dopen", {file, "plain"});
            auto readPlain = [&] { return call(1, "H5Dread", {plain, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"}); };
            if (!readPlain().ok()) return 3;
            const long before = fileOpens(), looks = fileLooks();
            for (int i = 0; i < 20; ++i) readPlain();
            if (fileOpens() != before || fileLooks() != looks) {
                std::printf("%ld opens, %ld looks for 20 reads\n", fileOpens() - before, fileLooks() - looks);
                return 4;
            }
            const double ints = value("H5Dopen", {file, "ints"});
            auto readInts = [&] { return call(1, "H5Dread", {ints, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"}); };
            if (readInts().ok()) return 2;
            std::filesystem::copy_file(kPassThroughPlugin, targets / "libreal.so.new");
            std::filesystem::rename(targets / "libreal.so.new", targets / "libreal.so");
            const CallResult r = readInts();
            if (!r.ok()) std::printf("%s: %s\n", r.error->identifier.c_str(), r.error->message.c_str());
            return r.ok() && data<int32_t>(r.output(0)) == std::vector<int32_t>{1, 2, 3, 4} ? 0 : 1;
        });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The library opens a virtual dataset's source once, when a read first
// reaches it, and keeps it open; the module checks the sources once for the
// dataset's identifier and has its driver refuse a source as the library
// opens it: a read of one element opens the one file the library opens,
// then nothing.
TEST_F(H5bridgeChecksTest, OneElementReadsOfAVirtualDatasetOpenNoFileOfTheModule) {
    const std::string virtualPath = (dir / "virtual.h5").string();
    makeVirtualFile(dir.path(), virtualPath, 2000);
    const double file = openedFile(virtualPath);
    const double dataset = value("H5Dopen", {file, "virtual"});
    const auto element1017 = oneElement(dataset, 1017), element5 = oneElement(dataset, 5);
    struct Read {
        std::pair<double, double> spaces;
        int32_t expected;
        long mostOpens;  // the library's own open of the source, the first time
    };
    for (const Read& read : {Read{element1017, 1017, 1}, Read{element1017, 1017, 0}, Read{element5, 5, 1},
                             Read{element5, 5, 0}, Read{element1017, 1017, 0}}) {
        const long before = fileOpens();
        const CallResult r = readOne(dataset, read.spaces);
        const long opens = fileOpens() - before;
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(data<int32_t>(r.output(0)), std::vector<int32_t>{read.expected});
        EXPECT_LE(opens, read.mostOpens) << "element " << read.expected;
    }
    for (const auto& [memory, fileSpace] : {element1017, element5}) {
        for (double space : {memory, fileSpace}) ASSERT_TRUE(call(0, "H5Sclose", {space}).ok());
    }
    ASSERT_TRUE(call(0, "H5Dclose", {dataset}).ok());
    ASSERT_TRUE(call(0, "H5Fclose", {file}).ok());
    EXPECT_EQ(openObjects(), 0);
}

// A source the library has not opened yet is checked as it opens it: one
// that became a pipe or a link that loops after the dataset was opened and
// read is refused at the first read that reaches it (as the check before
// the first read refuses either), through the module's driver and through
// the core driver (which opens the sources by name itself); one that is
// gone reads as the library reads a missing source, as its fill value.
TEST_F(H5bridgeChecksTest, SourcesBecomingNoRegularFileBeforeTheLibraryOpensThemAreRefused) {
    struct Driver {
        const char* label;
        std::function<double()> list;
    };
    const std::vector<Driver> drivers = {
        {"the module's driver", [] { return 0.0; }},
        {"the core driver",
         [&] {
             const double list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
             EXPECT_TRUE(call(0, "H5Pset_fapl_core", {list, 65536.0, 0.0}).ok());
             return list;
         }},
    };
    struct Change {
        const char* label;
        std::function<void(const std::filesystem::path&)> make;
        bool refused;  // else the element reads as the fill value, 0
    };
    const std::vector<Change> changes = {
        {"a pipe", [](const std::filesystem::path& source) { replaceByPipe(source); }, true},
        {"a link that loops",
         [](const std::filesystem::path& source) {
             const std::filesystem::path link = source.string() + ".link";
             std::filesystem::create_symlink(source.filename(), link);
             std::filesystem::rename(link, source);
         },
         true},
        {"gone", [](const std::filesystem::path& source) { std::filesystem::remove(source); }, false},
    };
    int made = 0;
    for (const Driver& driver : drivers) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(driver.label) + ", " + change.label);
            const std::filesystem::path folder = dir / std::to_string(made++);
            std::filesystem::create_directory(folder);
            const std::string virtualPath = (folder / "virtual.h5").string();
            makeVirtualFile(folder, virtualPath, 4);
            const auto r = raisesInChild("KORVEL:h5bridge:H5Dread:fileRefused", [&] {
                const double dataset =
                    value("H5Dopen", {openedFile(virtualPath, "H5F_ACC_RDONLY", driver.list()), "virtual"});
                const CallResult first = readOne(dataset, oneElement(dataset, 0));
                EXPECT_TRUE(first.ok());
                change.make(folder / "source1.h5");
                CallResult second = readOne(dataset, oneElement(dataset, 1));
                if (second.ok()) std::printf("read %d\n", data<int32_t>(second.output(0)).at(0));
                return second;
            });
            if (change.refused) {
                EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            } else {
                EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
                EXPECT_EQ(r.out, "read 0\n");
            }
        }
    }
}

// The library opens the sources of a virtual dataset's unlimited mappings
// also to work out its extent, for H5Dget_space and for what calls it: a
// source that is a pipe is refused before, through the module's driver and
// through the core driver.
TEST_F(H5bridgeChecksTest, SourcesOpenedToWorkOutAnExtentAreChecked) {
    const std::vector<std::pair<const char*, std::function<CallResult(double)>>> calls = {
        {"H5Dget_space", [&](double dataset) { return call(1, "H5Dget_space", {dataset}); }},
        {"H5Dset_extent", [&](double dataset) { return call(0, "H5Dset_extent", {dataset, row({2})}); }},
        {"H5DSget_num_scales", [&](double dataset) { return call(1, "H5DSget_num_scales", {dataset, 0.0}); }},
    };
    for (const bool core : {false, true}) {
        for (const auto& [operation, body] : calls) {
            SCOPED_TRACE(std::string(operation) + (core ? " core" : ""));
            const std::string source = (dir / "unlimited.h5").string(), virtualPath = (dir / "virtual.h5").string();
            makeUnlimitedVirtualFile(source, virtualPath);
            const auto r = raisesInChild("KORVEL:h5bridge:" + std::string(operation) + ":fileRefused", [&] {
                double list = 0;
                if (core) {
                    list = value("H5Pcreate", {"H5P_FILE_ACCESS"});
                    EXPECT_TRUE(call(0, "H5Pset_fapl_core", {list, 65536.0, 0.0}).ok());
                }
                const double dataset = value("H5Dopen", {openedFile(virtualPath, "H5F_ACC_RDONLY", list), "virtual"});
                replaceByPipe(source);
                return body(dataset);
            });
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            std::filesystem::remove(source);
        }
    }
}

// What the module learned of a dataset identifier lasts only for the
// library's lifetime: once the library starts again, it hands the same
// numbers out for other datasets. Here a dataset with external storage
// gets the identifier a plain one had; its external file, now a pipe, is
// still refused.
TEST_F(H5bridgeChecksTest, IdentifiersHandedOutAgainAfterARestartAreCheckedAfresh) {
    const std::string external = (dir / "external.bin").string();
    korvel::test::writeFile(external, std::string(16, '\0'));
    {
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t four = 4;
        const hid_t space = H5Screate_simple(1, &four, nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        ASSERT_GE(H5Pset_external(dcpl, external.c_str(), 0, 16), 0);
        H5Dclose(H5Dcreate2(file, "plain", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        H5Dclose(H5Dcreate2(file, "external", H5T_NATIVE_INT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
    }
    const auto r = raisesInChild("KORVEL:h5bridge:H5Dread:fileRefused", [&] {
        auto readAll = [&](const char* name, double* identifier) {
            EXPECT_TRUE(call(0, "H5close").ok());
            *identifier = value("H5Dopen", {openedFile(path), name});
            return call(1, "H5Dread", {*identifier, "H5T_NATIVE_INT", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT"});
        };
        double plain = 0, other = 0;
        EXPECT_TRUE(readAll("plain", &plain).ok());
        replaceByPipe(external);
        CallResult read = readAll("external", &other);
        // The premise: the same number, for another dataset.
        if (other == plain) return read;
        std::printf("identifiers %g and %g\n", plain, other);
        return CallResult{};
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
