// The module against libhdf5's C API, call by call: seeded random sequences
// of dataspace, selection, datatype and transfer calls run through the
// module (by the host, as the environment calls it) and through the C API
// (h5_sequence_oracle.c), each on its own copy of one file and in a child
// process of its own under a time limit, so that a crash or a hang of
// either side is a difference told with its seed, not a dead run. Each call's
// outcome and every value a read gives back are compared, then the files'
// stored values.
//
// A few seeds run here; KORVEL_H5_SEEDS=first-last (or a single number)
// runs others, as scripts/h5bridge_differential.sh does by the hundred.
//
// The words of a sequence's lines (S a dataspace slot, -1 for H5S_ALL;
// TY a memory type: 0 H5T_NATIVE_DOUBLE, 1 H5T_NATIVE_INT32, 2 and 3 the
// caller's copies of them; OP a selection operator by its number):
//   screate S R dims | scopy S FROM | sclose S | sall S | snone S
//   shyper S OP R start stride count block | selem S OP R N coordinates
//   sextcopy S FROM | soffset S R offset | sextsimple S R dims | sextnone S
//   snpoints S | svalid S | tcopy T BASE | tclose T
//   dread D TY M F | dwrite D TY M F BASE | aread A TY | awrite A TY BASE
//   dsetext D R dims | dextend D R dims | dvlen S | dfill TY S VALUE
//   dfillget TY | freopen | restart | sget S OF (OF 0-3 a dataset, 4-5 a1, a2)
// and for the kinds of element beyond numbers (K a kind, h5oracle_kinds
// more for the dataset of that kind the sequence made last):
//   tread K M F | twrite K M F BASE | kfill K S BASE GIVEN | kvlen K S
//   kcreate K S LAYOUT UNDEFINED | tquery K MEMBER
// (dcreate TY S LAYOUT FILL and kcreate take a layout as
// h5_sequence_oracle.h numbers them.) Datatypes the sequence builds, in
// slots B (h5_sequence_oracle.h numbers the predefined types P, classes C,
// member names M and properties WHAT):
//   bpre B P | bcreate B C SIZE | benumc B FROM | barray B FROM N |
//   bvlen B FROM | bcopy B FROM | bopen B COMMITTED | binsert B M OFFSET FROM |
//   benum B VALUE | bset B WHAT VALUE | bpack B | block B | bclose B |
//   bcommit B | bquery B | bdcreate B S STORAGE | bacreate B S |
//   bread D B M F | bwrite D B M F BASE | baread A B | bawrite A B BASE
// (D: 0-3 the datasets of numbers, 4 the built dataset, 5 on the kinds'
// as tread numbers them.) A write through a built type gives the C API the
// bytes of the values h5_sequence_oracle.h draws for each part of an
// element, and the module an array of the same values in its layout for
// each class (writtenArray here). A read through a built type is compared element
// by element in one form (h5_sequence_oracle.c's print_canonical): the
// bytes the C API hands back, and the element the module's array holds in
// its layout for the class read back to the same form (canonical here).

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "h5_sequence_oracle.h"
#include "h5bridge_fixture.h"

namespace h5test {
namespace {

namespace fs = std::filesystem;
using korvel::test::ProcessResult;
using korvel::test::runInChild;

constexpr int kSpaceSlots = 8;
constexpr size_t kReferenceSlots = 4;
const char* const kDatasetNames[] = {"d1", "d2", "d3"};
const char* const kKindNames[] = H5ORACLE_KIND_DATASETS;
// What references are made to: the datasets, and (objects only) the root.
const char* const kReferenced[] = {"d1", "d2", "d3", "/"};
const int kDatasetRanks[] = {1, 2, 1};
const char* const kAttributeNames[] = {"a1", "a2"};
const char* const kOperatorNames[] = {"H5S_SELECT_SET",  "H5S_SELECT_OR",   "H5S_SELECT_AND",    "H5S_SELECT_XOR",
                                      "H5S_SELECT_NOTB", "H5S_SELECT_NOTA", "H5S_SELECT_APPEND", "H5S_SELECT_PREPEND"};

// ------------------------------------------------------------ the sequences

// Makes the lines of a sequence. It knows each dataspace slot's rank, so
// that it can keep clear of the two states that hang libhdf5's own
// transfers (and so the module's): a hyperslab or point selection kept
// while the extent takes another rank, and a chunked dataset read or
// written through a file dataspace of another rank.
class SequenceMaker {
public:
    explicit SequenceMaker(uint64_t seed) : random_(seed) {}

    std::string make(int calls) {
        startLifetime();
        for (int i = 0; i < calls; ++i) oneCall();
        return text_.str();
    }

private:
    struct Slot {
        bool made = false;  // in this lifetime of the library (closed ones too)
        bool open = false;
        int rank = 0;
        std::vector<long> dims;
        // A hyperslab or point selection, made at this rank.
        bool listed = false;
        int listedRank = 0;
    };

    long pick(long low, long high) { return std::uniform_int_distribution<long>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    void line(const std::string& text) { text_ << text << "\n"; }
    static std::string join(const std::vector<long>& values) {
        std::string text;
        for (long v : values) text += " " + std::to_string(v);
        return text;
    }

    void startLifetime() {
        for (Slot& s : slots_) s = Slot{};
        for (bool& b : built_) b = false;
        line("tcopy 0 0");
        line("tcopy 1 1");
        for (int s = 0; s < 4; ++s) create(s);
    }

    std::vector<long> someDims(int rank) {
        std::vector<long> dims;
        for (int i = 0; i < rank; ++i) dims.push_back(pick(1, 6));
        return dims;
    }

    void create(int s) {
        // A third of them with a dataset's extent, to serve as its file
        // dataspace.
        const std::vector<long> dims =
            chance(33) ? datasetDims_[pick(0, 2)] : someDims(static_cast<int>(pick(1, 3) == 3 ? 2 : pick(1, 2)));
        slots_[s] = Slot{true, true, static_cast<int>(dims.size()), dims};
        line("screate " + std::to_string(s) + " " + std::to_string(dims.size()) + join(dims));
    }

    // A slot made in this lifetime, now and then a closed one.
    int usedSlot() {
        std::vector<int> usable;
        for (int s = 0; s < kSpaceSlots; ++s) {
            if (slots_[s].open || (slots_[s].made && chance(5))) usable.push_back(s);
        }
        if (usable.empty()) {
            create(0);
            return 0;
        }
        return usable[static_cast<size_t>(pick(0, static_cast<long>(usable.size()) - 1))];
    }

    // A new extent of the slot: a hyperslab or point list kept from another
    // rank is replaced by all of it.
    void extentChanged(int s, int rank, std::vector<long> dims) {
        Slot& slot = slots_[s];
        if (!slot.open) return;
        slot.rank = rank;
        slot.dims = std::move(dims);
        if (slot.listed && slot.listedRank != rank) {
            line("sall " + std::to_string(s));
            slot.listed = false;
        }
    }

    std::vector<long> coordinateWithin(const Slot& slot, bool mayLeave) {
        std::vector<long> c;
        for (long d : slot.dims) c.push_back(mayLeave && chance(10) ? d + pick(0, 2) : pick(0, d - 1));
        return c;
    }

    // A transfer's file dataspace: the dataset's own, or a slot of its
    // extent. (libhdf5 transfers of a chunked dataset through a file
    // dataspace of another extent read and write past the dataset, crash
    // or never return, through the C API as through the module.)
    long fileSpaceFor(int dataset) {
        if (chance(35) || datasetDims_[dataset].empty()) return -1;
        std::vector<int> fitting;
        for (int s = 0; s < kSpaceSlots; ++s) {
            if (slots_[s].open && slots_[s].dims == datasetDims_[dataset]) fitting.push_back(s);
        }
        if (fitting.empty()) return -1;
        return fitting[static_cast<size_t>(pick(0, static_cast<long>(fitting.size()) - 1))];
    }

    long memorySpace() { return chance(20) ? -1 : usedSlot(); }

    // A dataset to transfer: one of the file's three, or the one the
    // sequence made last.
    int someDataset() { return static_cast<int>(pick(0, made_.exists ? 3 : 2)); }

    // An open slot of the extent, or -1 for none.
    long slotOfExtent(const std::vector<long>& dims) {
        std::vector<int> fitting;
        for (int s = 0; s < kSpaceSlots; ++s) {
            if (slots_[s].open && slots_[s].dims == dims) fitting.push_back(s);
        }
        if (fitting.empty()) return -1;
        return fitting[static_cast<size_t>(pick(0, static_cast<long>(fitting.size()) - 1))];
    }

    // A dataset of a kind: the file's (six elements long and contiguous)
    // or, past the kinds, the one of that kind the sequence made last.
    long someKindDataset() {
        const long kind = pick(0, h5oracle_kinds - 1);
        return madeKinds_[kind].exists && chance(40) ? kind + h5oracle_kinds : kind;
    }
    const std::vector<long>& kindDims(long code) {
        static const std::vector<long> file{h5oracle_kind_elements};
        return code < h5oracle_kinds ? file : madeKinds_[code - h5oracle_kinds].dims;
    }
    // A file dataspace of it: any slot of its extent, or its own.
    long fileSpaceForKind(long code) { return chance(40) ? -1 : slotOfExtent(kindDims(code)); }

    void newCall() {
        const long what = pick(0, 68);
        if (what < 3) {
            // Scalar and null dataspaces: no dimensions, one element of
            // buffer, all (scalar) or nothing (null) selected.
            const int s = static_cast<int>(pick(0, kSpaceSlots - 1));
            const bool scalar = chance(60);
            line(std::string(scalar ? "sscalar " : "snull ") + std::to_string(s));
            slots_[s] = Slot{true, true, 0, {}};
        } else if (what < 8) {
            line("squery " + std::to_string(usedSlot()));
        } else if (what < 17) {
            const long code = someKindDataset();
            line("tread " + std::to_string(code) + " " + std::to_string(memorySpace()) + " " + std::to_string(fileSpaceForKind(code)));
        } else if (what < 23) {
            const long code = someKindDataset();
            line("twrite " + std::to_string(code) + " " + std::to_string(memorySpace()) + " " +
                 std::to_string(fileSpaceForKind(code)) + " " + std::to_string(pick(-20, 200)));
        } else if (what < 26) {
            const int s = usedSlot();
            const long chunked = someLayout();
            line("dcreate " + std::to_string(pick(0, 1)) + " " + std::to_string(s) + " " + std::to_string(chunked) + " " +
                 std::to_string(pick(-9, 99)));
            // (A chunked dataset needs dimensions.)
            if (slots_[s].open && (!h5oracle_layout_chunked(chunked) || slots_[s].rank > 0)) {
                made_ = MadeDataset{true, h5oracle_layout_chunked(chunked) != 0, slots_[s].dims};
                datasetDims_[3] = slots_[s].dims;
            }
        } else if (what < 28) {
            line("acreate " + std::to_string(pick(0, 1)) + " " + std::to_string(usedSlot()));
        } else if (what < 33) {
            const long region = chance(50);
            const long target = pick(0, region ? 1 : 3);
            long space = -1;
            if (region) {
                std::vector<int> fitting;
                for (int s = 0; s < kSpaceSlots; ++s) {
                    if (slots_[s].open && slots_[s].dims == datasetDims_[target]) fitting.push_back(s);
                }
                space = fitting.empty() || chance(20) ? usedSlot() : fitting[size_t(pick(0, long(fitting.size()) - 1))];
            }
            line("rcreate " + std::to_string(pick(0, long(kReferenceSlots) - 1)) + " " + std::to_string(region) + " " +
                 std::to_string(target) + " " + std::to_string(space));
        } else if (what < 36) {
            line("rquery " + std::to_string(pick(0, long(kReferenceSlots) - 1)) + " " + std::to_string(pick(0, 1)));
        } else if (what < 40) {
            if (!made_.exists || !made_.chunked) return;
            // Within the extent it was made with, which is its largest.
            std::vector<long> dims;
            for (long d : made_.largest) dims.push_back(pick(1, d));
            extendDataset(3, dims);
        } else if (what < 44) {
            // Variable-length kinds are filled from zeros only: a fill
            // value of theirs holds pointers, which an array of numbers
            // cannot give.
            const long kind = pick(0, h5oracle_kinds - 1);
            const bool variable = kind == h5oracle_variable_string || kind == h5oracle_sequence;
            line("kfill " + std::to_string(kind) + " " + std::to_string(usedSlot()) + " " + std::to_string(pick(-20, 200)) +
                 (!variable && chance(75) ? " 1" : " 0"));
        } else if (what < 47) {
            // (Through a dataspace of the dataset's extent: see fileSpaceFor.)
            const long code = someKindDataset(), space = slotOfExtent(kindDims(code));
            if (space >= 0) line("kvlen " + std::to_string(code) + " " + std::to_string(space));
        } else if (what < 50) {
            const long kind = pick(0, h5oracle_kinds - 1);
            const int s = usedSlot();
            const long chunked = someLayout();
            line("kcreate " + std::to_string(kind) + " " + std::to_string(s) + " " + std::to_string(chunked) + " " +
                 std::to_string(chance(40)));
            if (slots_[s].open && (!h5oracle_layout_chunked(chunked) || slots_[s].rank > 0)) madeKinds_[kind] = MadeKind{true, slots_[s].dims};
        } else if (what < 52) {
            line("dfillget " + std::to_string(pick(0, 3)));
        } else if (what < 54) {
            line("tquery " + std::to_string(pick(0, h5oracle_kinds - 1)) + " " + std::to_string(pick(0, 3)));
        } else if (what < 57) {
            line("squery " + std::to_string(usedSlot()));
        } else if (what < 59) {
            // The four datasets, then the kinds' (see someKindDataset).
            line("dstore " + std::to_string(pick(0, 3 + 2 * h5oracle_kinds)));
        } else if (what < 62) {
            line("kattr " + std::to_string(pick(0, h5oracle_kinds - 1)) + " " + std::to_string(usedSlot()) + " " +
                 std::to_string(pick(-20, 200)));
        } else if (what < 63) {
            line("tcommit " + std::to_string(pick(0, h5oracle_kinds - 1)));
        } else if (what < 65) {
            const long code = someKindDataset();
            line("kcopy " + std::to_string(code));
            madeKinds_[code % h5oracle_kinds] = MadeKind{true, kindDims(code)};
        } else if (what < 67) {
            const int d = someDataset();
            line("dcopy " + std::to_string(d));
            // (A copy keeps the layout; its extent stays within the one
            // it has now.)
            if (d < 3) made_ = MadeDataset{true, d > 0, datasetDims_[d]};
            datasetDims_[3] = datasetDims_[d];
        } else {
            // A dataset's own dataspace (the four datasets) or an
            // attribute's (a1, a2), all of it selected.
            const int s = static_cast<int>(pick(0, kSpaceSlots - 1));
            const long of = pick(0, 5);
            line("sget " + std::to_string(s) + " " + std::to_string(of));
            if (of == 3 && !made_.exists) return;
            const std::vector<long> dims = of < 4 ? datasetDims_[of] : of == 4 ? std::vector<long>{3} : std::vector<long>{2, 3};
            slots_[s] = Slot{true, true, static_cast<int>(dims.size()), dims};
        }
    }

    // A built slot made in this lifetime of the library (now and then
    // any), to build on, set, ask about or transfer through.
    long builtSlot() {
        std::vector<long> made;
        for (long b = 0; b < h5oracle_built_slots; ++b) {
            if (built_[b]) made.push_back(b);
        }
        if (made.empty() || chance(5)) return pick(0, h5oracle_built_slots - 1);
        return made[size_t(pick(0, long(made.size()) - 1))];
    }
    long propertyValue(long what) {
        switch (what) {
            case h5oracle_set_size: return chance(15) ? -1 : pick(1, 8);
            case h5oracle_set_precision: return pick(1, 64);
            case h5oracle_set_offset: return pick(0, 16);
            case h5oracle_set_strpad: return pick(0, 2);
            case h5oracle_set_pad: return pick(0, 3);
            case h5oracle_set_tag: return pick(0, 9);
            case h5oracle_set_ebias: return chance(10) ? 0 : pick(1, 1100);
            case h5oracle_set_fields: return pick(0, 3);
            case h5oracle_set_norm: return pick(0, 2);
            default: return pick(0, 1);
        }
    }

    // Datatypes built, shaped, asked about, and used for objects made and
    // as the memory type of transfers (h5_sequence_oracle.h).
    void builtCall() {
        const long what = pick(0, 99), b = pick(0, h5oracle_built_slots - 1);
        const std::string slot = std::to_string(b);
        const auto making = [&](const std::string& text) {
            line(text);
            built_[b] = true;
        };
        if (what < 14) {
            making("bpre " + slot + " " + std::to_string(pick(0, h5oracle_predefined - 1)));
        } else if (what < 24) {
            const long cls = pick(0, 3);
            const long size = cls == 0 ? pick(4, 24) : cls == 2 ? pick(1, 4) : pick(1, 6);
            making("bcreate " + slot + " " + std::to_string(cls) + " " + std::to_string(size));
        } else if (what < 29) {
            making("benumc " + slot + " " + std::to_string(builtSlot()));
        } else if (what < 34) {
            making("barray " + slot + " " + std::to_string(builtSlot()) + " " + std::to_string(pick(1, 3)));
        } else if (what < 39) {
            making("bvlen " + slot + " " + std::to_string(builtSlot()));
        } else if (what < 43) {
            making("bcopy " + slot + " " + std::to_string(builtSlot()));
        } else if (what < 53) {
            line("binsert " + std::to_string(builtSlot()) + " " + std::to_string(pick(0, 3)) + " " + std::to_string(pick(0, 16)) + " " +
                 std::to_string(builtSlot()));
        } else if (what < 58) {
            line("benum " + std::to_string(builtSlot()) + " " + std::to_string(pick(-3, 5)));
        } else if (what < 70) {
            const long property = pick(0, h5oracle_set_properties - 1);
            line("bset " + std::to_string(builtSlot()) + " " + std::to_string(property) + " " + std::to_string(propertyValue(property)));
        } else if (what < 72) {
            line("bpack " + std::to_string(builtSlot()));
        } else if (what < 73) {
            line("block " + std::to_string(builtSlot()));
        } else if (what < 75) {
            line("bclose " + std::to_string(builtSlot()));
        } else if (what < 76) {
            line("bcommit " + std::to_string(builtSlot()));
            ++commits_;
        } else if (what < 78) {
            making("bopen " + slot + " " + std::to_string(pick(0, commits_)));
        } else if (what < 80) {
            line("bquery " + std::to_string(builtSlot()));
        } else if (what < 83) {
            const int s = usedSlot();
            const long storage = pick(0, h5oracle_built_layouts - 1);
            line("bdcreate " + std::to_string(builtSlot()) + " " + std::to_string(s) + " " + std::to_string(storage));
            // (What it is made of may be refused: then reads of the one
            // made before go through a dataspace of its extent or its own.)
            if (slots_[s].open && (storage != h5oracle_built_chunked || slots_[s].rank > 0)) builtDims_ = slots_[s].dims;
            builtDataset_ = true;
        } else if (what < 86) {
            line("bacreate " + std::to_string(builtSlot()) + " " + std::to_string(usedSlot()));
        } else if (what < 97) {
            // The numbers' datasets, the built one, the kinds'.
            const long code = pick(0, 5 + 2 * h5oracle_kinds - 1);
            long file = -1;
            if (code < 3) {
                file = fileSpaceFor(int(code));
            } else if (code == 4) {
                file = chance(40) ? -1 : slotOfExtent(builtDims_);
            } else if (code >= 5) {
                file = fileSpaceForKind(code - 5);
            }
            if ((code == 3 && !made_.exists) || (code == 4 && !builtDataset_) ||
                (code >= 5 + h5oracle_kinds && !madeKinds_[code - 5 - h5oracle_kinds].exists)) {
                return;
            }
            const bool writing = what >= 92;
            line(std::string(writing ? "bwrite " : "bread ") + std::to_string(code) + " " + std::to_string(builtSlot()) + " " +
                 std::to_string(memorySpace()) + " " + std::to_string(file) + (writing ? " " + std::to_string(pick(-20, 200)) : ""));
        } else if (chance(50)) {
            line("baread " + std::to_string(pick(0, 2)) + " " + std::to_string(builtSlot()));
        } else {
            line("bawrite " + std::to_string(pick(0, 2)) + " " + std::to_string(builtSlot()) + " " + std::to_string(pick(-20, 200)));
        }
    }

    // A layout (h5_sequence_oracle.h): contiguous, chunked through the
    // filters, or one of the rest.
    long someLayout() {
        const long which = pick(0, 99);
        return which < 40 ? long(h5oracle_contiguous) : which < 70 ? pick(h5oracle_chunked, h5oracle_checksummed)
                                                             : pick(h5oracle_nbit, h5oracle_layouts - 1);
    }

    // H5Dset_extent, or H5Dextend, which only grows a dimension.
    void extendDataset(int d, const std::vector<long>& dims) {
        const bool growing = chance(30);
        line(std::string(growing ? "dextend " : "dsetext ") + std::to_string(d) + " " + std::to_string(dims.size()) + join(dims));
        std::vector<long>& now = datasetDims_[d];
        if (!growing || now.size() != dims.size()) {
            now = dims;
            return;
        }
        for (size_t i = 0; i < dims.size(); ++i) now[i] = std::max(now[i], dims[i]);
    }

    void oneCall() {
        if (chance(12)) return builtCall();
        if (chance(30)) return newCall();
        const long what = pick(0, 99);
        if (what < 6) {
            create(static_cast<int>(pick(0, kSpaceSlots - 1)));
        } else if (what < 9) {
            const int from = usedSlot(), to = static_cast<int>(pick(0, kSpaceSlots - 1));
            line("scopy " + std::to_string(to) + " " + std::to_string(from));
            if (slots_[from].open) slots_[to] = slots_[from];
        } else if (what < 11) {
            const int s = usedSlot();
            line("sclose " + std::to_string(s));
            slots_[s].open = false;
        } else if (what < 15) {
            const int s = usedSlot();
            line("sall " + std::to_string(s));
            slots_[s].listed = false;
        } else if (what < 17) {
            const int s = usedSlot();
            line("snone " + std::to_string(s));
            slots_[s].listed = false;
        } else if (what < 27) {
            hyperslab();
        } else if (what < 36) {
            points();
        } else if (what < 39) {
            // (Not onto itself: libhdf5 frees the extent it is copying.)
            const int to = usedSlot(), from = usedSlot();
            if (to == from) return;
            line("sextcopy " + std::to_string(to) + " " + std::to_string(from));
            if (slots_[from].open) extentChanged(to, slots_[from].rank, slots_[from].dims);
        } else if (what < 45) {
            const int s = usedSlot();
            std::vector<long> offset;
            for (int i = 0; i < slots_[s].rank; ++i) offset.push_back(pick(-2, 2));
            line("soffset " + std::to_string(s) + " " + std::to_string(slots_[s].rank) + join(offset));
        } else if (what < 50) {
            const int s = usedSlot();
            const int rank = chance(75) ? std::max(slots_[s].rank, 1) : static_cast<int>(pick(1, 2));
            const std::vector<long> dims = someDims(rank);
            line("sextsimple " + std::to_string(s) + " " + std::to_string(rank) + join(dims));
            extentChanged(s, rank, dims);
        } else if (what < 52) {
            const int s = usedSlot();
            line("sextnone " + std::to_string(s));
            extentChanged(s, 0, {});
        } else if (what < 55) {
            line("snpoints " + std::to_string(usedSlot()));
        } else if (what < 58) {
            line("svalid " + std::to_string(usedSlot()));
        } else if (what < 72) {
            const int d = someDataset();
            const long memory = memorySpace();
            line("dread " + std::to_string(d) + " " + std::to_string(pick(0, 3)) + " " + std::to_string(memory) + " " +
                 std::to_string(fileSpaceFor(d)));
        } else if (what < 82) {
            const int d = someDataset();
            const long memory = memorySpace();
            line("dwrite " + std::to_string(d) + " " + std::to_string(pick(0, 3)) + " " + std::to_string(memory) +
                 " " + std::to_string(fileSpaceFor(d)) + " " + std::to_string(pick(-50, 500)));
        } else if (what < 85) {
            line("aread " + std::to_string(pick(0, 2)) + " " + std::to_string(pick(0, 3)));
        } else if (what < 87) {
            line("awrite " + std::to_string(pick(0, 2)) + " " + std::to_string(pick(0, 3)) + " " +
                 std::to_string(pick(-9, 99)));
        } else if (what < 90) {
            const int d = static_cast<int>(pick(0, 2));
            const std::vector<long> dims = someDims(kDatasetRanks[d]);
            // (The first dataset is contiguous: its extent stays.)
            if (d == 0) {
                line("dsetext 0 1" + join(dims));
            } else {
                extendDataset(d, dims);
            }
        } else if (what < 92) {
            line("dvlen " + std::to_string(usedSlot()));
        } else if (what < 95) {
            const long type = pick(0, 3);
            line("dfill " + std::to_string(type) + " " + std::to_string(usedSlot()) + " " + std::to_string(pick(-5, 50)));
        } else if (what < 97) {
            // The caller's first type is always a double, the second an
            // integer: what a read of them gives back is told by that.
            const long t = pick(0, 1);
            line(chance(50) ? "tclose " + std::to_string(t) : "tcopy " + std::to_string(t) + " " + std::to_string(t));
        } else if (what < 99) {
            line("freopen");
        } else {
            line("restart");
            startLifetime();
        }
    }

    void hyperslab() {
        const int s = usedSlot();
        Slot& slot = slots_[s];
        const long op = chance(50) ? 0 : pick(1, 5);
        std::vector<long> start = coordinateWithin(slot, true), stride, count, block;
        for (int i = 0; i < slot.rank; ++i) {
            stride.push_back(pick(1, 3));
            count.push_back(pick(1, 3));
            block.push_back(pick(1, std::min<long>(2, stride.back())));
        }
        line("shyper " + std::to_string(s) + " " + std::to_string(op) + " " + std::to_string(slot.rank) + join(start) +
             join(stride) + join(count) + join(block));
        slot.listed = true;
        slot.listedRank = slot.rank;
    }

    void points() {
        const int s = usedSlot();
        Slot& slot = slots_[s];
        if (slot.rank < 1) return;
        const long op = chance(60) ? 0 : chance(50) ? 6 : 7;
        const long n = pick(1, 4);
        std::vector<long> coordinates;
        for (long p = 0; p < n; ++p) {
            const std::vector<long> c = coordinateWithin(slot, true);
            coordinates.insert(coordinates.end(), c.begin(), c.end());
        }
        line("selem " + std::to_string(s) + " " + std::to_string(op) + " " + std::to_string(slot.rank) + " " +
             std::to_string(n) + join(coordinates));
        slot.listed = true;
        slot.listedRank = slot.rank;
    }

    std::mt19937_64 random_;
    std::ostringstream text_;
    Slot slots_[kSpaceSlots];
    // The fourth is the dataset the sequence made last.
    std::vector<long> datasetDims_[4] = {{10}, {4, 5}, {8}, {}};
    struct MadeDataset {
        bool exists = false;
        bool chunked = false;
        std::vector<long> largest;
    } made_;
    // The dataset of each kind made last, and its extent.
    struct MadeKind {
        bool exists = false;
        std::vector<long> dims;
    } madeKinds_[h5oracle_kinds];
    // The built slots made in this lifetime; the built dataset's extent.
    bool built_[h5oracle_built_slots] = {};
    bool builtDataset_ = false;
    std::vector<long> builtDims_;
    long commits_ = 0;
};

// ------------------------------------------------------------ the module's run

class ModuleRun {
public:
    ModuleRun(korvel::host::Module& module, std::string file, int setting)
        : module_(module), file_(std::move(file)), setting_(setting) {
        for (double& s : spaces_) s = -1;
        for (auto& slots : references_) {
            for (size_t r = 0; r < kReferenceSlots; ++r) slots[r].assign(&slots == &references_[1] ? sizeof(hdset_reg_ref_t) : sizeof(hobj_ref_t), 0);
        }
        openFile();
    }

    void run(const std::string& script) {
        std::istringstream lines(script);
        std::string text;
        while (std::getline(lines, text)) {
            ++lineNumber_;
            std::printf("%s\n", one(text).c_str());
            std::fflush(stdout);
        }
        for (double b : built_) call(0, "H5Tclose", {b});
        closeFile();
    }

private:
    CallResult call(int nlhs, const std::string& operation, std::vector<Arg> args) {
        Array name(krCreateString(operation.c_str()));
        std::vector<const krArray*> raw{name.get()};
        for (const Arg& a : args) raw.push_back(a.array.get());
        return module_.call(nlhs, raw);
    }
    // A refusal's words go to the error output under the number of the
    // line, which a difference at that line shows.
    std::string status(const CallResult& r) const {
        if (r.ok()) return "ok";
        std::fprintf(stderr, "%d: %s: %s\n", lineNumber_, r.error->identifier.c_str(), r.error->message.c_str());
        return "fail";
    }

    // The setting's access list made through the module's own operations,
    // as h5_sequence_oracle.c's access_list makes it; -1 for the default.
    double accessList() {
        if (setting_ == h5oracle_sec2 || setting_ == h5oracle_userblock) return -1;
        const double fapl = value("H5Pcreate", {"H5P_FILE_ACCESS"});
        switch (setting_) {
            case h5oracle_core:
            case h5oracle_core_unbacked:
                call(0, "H5Pset_fapl_core", {fapl, 65536.0, setting_ == h5oracle_core ? 1.0 : 0.0});
                break;
            case h5oracle_stdio: call(0, "H5Pset_fapl_stdio", {fapl}); break;
            case h5oracle_family: call(0, "H5Pset_fapl_family", {fapl, double(h5oracle_family_member), "H5P_DEFAULT"}); break;
            case h5oracle_split: call(0, "H5Pset_fapl_split", {fapl, "-m.h5", "H5P_DEFAULT", "-r.h5", "H5P_DEFAULT"}); break;
            case h5oracle_multi: {
                const int map[] = H5ORACLE_MULTI_MAP;
                const char* const names[] = H5ORACLE_MULTI_NAMES;
                const double addresses[] = H5ORACLE_MULTI_ADDRESSES;
                const double defaultList = value("H5KVget_constant_value", {"H5P_DEFAULT"});
                krArray *mapArray = krCreateDoubleMatrix_730(1, H5FD_MEM_NTYPES, krREAL),
                        *lists = krCreateDoubleMatrix_730(1, H5FD_MEM_NTYPES, krREAL),
                        *nameCells = krCreateCellMatrix_730(1, H5FD_MEM_NTYPES),
                        *addressArray = krCreateDoubleMatrix_730(1, H5FD_MEM_NTYPES, krREAL);
                for (size_t i = 0; i < H5FD_MEM_NTYPES; ++i) {
                    krGetPr(mapArray)[i] = map[i];
                    krGetPr(lists)[i] = defaultList;
                    krSetCell_730(nameCells, i, krCreateString(names[i]));
                    krGetPr(addressArray)[i] = addresses[i];
                }
                call(0, "H5Pset_fapl_multi", {fapl, Arg(mapArray), Arg(lists), Arg(nameCells), Arg(addressArray), 1.0});
                break;
            }
            case h5oracle_latest: call(0, "H5Pset_libver_bounds", {fapl, "H5F_LIBVER_LATEST", "H5F_LIBVER_LATEST"}); break;
            case h5oracle_small_blocks:
                call(0, "H5Pset_meta_block_size", {fapl, 64.0});
                call(0, "H5Pset_small_data_block_size", {fapl, 64.0});
                call(0, "H5Pset_sieve_buf_size", {fapl, 64.0});
                call(0, "H5Pset_cache", {fapl, 0.0, 3.0, 64.0, 0.75});
                call(0, "H5Pset_alignment", {fapl, 1.0, 512.0});
                break;
        }
        return fapl;
    }

    void openFile() {
        const double fapl = accessList();
        fileId_ = value("H5Fopen", {file_, "H5F_ACC_RDWR", fapl < 0 ? Arg("H5P_DEFAULT") : Arg(fapl)});
        if (fapl >= 0) call(0, "H5Pclose", {fapl});
        for (int d = 0; d < 3; ++d) datasets_[d] = value("H5Dopen", {fileId_, kDatasetNames[d]});
        datasets_[3] = madeDataset_.empty() ? -1 : value("H5Dopen", {fileId_, madeDataset_});
        vlen_ = value("H5Dopen", {fileId_, "dv"});
        for (int a = 0; a < 2; ++a) attributes_[a] = value("H5Aopen", {datasets_[0], kAttributeNames[a], "H5P_DEFAULT"});
        attributes_[2] = madeAttribute_.empty() ? -1 : value("H5Aopen", {datasets_[0], madeAttribute_, "H5P_DEFAULT"});
        for (int k = 0; k < h5oracle_kinds; ++k) {
            kinds_[k] = value("H5Dopen", {fileId_, kKindNames[k]});
            kindTypes_[k] = value("H5Dget_type", {kinds_[k]});
            madeKinds_[k] = madeKindNames_[k].empty() ? -1 : value("H5Dopen", {fileId_, madeKindNames_[k]});
        }
        builtDataset_ = builtDatasetName_.empty() ? -1 : value("H5Dopen", {fileId_, builtDatasetName_});
    }
    void closeFile() {
        for (int k = 0; k < h5oracle_kinds; ++k) {
            call(0, "H5Tclose", {kindTypes_[k]});
            call(0, "H5Dclose", {kinds_[k]});
            call(0, "H5Dclose", {madeKinds_[k]});
        }
        for (double a : attributes_) call(0, "H5Aclose", {a});
        for (double d : datasets_) call(0, "H5Dclose", {d});
        call(0, "H5Dclose", {vlen_});
        call(0, "H5Dclose", {builtDataset_});
        call(0, "H5Fclose", {fileId_});
    }
    double value(const std::string& operation, std::vector<Arg> args) {
        const CallResult r = call(1, operation, std::move(args));
        return r.ok() ? krGetScalar(r.output(0)) : -1;
    }

    static Arg numbers(const std::vector<long>& values) {
        krArray* a = krCreateDoubleMatrix_730(1, values.size(), krREAL);
        for (size_t i = 0; i < values.size(); ++i) krGetPr(a)[i] = double(values[i]);
        return Arg(a);
    }
    // Coordinates as the module takes them: a column for each point.
    static Arg coordinates(const std::vector<long>& values, size_t rank) {
        krArray* a = krCreateDoubleMatrix_730(rank, values.size() / rank, krREAL);
        for (size_t i = 0; i < values.size(); ++i) krGetPr(a)[i] = double(values[i]);
        return Arg(a);
    }
    Arg space(long slot) { return slot < 0 ? Arg("H5S_ALL") : Arg(spaces_[slot]); }
    static bool integers(long type) { return type == 1 || type == 3; }
    Arg type(long code) {
        if (code == 0) return Arg("H5T_NATIVE_DOUBLE");
        if (code == 1) return Arg("H5T_NATIVE_INT32");
        return Arg(types_[code - 2]);
    }
    // The same as an identifier, for the operations that take no name.
    Arg typeIdentifier(long code) {
        if (code >= 2) return type(code);
        return value("H5KVget_constant_value", {code == 0 ? "H5T_NATIVE_DOUBLE" : "H5T_NATIVE_INT32"});
    }
    static Arg counting(long base, long n, bool integers) {
        const size_t count = static_cast<size_t>(n);
        krArray* a = integers ? krCreateNumericMatrix_730(1, count, krINT32_CLASS, krREAL)
                              : krCreateDoubleMatrix_730(1, count, krREAL);
        for (long i = 0; i < n; ++i) {
            if (integers) {
                static_cast<int32_t*>(krGetData(a))[i] = static_cast<int32_t>(base + i);
            } else {
                krGetPr(a)[i] = double(base + i);
            }
        }
        return Arg(a);
    }
    std::string values(const CallResult& r) const {
        if (!r.ok()) return status(r);
        const krArray* a = r.output(0);
        std::string text = "ok";
        char number[40];
        for (size_t i = 0; i < krGetNumberOfElements(a); ++i) {
            if (krGetClassID(a) == krINT32_CLASS) {
                std::snprintf(number, sizeof number, " %d", static_cast<const int32_t*>(krGetData(a))[i]);
            } else if (krIsDouble(a)) {
                std::snprintf(number, sizeof number, " %.17g", krGetPr(a)[i]);
            } else {
                std::snprintf(number, sizeof number, " <%s>", krGetClassName(a));
            }
            text += number;
        }
        return text;
    }
    // The elements of a buffer for the dataspace, as the C API's run counts
    // them; -1 for no dataspace.
    long bufferElements(Arg space) {
        const CallResult r = call(1, "H5Sget_simple_extent_npoints", {space});
        if (!r.ok()) return -1;
        const long n = static_cast<long>(krGetScalar(r.output(0)));
        return n == 0 ? 1 : n;
    }
    long transferElements(double dataset, long memory, long file) {
        if (memory >= 0) return bufferElements(spaces_[memory]);
        if (file >= 0) return bufferElements(spaces_[file]);
        const double made = value("H5Dget_space", {dataset});
        const long n = bufferElements(made);
        call(0, "H5Sclose", {made});
        return n;
    }
    bool attributeIsNull(int attribute) {
        const double made = value("H5Aget_space", {attributes_[attribute]});
        const CallResult r = call(1, "H5Sget_simple_extent_npoints", {made});
        call(0, "H5Sclose", {made});
        return r.ok() && krGetScalar(r.output(0)) == 0;
    }
    long attributeElements(int attribute) {
        const double made = value("H5Aget_space", {attributes_[attribute]});
        const long n = bufferElements(made);
        call(0, "H5Sclose", {made});
        return n;
    }

    std::string made(const CallResult& r, double& slot) {
        if (r.ok()) slot = krGetScalar(r.output(0));
        return status(r);
    }

    std::string one(const std::string& text) {
        std::istringstream in(text);
        std::string word;
        in >> word;
        std::vector<long> v;
        for (long x; in >> x;) v.push_back(x);
        const auto tail = [&](size_t from) { return std::vector<long>(v.begin() + long(from), v.end()); };
        if (word == "screate") return made(call(1, "H5Screate_simple", {double(v[1]), numbers(tail(2)), none()}), spaces_[v[0]]);
        if (word == "scopy") return made(call(1, "H5Scopy", {spaces_[v[1]]}), spaces_[v[0]]);
        if (word == "sclose") return status(call(0, "H5Sclose", {spaces_[v[0]]}));
        if (word == "sall") return status(call(0, "H5Sselect_all", {spaces_[v[0]]}));
        if (word == "snone") return status(call(0, "H5Sselect_none", {spaces_[v[0]]}));
        if (word == "shyper") {
            const size_t r = size_t(v[2]);
            const auto part = [&](size_t k) { return numbers(std::vector<long>(v.begin() + long(3 + k * r), v.begin() + long(3 + (k + 1) * r))); };
            return status(call(0, "H5Sselect_hyperslab", {spaces_[v[0]], kOperatorNames[v[1]], part(0), part(1), part(2), part(3)}));
        }
        if (word == "selem") {
            return status(call(0, "H5Sselect_elements", {spaces_[v[0]], kOperatorNames[v[1]], coordinates(tail(4), size_t(v[2]))}));
        }
        if (word == "sextcopy") return status(call(0, "H5Sextent_copy", {spaces_[v[0]], spaces_[v[1]]}));
        if (word == "soffset") return status(call(0, "H5Soffset_simple", {spaces_[v[0]], numbers(tail(2))}));
        if (word == "sextsimple") {
            return status(call(0, "H5Sset_extent_simple", {spaces_[v[0]], double(v[1]), numbers(tail(2)), none()}));
        }
        if (word == "sextnone") return status(call(0, "H5Sset_extent_none", {spaces_[v[0]]}));
        if (word == "snpoints" || word == "svalid") {
            const CallResult r = call(1, word == "snpoints" ? "H5Sget_select_npoints" : "H5Sselect_valid", {spaces_[v[0]]});
            return r.ok() ? "ok " + std::to_string(static_cast<long long>(krGetScalar(r.output(0)))) : status(r);
        }
        if (word == "tcopy") {
            return made(call(1, "H5Tcopy", {v[1] == 0 ? "H5T_NATIVE_DOUBLE" : "H5T_NATIVE_INT32"}), types_[v[0]]);
        }
        if (word == "tclose") return status(call(0, "H5Tclose", {types_[v[0]]}));
        if (word == "dread" || word == "dwrite") {
            const int d = int(v[0]);
            const long n = transferElements(datasets_[d], v[2], v[3]);
            if (n < 0) return "fail";
            if (word == "dread") {
                return values(call(1, "H5Dread", {datasets_[d], type(v[1]), space(v[2]), space(v[3]), "H5P_DEFAULT"}));
            }
            return status(call(0, "H5Dwrite", {datasets_[d], type(v[1]), space(v[2]), space(v[3]), "H5P_DEFAULT",
                                               counting(v[4], n, integers(v[1]))}));
        }
        if (word == "aread" || word == "awrite") {
            const long n = attributeElements(int(v[0]));
            if (n < 0) return "fail";
            // (The element a read of an attribute of no elements is given
            // is left with bytes of libhdf5's choosing: it is not
            // compared.)
            if (word == "aread") {
                const CallResult r = call(1, "H5Aread", {attributes_[v[0]], type(v[1])});
                return r.ok() && attributeIsNull(int(v[0])) ? "ok" : values(r);
            }
            return status(call(0, "H5Awrite", {attributes_[v[0]], type(v[1]), counting(v[2], n, integers(v[1]))}));
        }
        if (word == "dsetext") return status(call(0, "H5Dset_extent", {datasets_[v[0]], numbers(tail(2))}));
        if (word == "dextend") return status(call(0, "H5Dextend", {datasets_[v[0]], numbers(tail(2))}));
        if (word == "dfillget") {
            const double dcpl = value("H5Dget_create_plist", {datasets_[3]});
            const CallResult r = call(1, "H5Pget_fill_value", {dcpl, type(v[0])});
            call(0, "H5Pclose", {dcpl});
            return values(r);
        }
        if (word == "dvlen") {
            const double vlenType = value("H5Tvlen_create", {"H5T_NATIVE_DOUBLE"});
            const CallResult r = call(1, "H5Dvlen_get_buf_size", {vlen_, vlenType, spaces_[v[0]]});
            call(0, "H5Tclose", {vlenType});
            return r.ok() ? "ok " + std::to_string(static_cast<unsigned long long>(krGetScalar(r.output(0)))) : status(r);
        }
        if (word == "dfill") return fill(v[0], v[1], v[2]);
        if (word == "sscalar" || word == "snull") {
            return made(call(1, "H5Screate", {word == "sscalar" ? "H5S_SCALAR" : "H5S_NULL"}), spaces_[v[0]]);
        }
        if (word == "squery") return query(spaces_[v[0]]);
        if (word == "sget") {
            return v[1] < 4 ? made(call(1, "H5Dget_space", {datasets_[v[1]]}), spaces_[v[0]])
                            : made(call(1, "H5Aget_space", {attributes_[v[1] - 4]}), spaces_[v[0]]);
        }
        if (word == "tread" || word == "twrite") return kindTransfer(v[0], v[1], v[2], word == "twrite", v.size() > 3 ? v[3] : 0);
        if (word == "kfill") return kindFill(int(v[0]), v[1], v[2], v[3] != 0);
        if (word == "kvlen") {
            const CallResult r = call(1, "H5Dvlen_get_buf_size", {kindDataset(v[0]), kindTypes_[v[0] % h5oracle_kinds], spaces_[v[1]]});
            return r.ok() ? "ok " + std::to_string(static_cast<unsigned long long>(krGetScalar(r.output(0)))) : status(r);
        }
        if (word == "kcreate") return createKindDataset(int(v[0]), v[1], v[2], v[3] != 0);
        if (word == "tquery") return typeQuery(int(v[0]), v[1]);
        if (word == "dcreate") return createDataset(v[0], v[1], v[2], v[3]);
        if (word == "dstore") return storageQuery(v[0] <= 3 ? datasets_[v[0]] : kindDataset(v[0] - 4));
        if (word == "kattr") return kindAttribute(int(v[0]), v[1], v[2]);
        if (word == "tcommit") return commitKindType(int(v[0]));
        if (word == "dcopy" || word == "kcopy") return copyDataset(word == "dcopy", v[0]);
        if (word == "acreate") return createAttribute('n', madeFileType(v[0]), v[1]);
        if (word == "rcreate") {
            const CallResult r = call(1, "H5Rcreate", {fileId_, kReferenced[v[2]], v[1] ? "H5R_DATASET_REGION" : "H5R_OBJECT",
                                                       v[3] < 0 ? -1.0 : spaces_[v[3]]});
            // (A reference that could not be made is null.)
            std::vector<uint8_t>& slot = references_[v[1]][v[0]];
            slot = r.ok() ? data<uint8_t>(r.output(0)) : std::vector<uint8_t>(slot.size(), 0);
            return status(r);
        }
        if (word == "rquery") return referenceQuery(v[0], v[1]);
        if (word[0] == 'b') {
            if (std::string answer = builtLine(word, v); !answer.empty()) return answer;
        }
        if (word == "freopen" || word == "restart") {
            closeFile();
            if (word == "restart") {
                call(0, "H5close", {});
                call(0, "H5open", {});
                for (double& b : built_) b = -1;
            }
            openFile();
            return "ok";
        }
        return "unparsed: " + text;
    }

    // ---------------------------------------------- selection queries

    // A query's number, -1 for a failure (as the C API answers).
    long long number(const std::string& operation, double space) {
        const CallResult r = call(1, operation, {space});
        return r.ok() ? static_cast<long long>(krGetScalar(r.output(0))) : -1;
    }
    static std::string listed(const krArray* a) {
        std::string text;
        for (size_t i = 0; i < krGetNumberOfElements(a); ++i) {
            text += (i ? "," : "") + std::to_string(static_cast<unsigned long long>(krGetPr(a)[i]));
        }
        return text;
    }
    // The selection's count of points and bounds (" n=... b=...").
    std::string region(double space) {
        std::string text = " n=" + std::to_string(number("H5Sget_select_npoints", space)) + " b=";
        const CallResult bounds = call(2, "H5Sget_select_bounds", {space});
        if (number("H5Sget_simple_extent_ndims", space) < 0 || !bounds.ok()) return text + "x";
        for (size_t i = 0; i < krGetNumberOfElements(bounds.output(0)); ++i) {
            text += (i ? "," : "") + std::to_string(static_cast<unsigned long long>(krGetPr(bounds.output(0))[i])) + "-" +
                    std::to_string(static_cast<unsigned long long>(krGetPr(bounds.output(1))[i]));
        }
        return text;
    }
    // The list of blocks or points, after its count.
    std::string selectionList(double space, const char* countOperation, const char* listOperation) {
        const long long count = number(countOperation, space);
        std::string text = std::to_string(count) + ":";
        if (count < 0) return text;
        const CallResult list = call(1, listOperation, {space, 0.0, double(count)});
        return text + (list.ok() ? listed(list.output(0)) : "x");
    }
    std::string query(double space) {
        const long long rank = number("H5Sget_simple_extent_ndims", space);
        if (rank < 0) return "fail";
        std::string text = "ok t=" + std::to_string(number("H5Sget_select_type", space)) +
                           " et=" + std::to_string(number("H5Sget_simple_extent_type", space)) + " nd=" + std::to_string(rank) +
                           " np=" + std::to_string(number("H5Sget_simple_extent_npoints", space)) + " d=";
        const CallResult extent = call(3, "H5Sget_simple_extent_dims", {space});
        for (size_t i = 0; extent.ok() && i < krGetNumberOfElements(extent.output(1)); ++i) {
            text += (i ? "," : "") + std::to_string(static_cast<unsigned long long>(krGetPr(extent.output(1))[i])) + "/" +
                    std::to_string(static_cast<long long>(krGetPr(extent.output(2))[i]));
        }
        text += " n=" + std::to_string(number("H5Sget_select_npoints", space)) +
                " v=" + std::to_string(number("H5Sselect_valid", space)) + " s=" + std::to_string(number("H5Sis_simple", space)) +
                region(space);
        text += " hb=" + selectionList(space, "H5Sget_select_hyper_nblocks", "H5Sget_select_hyper_blocklist");
        text += " ep=" + selectionList(space, "H5Sget_select_elem_npoints", "H5Sget_select_elem_pointlist");
        return text;
    }

    // ---------------------------------------------- made objects

    static const char* madeFileType(long code) { return code == 0 ? "H5T_IEEE_F64LE" : "H5T_STD_I32LE"; }

    // The creation list set for the layout (h5oracle_contiguous...), as
    // h5_sequence_oracle.c's create_named_dataset sets it: a chunked one in
    // chunks of at most two along each of the slot's dimensions; the
    // scale-offset filter by decimals for a floating-point type, by bits
    // for any other.
    void setLayout(double dcpl, long slot, long layout, bool floating) {
        if (h5oracle_layout_chunked(layout)) {
            const CallResult extent = call(2, "H5Sget_simple_extent_dims", {spaces_[slot]});
            std::vector<long> chunk;
            for (size_t i = 0; extent.ok() && i < krGetNumberOfElements(extent.output(1)); ++i) {
                chunk.push_back(std::min<long>(2, long(krGetPr(extent.output(1))[i])));
            }
            call(0, "H5Pset_chunk", {dcpl, numbers(chunk)});
        }
        switch (layout) {
            case h5oracle_shuffled:
                call(0, "H5Pset_shuffle", {dcpl});
                call(0, "H5Pset_deflate", {dcpl, 1.0});
                break;
            case h5oracle_checksummed:
                call(0, "H5Pset_fletcher32", {dcpl});
                call(0, "H5Pset_deflate", {dcpl, 1.0});
                break;
            case h5oracle_nbit: call(0, "H5Pset_nbit", {dcpl}); break;
            case h5oracle_scaleoffset:
                call(0, "H5Pset_scaleoffset",
                     {dcpl, floating ? "H5Z_SO_FLOAT_DSCALE" : "H5Z_SO_INT", floating ? 2.0 : 0.0});
                break;
            case h5oracle_compact: call(0, "H5Pset_layout", {dcpl, "H5D_COMPACT"}); break;
            case h5oracle_allocated_early:
                call(0, "H5Pset_alloc_time", {dcpl, "H5D_ALLOC_TIME_EARLY"});
                call(0, "H5Pset_fill_time", {dcpl, "H5D_FILL_TIME_ALLOC"});
                break;
            case h5oracle_allocated_as_written:
                call(0, "H5Pset_alloc_time", {dcpl, "H5D_ALLOC_TIME_INCR"});
                call(0, "H5Pset_fill_time", {dcpl, "H5D_FILL_TIME_IFSET"});
                break;
        }
    }

    // An attribute of the type made on d1 from the slot, named by the
    // letter and the count of such calls, kept as the made one
    // (h5_sequence_oracle.c's create_attribute).
    std::string createAttribute(char letter, Arg type, long slot) {
        const std::string name = letter + std::to_string(attributesMade_++);
        const CallResult r = call(1, "H5Acreate", {datasets_[0], name, std::move(type), spaces_[slot], "H5P_DEFAULT"});
        if (!r.ok()) return status(r);
        call(0, "H5Aclose", {attributes_[2]});
        attributes_[2] = krGetScalar(r.output(0));
        madeAttribute_ = name;
        return "ok";
    }

    std::string createDataset(long typeCode, long slot, long chunked, long fill) {
        const std::string name = "n" + std::to_string(datasetsMade_++);
        const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
        call(0, "H5Pset_fill_value", {dcpl, "H5T_NATIVE_DOUBLE", double(fill)});
        setLayout(dcpl, slot, chunked, typeCode == 0);
        const CallResult r = call(1, "H5Dcreate", {fileId_, name, madeFileType(typeCode), spaces_[slot], "H5P_DEFAULT", dcpl,
                                                   "H5P_DEFAULT"});
        call(0, "H5Pclose", {dcpl});
        if (!r.ok()) return status(r);
        call(0, "H5Dclose", {datasets_[3]});
        datasets_[3] = krGetScalar(r.output(0));
        madeDataset_ = name;
        return "ok";
    }

    // A dataset of the kind, its fill value the library's zeros or
    // undefined (an empty value).
    std::string createKindDataset(int kind, long slot, long chunked, bool undefined) {
        const std::string name = "k" + std::to_string(kindsMade_++);
        const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
        if (undefined) call(0, "H5Pset_fill_value", {dcpl, kindTypes_[kind], none()});
        // (No kind is of floating-point numbers.)
        setLayout(dcpl, slot, chunked, false);
        const CallResult r =
            call(1, "H5Dcreate", {fileId_, name, kindTypes_[kind], spaces_[slot], "H5P_DEFAULT", dcpl, "H5P_DEFAULT"});
        call(0, "H5Pclose", {dcpl});
        if (!r.ok()) return status(r);
        call(0, "H5Dclose", {madeKinds_[kind]});
        madeKinds_[kind] = krGetScalar(r.output(0));
        madeKindNames_[kind] = name;
        return "ok";
    }

    // ---------------------------------------------- datatype queries

    // A text result, "x" for a failure.
    std::string text(const CallResult& r) const { return r.ok() ? str(r.output(0)) : "x"; }
    // The class and size of a datatype a call gave, which is closed.
    std::string classAndSize(const CallResult& r) {
        if (!r.ok()) return "x";
        const double type = krGetScalar(r.output(0));
        const std::string answer = std::to_string(number("H5Tget_class", type)) + "," + std::to_string(number("H5Tget_size", type));
        call(0, "H5Tclose", {type});
        return answer;
    }
    std::string integerOrX(const CallResult& r, const char* failed = "x") const {
        return r.ok() ? std::to_string(static_cast<long long>(krGetScalar(r.output(0)))) : failed;
    }

    // What the datatype queries say of a kind's type, as
    // h5_sequence_oracle.c prints it.
    std::string typeQuery(int kind, long m) {
        const double type = kindTypes_[kind];
        const long long members = number("H5Tget_nmembers", type);
        std::string answer = "ok c=" + std::to_string(number("H5Tget_class", type)) + " z=" +
                             std::to_string(number("H5Tget_size", type)) + " nm=" + std::to_string(members) +
                             " mn=" + text(call(1, "H5Tget_member_name", {type, double(m)}));
        answer += " mo=" + integerOrX(call(1, "H5Tget_member_offset", {type, double(m)}));
        answer += " mc=" + std::to_string(number2("H5Tget_member_class", type, double(m)));
        const bool enumeration = number("H5Tget_class", type) == H5T_ENUM;
        answer += " mv=" + (enumeration ? integerOrX(call(1, "H5Tget_member_value", {type, double(m)})) : std::string("x"));
        krArray* asked = krCreateNumericMatrix_730(1, 2, krINT64_CLASS, krREAL);
        static_cast<int64_t*>(krGetData(asked))[0] = m;
        answer += " en=" + text(call(1, "H5Tenum_nameof", {type, Arg(asked)}));
        answer += " ev=" + (enumeration ? integerOrX(call(1, "H5Tenum_valueof", {type, "B"})) : std::string("x"));
        const CallResult dims = call(1, "H5Tget_array_dims", {type});
        answer += " ad=" + (dims.ok() ? listed(dims.output(0)) : "x");
        answer += " t=" + text(call(1, "H5Tget_tag", {type}));
        answer += " vs=" + std::to_string(number("H5Tis_variable_str", type)) +
                  " dv=" + integerOrX(call(1, "H5Tdetect_class", {type, "H5T_VLEN"})) +
                  " eq=" + integerOrX(call(1, "H5Tequal", {type, type}));
        answer += " sc=" + classAndSize(call(1, "H5Tget_super", {type}));
        answer += " nc=" + classAndSize(call(1, "H5Tget_native_type", {type, "H5T_DIR_DEFAULT"}));
        answer += " at=" + classAndSize(call(1, "H5Aget_type", {attributes_[m % 3]}));
        answer += " an=" + std::to_string(number("H5Tget_array_ndims", type)) +
                  " mi=" + integerOrX(call(1, "H5Tget_member_index", {type, "n"}), "-1") +
                  " mt=" + classAndSize(call(1, "H5Tget_member_type", {type, double(m)}));
        answer += " cs=" + std::to_string(number("H5Tget_cset", type)) + " sp=" + std::to_string(number("H5Tget_strpad", type)) +
                  " pr=" + std::to_string(number("H5Tget_precision", type)) +
                  " of=" + std::to_string(number("H5Tget_offset", type)) + " sg=" + std::to_string(number("H5Tget_sign", type)) +
                  " cm=" + std::to_string(number("H5Tcommitted", type));
        return answer;
    }
    long long number2(const std::string& operation, double first, double second) {
        const CallResult r = call(1, operation, {first, second});
        return r.ok() ? static_cast<long long>(krGetScalar(r.output(0))) : -1;
    }

    // ---------------------------------------------- references

    static const char* referenceType(long region) { return region ? "H5R_DATASET_REGION" : "H5R_OBJECT"; }
    static Arg bytes(const uint8_t* from, size_t count) {
        krArray* a = krCreateNumericMatrix_730(1, count, krUINT8_CLASS, krREAL);
        std::copy(from, from + count, static_cast<uint8_t*>(krGetData(a)));
        return Arg(a);
    }
    // What a reference leads to, as h5_sequence_oracle.c prints it.
    std::string reference(long region, const uint8_t* raw) {
        const size_t size = region ? sizeof(hdset_reg_ref_t) : sizeof(hobj_ref_t);
        if (std::all_of(raw, raw + size, [](uint8_t b) { return b == 0; })) return " null";
        const Arg ref = bytes(raw, size);
        const CallResult name = call(1, "H5Rget_name", {fileId_, referenceType(region), ref});
        if (!name.ok()) return " x";
        const CallResult type = call(1, "H5Rget_obj_type", {fileId_, referenceType(region), ref});
        std::string text = " <" + str(name.output(0)) + ":" +
                           std::to_string(type.ok() ? static_cast<long>(krGetScalar(type.output(0))) : -1);
        if (region) {
            const CallResult space = call(1, "H5Rget_region", {fileId_, referenceType(region), ref});
            if (!space.ok()) {
                text += " x";
            } else {
                const double id = krGetScalar(space.output(0));
                text += this->region(id);
                call(0, "H5Sclose", {id});
            }
        }
        return text + ">";
    }
    std::string referenceQuery(long slot, long region) {
        const std::vector<uint8_t>& raw = references_[region][slot];
        std::string text = "ok" + reference(region, raw.data());
        if (std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0; })) return text;
        const CallResult object = call(1, "H5Rdereference", {fileId_, referenceType(region), bytes(raw.data(), raw.size())});
        if (!object.ok()) return text + " x";
        const double id = krGetScalar(object.output(0));
        const CallResult name = call(1, "H5Iget_name", {id});
        call(0, "H5Oclose", {id});
        return text + " " + (name.ok() ? str(name.output(0)) : "x");
    }

    // ---------------------------------------------- storage, copies, committed types

    std::string storageQuery(double dataset) {
        const CallResult status = call(1, "H5Dget_space_status", {dataset});
        if (!status.ok()) return this->status(status);
        return "ok st=" + integerOrX(status) + " sz=" + integerOrX(call(1, "H5Dget_storage_size", {dataset}));
    }

    // An attribute of the kind made on d1 from the slot, written counting
    // from base, read back and closed (h5_sequence_oracle.c's
    // kind_attribute).
    std::string kindAttribute(int kind, long slot, long base) {
        const std::string name = "ka" + std::to_string(kindAttributes_++);
        const long n = bufferElements(spaces_[slot]);
        if (n < 0) return "fail";
        const CallResult made = call(1, "H5Acreate", {datasets_[0], name, kindTypes_[kind], spaces_[slot], "H5P_DEFAULT"});
        if (!made.ok()) return status(made);
        const double attribute = krGetScalar(made.output(0));
        const bool null = attributeElementsAre(attribute, 0);
        std::string answer;
        if (const CallResult w = call(0, "H5Awrite", {attribute, kindTypes_[kind], written(kind, n, base)}); !w.ok()) {
            answer = status(w) + " write";
        } else if (const CallResult r = call(1, "H5Aread", {attribute, kindTypes_[kind]}); !r.ok()) {
            answer = status(r) + " read";
        } else {
            answer = "ok";
            for (size_t i = 0; !null && i < size_t(n); ++i) answer += element(kind, r.output(0), i);
        }
        call(0, "H5Aclose", {attribute});
        return answer;
    }
    bool attributeElementsAre(double attribute, long count) {
        const double made = value("H5Aget_space", {attribute});
        const CallResult r = call(1, "H5Sget_simple_extent_npoints", {made});
        call(0, "H5Sclose", {made});
        return r.ok() && krGetScalar(r.output(0)) == double(count);
    }

    std::string commitKindType(int kind) {
        const std::string name = "c" + std::to_string(committed_++);
        const double copy = value("H5Tcopy", {kindTypes_[kind]});
        const CallResult r = call(0, "H5Tcommit", {fileId_, name, copy});
        if (copy < 0 || !r.ok()) {
            call(0, "H5Tclose", {copy});
            return status(r);
        }
        call(0, "H5Tclose", {kindTypes_[kind]});
        kindTypes_[kind] = copy;
        return "ok";
    }

    // H5Ocopy of a dataset within the file, the copy then the made one of
    // its kind (h5_sequence_oracle.c's copy_dataset).
    std::string copyDataset(bool numbers, long code) {
        const int kind = int(code % h5oracle_kinds);
        const std::string name = numbers ? "n" + std::to_string(datasetsMade_++) : "k" + std::to_string(kindsMade_++);
        const std::string from = numbers ? (code < 3 ? kDatasetNames[code] : madeDataset_)
                                         : (code < h5oracle_kinds ? kKindNames[kind] : madeKindNames_[kind]);
        double& made = numbers ? datasets_[3] : madeKinds_[kind];
        std::string& madeName = numbers ? madeDataset_ : madeKindNames_[kind];
        if (from.empty()) return "fail";
        const CallResult r = call(0, "H5Ocopy", {fileId_, from, fileId_, name, "H5P_DEFAULT", "H5P_DEFAULT"});
        if (!r.ok()) return status(r);
        const CallResult opened = call(1, "H5Dopen", {fileId_, name});
        if (!opened.ok()) return status(opened);
        call(0, "H5Dclose", {made});
        made = krGetScalar(opened.output(0));
        madeName = name;
        return "ok";
    }

    // ---------------------------------------------- other kinds

    // Element i of a read of the kind, as h5_sequence_oracle.c prints it.
    std::string element(int kind, const krArray* a, size_t i) {
        char text[80];
        const auto numberText = [&](double x) {
            std::snprintf(text, sizeof text, "%.17g", x);
            return std::string(text);
        };
        switch (kind) {
            case h5oracle_fixed_string: {
                std::string chars;
                for (size_t j = 0; j < 4 && krGetChars(a)[i * 4 + j]; ++j) chars += char(krGetChars(a)[i * 4 + j]);
                return " '" + chars + "'";
            }
            case h5oracle_variable_string: {
                const krArray* cell = krGetCell_730(a, i);
                return " '" + (cell ? str(cell) : std::string()) + "'";
            }
            case h5oracle_compound:
                return " (" + numberText(krGetPr(krGetFieldByNumber_730(a, 0, 0))[i]) + "," +
                       std::to_string(static_cast<const int32_t*>(krGetData(krGetFieldByNumber_730(a, 0, 1)))[i]) + ")";
            case h5oracle_enumeration: return " " + std::to_string(static_cast<const int16_t*>(krGetData(a))[i]);
            case h5oracle_array: return " [" + numberText(krGetPr(a)[2 * i]) + " " + numberText(krGetPr(a)[2 * i + 1]) + "]";
            case h5oracle_sequence: {
                const krArray* cell = krGetCell_730(a, i);
                std::string values;
                for (size_t j = 0; cell && j < krGetNumberOfElements(cell); ++j) values += (j ? " " : "") + numberText(krGetPr(cell)[j]);
                return " {" + values + "}";
            }
            case h5oracle_opaque:
            case h5oracle_bitfield: {
                const size_t size = kind == h5oracle_opaque ? 3 : 2;
                std::string hex = " ";
                for (size_t j = 0; j < size; ++j) {
                    std::snprintf(text, sizeof text, "%02x", static_cast<const uint8_t*>(krGetData(a))[i * size + j]);
                    hex += text;
                }
                return hex;
            }
            case h5oracle_object_reference:
                return reference(0, static_cast<const uint8_t*>(krGetData(a)) + i * sizeof(hobj_ref_t));
            case h5oracle_region_reference:
                return reference(1, static_cast<const uint8_t*>(krGetData(a)) + i * sizeof(hdset_reg_ref_t));
        }
        return " ?";
    }

    // The array a write of n elements of the kind counting from base gives
    // (h5oracle_text and the rest of the header's rules).
    Arg written(int kind, long n, long base) {
        const size_t count = static_cast<size_t>(n);
        const auto numeric = [&](krClassID cls, size_t perElement) {
            return krCreateNumericMatrix_730(1, count * perElement, cls, krREAL);
        };
        char text[32];
        switch (kind) {
            case h5oracle_fixed_string: {
                const size_t shape[] = {4, count};
                krArray* a = krCreateCharArray_730(2, shape);
                for (size_t i = 0; i < count; ++i) {
                    h5oracle_text(kind, base + long(i), text, sizeof text);
                    for (size_t j = 0; j < 4 && text[j]; ++j) krGetChars(a)[i * 4 + j] = krChar(text[j]);
                }
                return Arg(a);
            }
            case h5oracle_variable_string:
            case h5oracle_sequence: {
                krArray* a = krCreateCellMatrix_730(1, count);
                for (size_t i = 0; i < count; ++i) {
                    const long w = base + long(i);
                    if (kind == h5oracle_variable_string) {
                        h5oracle_text(kind, w, text, sizeof text);
                        krSetCell_730(a, i, krCreateString(text));
                        continue;
                    }
                    krArray* record = krCreateDoubleMatrix_730(1, size_t(h5oracle_modulo(w, 3)), krREAL);
                    for (size_t j = 0; j < krGetNumberOfElements(record); ++j) krGetPr(record)[j] = double(w + long(j));
                    krSetCell_730(a, i, record);
                }
                return Arg(a);
            }
            case h5oracle_compound: {
                const char* fields[] = {"x", "n"};
                krArray* a = krCreateStructMatrix_730(1, 1, 2, fields);
                krArray* x = krCreateDoubleMatrix_730(1, count, krREAL);
                krArray* m = numeric(krINT32_CLASS, 1);
                for (size_t i = 0; i < count; ++i) {
                    krGetPr(x)[i] = double(base + long(i)) + 0.5;
                    static_cast<int32_t*>(krGetData(m))[i] = int32_t(-(base + long(i)));
                }
                krSetFieldByNumber_730(a, 0, 0, x);
                krSetFieldByNumber_730(a, 0, 1, m);
                return Arg(a);
            }
            case h5oracle_enumeration: {
                krArray* a = numeric(krINT16_CLASS, 1);
                for (size_t i = 0; i < count; ++i) static_cast<int16_t*>(krGetData(a))[i] = int16_t(h5oracle_modulo(base + long(i), 3));
                return Arg(a);
            }
            case h5oracle_array: {
                krArray* a = krCreateDoubleMatrix_730(1, 2 * count, krREAL);
                for (size_t i = 0; i < count; ++i) {
                    krGetPr(a)[2 * i] = double(base + long(i));
                    krGetPr(a)[2 * i + 1] = double(-(base + long(i)));
                }
                return Arg(a);
            }
            case h5oracle_opaque:
            case h5oracle_bitfield: {
                const size_t size = kind == h5oracle_opaque ? 3 : 2;
                krArray* a = numeric(krUINT8_CLASS, size);
                for (size_t i = 0; i < count; ++i) {
                    for (size_t j = 0; j < size; ++j) static_cast<uint8_t*>(krGetData(a))[i * size + j] = h5oracle_byte(base + long(i), long(j));
                }
                return Arg(a);
            }
            default: {
                const long region = kind == h5oracle_region_reference;
                const size_t size = region ? sizeof(hdset_reg_ref_t) : sizeof(hobj_ref_t);
                krArray* a = numeric(krUINT8_CLASS, size);
                for (size_t i = 0; i < count; ++i) {
                    const std::vector<uint8_t>& raw = references_[region][h5oracle_modulo(base + long(i), kReferenceSlots)];
                    std::copy(raw.begin(), raw.end(), static_cast<uint8_t*>(krGetData(a)) + i * size);
                }
                return Arg(a);
            }
        }
    }

    // The file's dataset of a kind, or (past the kinds) the one of that kind
    // the sequence made last.
    double kindDataset(long code) { return code < h5oracle_kinds ? kinds_[code] : madeKinds_[code - h5oracle_kinds]; }

    std::string kindTransfer(long code, long memory, long file, bool writing, long base) {
        const int kind = int(code % h5oracle_kinds);
        const double dataset = kindDataset(code);
        const long n = transferElements(dataset, memory, file);
        if (n < 0) return "fail";
        if (writing) {
            return status(call(0, "H5Dwrite", {dataset, kindTypes_[kind], space(memory), space(file), "H5P_DEFAULT",
                                               written(kind, n, base)}));
        }
        const CallResult r = call(1, "H5Dread", {dataset, kindTypes_[kind], space(memory), space(file), "H5P_DEFAULT"});
        if (!r.ok()) return status(r);
        std::string text = "ok";
        for (size_t i = 0; i < size_t(n); ++i) text += element(kind, r.output(0), i);
        return text;
    }

    // H5Dfill's buffer has the dataspace's extents reversed, as the module
    // wants it.
    std::string fill(long typeCode, long slot, long value) {
        const CallResult dimsResult = call(2, "H5Sget_simple_extent_dims", {spaces_[slot]});
        const long n = bufferElements(spaces_[slot]);
        if (!dimsResult.ok() || n < 0) return status(dimsResult);
        std::vector<size_t> shape;
        const krArray* dims = dimsResult.output(1);
        for (size_t i = krGetNumberOfElements(dims); i-- > 0;) shape.push_back(size_t(krGetPr(dims)[i]));
        while (shape.size() < 2) shape.push_back(1);
        krArray* buffer = krCreateNumericArray_730(shape.size(), shape.data(),
                                                   integers(typeCode) ? krINT32_CLASS : krDOUBLE_CLASS, krREAL);
        if (krGetNumberOfElements(buffer) != size_t(n)) {
            krDestroyArray(buffer);
            buffer = krCreateNumericMatrix_730(1, size_t(n), integers(typeCode) ? krINT32_CLASS : krDOUBLE_CLASS, krREAL);
        }
        return values(call(1, "H5Dfill", {double(value), typeIdentifier(0), Arg(buffer), typeIdentifier(typeCode), spaces_[slot]}));
    }

    // One element of a kind in the library's memory layout, as
    // h5_sequence_oracle.c's writes set it (kinds of fixed size only).
    std::vector<uint8_t> elementBytes(int kind, long w, size_t size) {
        std::vector<uint8_t> e(size, 0);
        const auto put = [&](size_t at, const auto& x) { std::memcpy(e.data() + at, &x, sizeof x); };
        switch (kind) {
            case h5oracle_fixed_string: {
                char text[16];
                h5oracle_text(kind, w, text, sizeof text);
                for (size_t j = 0; j < 4 && text[j]; ++j) e[j] = uint8_t(text[j]);
                break;
            }
            case h5oracle_compound:
                put(0, double(w) + 0.5);
                put(8, int32_t(-w));
                break;
            case h5oracle_enumeration: put(0, int16_t(h5oracle_modulo(w, 3))); break;
            case h5oracle_array:
                put(0, double(w));
                put(8, double(-w));
                break;
            case h5oracle_opaque:
            case h5oracle_bitfield:
                for (size_t j = 0; j < size; ++j) e[j] = h5oracle_byte(w, long(j));
                break;
            case h5oracle_object_reference:
            case h5oracle_region_reference: {
                const std::vector<uint8_t>& raw = references_[kind == h5oracle_region_reference][h5oracle_modulo(w, kReferenceSlots)];
                std::copy(raw.begin(), raw.begin() + long(std::min(size, raw.size())), e.begin());
                break;
            }
            default: break;
        }
        return e;
    }

    // Element bytes as h5_sequence_oracle.c prints them; variable-length
    // ones are told only as empty (all the fills here give).
    std::string rawElement(int kind, const uint8_t* e) {
        char text[80];
        const auto numberAt = [&](size_t at) {
            double x;
            std::memcpy(&x, e + at, sizeof x);
            std::snprintf(text, sizeof text, "%.17g", x);
            return std::string(text);
        };
        const auto zero = [&](size_t n) { return std::all_of(e, e + n, [](uint8_t b) { return b == 0; }); };
        switch (kind) {
            case h5oracle_fixed_string: {
                std::string chars;
                for (size_t j = 0; j < 4 && e[j]; ++j) chars += char(e[j]);
                return " '" + chars + "'";
            }
            case h5oracle_variable_string: return zero(sizeof(char*)) ? " ''" : " '?'";
            case h5oracle_compound: {
                int32_t n;
                std::memcpy(&n, e + 8, sizeof n);
                return " (" + numberAt(0) + "," + std::to_string(n) + ")";
            }
            case h5oracle_enumeration: {
                int16_t v;
                std::memcpy(&v, e, sizeof v);
                return " " + std::to_string(v);
            }
            case h5oracle_array: return " [" + numberAt(0) + " " + numberAt(8) + "]";
            case h5oracle_sequence: return zero(sizeof(hvl_t)) ? " {}" : " {?}";
            case h5oracle_opaque:
            case h5oracle_bitfield: {
                std::string hex = " ";
                for (int j = 0; j < (kind == h5oracle_opaque ? 3 : 2); ++j) {
                    std::snprintf(text, sizeof text, "%02x", e[j]);
                    hex += text;
                }
                return hex;
            }
            case h5oracle_object_reference: return reference(0, e);
            case h5oracle_region_reference: return reference(1, e);
        }
        return " ?";
    }

    // H5Dfill of a kind's elements. The buffer has the dataspace's shape:
    // bytes with the elements along the first dimension from two
    // dimensions, else one number of at least the element's size for each
    // element of the extent.
    std::string kindFill(int kind, long slot, long base, bool given) {
        const CallResult extent = call(2, "H5Sget_simple_extent_dims", {spaces_[slot]});
        const long n = bufferElements(spaces_[slot]);
        if (!extent.ok() || n < 0) return status(extent);
        const size_t size = size_t(value("H5Tget_size", {kindTypes_[kind]}));
        const int rank = int(krGetScalar(extent.output(0)));
        if (!h5oracle_fill_expressible(rank, size)) return "skip";
        krArray* buffer;
        if (rank >= 2) {
            std::vector<size_t> shape;
            for (int i = rank; i-- > 0;) shape.push_back(size_t(krGetPr(extent.output(1))[i]));
            shape[0] *= size;
            buffer = krCreateNumericArray_730(shape.size(), shape.data(), krUINT8_CLASS, krREAL);
        } else {
            const krClassID cls = size <= 1 ? krUINT8_CLASS : size <= 2 ? krUINT16_CLASS : size <= 4 ? krUINT32_CLASS : krUINT64_CLASS;
            buffer = krCreateNumericMatrix_730(1, rank == 1 ? size_t(krGetPr(extent.output(1))[0]) : 1, cls, krREAL);
        }
        const std::vector<uint8_t> one = elementBytes(kind, base, size);
        const CallResult r = call(1, "H5Dfill", {given ? bytes(one.data(), one.size()) : none(), kindTypes_[kind], Arg(buffer),
                                                 kindTypes_[kind], spaces_[slot]});
        if (!r.ok()) return status(r);
        std::string text = "ok";
        for (long i = 0; i < n; ++i) text += rawElement(kind, static_cast<const uint8_t*>(krGetData(r.output(0))) + size_t(i) * size);
        return text;
    }

    // ---------------------------------------------- built datatypes

    // A built slot's type made by the call, the one it replaces closed
    // (h5_sequence_oracle.c's set_built); or the call's refusal.
    std::string builtMade(const CallResult& r, long slot) {
        const double replaced = built_[slot];
        const std::string answer = made(r, built_[slot]);
        if (r.ok()) call(0, "H5Tclose", {replaced});
        return answer;
    }

    static Arg orderName(long v) { return Arg(v ? "H5T_ORDER_BE" : "H5T_ORDER_LE"); }
    static Arg padName(bool one) { return Arg(one ? "H5T_PAD_ONE" : "H5T_PAD_ZERO"); }
    CallResult setProperty(double type, long what, long v) {
        static const char* const kStrpads[] = {"H5T_STR_NULLTERM", "H5T_STR_NULLPAD", "H5T_STR_SPACEPAD"};
        switch (what) {
            case h5oracle_set_size: return call(0, "H5Tset_size", {type, v < 0 ? Arg("H5T_VARIABLE") : Arg(double(v))});
            case h5oracle_set_order: return call(0, "H5Tset_order", {type, orderName(v)});
            case h5oracle_set_precision: return call(0, "H5Tset_precision", {type, double(v)});
            case h5oracle_set_offset: return call(0, "H5Tset_offset", {type, double(v)});
            case h5oracle_set_sign: return call(0, "H5Tset_sign", {type, v ? "H5T_SGN_2" : "H5T_SGN_NONE"});
            case h5oracle_set_strpad: return call(0, "H5Tset_strpad", {type, kStrpads[v]});
            case h5oracle_set_cset: return call(0, "H5Tset_cset", {type, v ? "H5T_CSET_UTF8" : "H5T_CSET_ASCII"});
            case h5oracle_set_pad: return call(0, "H5Tset_pad", {type, padName(v & 1), padName(v & 2)});
            case h5oracle_set_tag: return call(0, "H5Tset_tag", {type, "tag" + std::to_string(v)});
            case h5oracle_set_ebias: return call(0, "H5Tset_ebias", {type, double(v)});
            case h5oracle_set_fields: {
                static const double kFields[][5] = H5ORACLE_FLOAT_FIELDS;
                const double* f = kFields[v];
                return call(0, "H5Tset_fields", {type, f[0], f[1], f[2], f[3], f[4]});
            }
            case h5oracle_set_inpad: return call(0, "H5Tset_inpad", {type, padName(v)});
            default: {
                static const char* const kNorms[] = {"H5T_NORM_IMPLIED", "H5T_NORM_MSBSET", "H5T_NORM_NONE"};
                return call(0, "H5Tset_norm", {type, kNorms[v]});
            }
        }
    }

    // The built-type lines (h5_sequence_oracle.h); nothing for another.
    std::string builtLine(const std::string& word, const std::vector<long>& v) {
        static const char* const kPredefined[] = H5ORACLE_PREDEFINED;
        static const char* const kCreated[] = H5ORACLE_CREATED_CLASSES;
        static const char* const kMembers[] = H5ORACLE_MEMBER_NAMES;
        if (word == "bpre") return builtMade(call(1, "H5Tcopy", {kPredefined[v[1]]}), v[0]);
        if (word == "bcreate") return builtMade(call(1, "H5Tcreate", {kCreated[v[1]], double(v[2])}), v[0]);
        if (word == "benumc") return builtMade(call(1, "H5Tenum_create", {built_[v[1]]}), v[0]);
        if (word == "barray") return builtMade(call(1, "H5Tarray_create", {built_[v[1]], numbers({v[2]})}), v[0]);
        if (word == "bvlen") return builtMade(call(1, "H5Tvlen_create", {built_[v[1]]}), v[0]);
        if (word == "bcopy") return builtMade(call(1, "H5Tcopy", {built_[v[1]]}), v[0]);
        if (word == "binsert") return status(call(0, "H5Tinsert", {built_[v[0]], kMembers[v[1]], double(v[2]), built_[v[3]]}));
        if (word == "benum") {
            char name[32];
            h5oracle_enum_name(v[1], name, sizeof name);
            return status(call(0, "H5Tenum_insert", {built_[v[0]], name, double(v[1])}));
        }
        if (word == "bset") return status(setProperty(built_[v[0]], v[1], v[2]));
        if (word == "bpack") return status(call(0, "H5Tpack", {built_[v[0]]}));
        if (word == "block") return status(call(0, "H5Tlock", {built_[v[0]]}));
        if (word == "bclose") return status(call(0, "H5Tclose", {built_[v[0]]}));
        if (word == "bcommit") return status(call(0, "H5Tcommit", {fileId_, "bt" + std::to_string(builtCommitted_++), built_[v[0]]}));
        if (word == "bopen") return builtMade(call(1, "H5Topen", {fileId_, "bt" + std::to_string(v[1])}), v[0]);
        if (word == "bquery") return builtQuery(built_[v[0]]);
        if (word == "bdcreate") return createBuiltDataset(built_[v[0]], v[1], v[2]);
        if (word == "bacreate") return createAttribute('b', built_[v[0]], v[1]);
        if (word == "bread" || word == "bwrite") return builtTransfer(v[0], built_[v[1]], v[2], v[3], word == "bwrite", word == "bwrite" ? v[4] : 0);
        if (word == "baread") {
            const long n = attributeElements(int(v[0]));
            if (n < 0) return "fail";
            const CallResult r = call(1, "H5Aread", {attributes_[v[0]], built_[v[1]]});
            return r.ok() ? canonicalElements(built_[v[1]], r.output(0), attributeIsNull(int(v[0])) ? 0 : n) : status(r);
        }
        if (word == "bawrite") {
            WrittenType written;
            if (!describeWritten(built_[v[1]], written)) return "skip";
            const long n = attributeElements(int(v[0]));
            if (n < 0) return "fail";
            return status(call(0, "H5Awrite", {attributes_[v[0]], built_[v[1]], writtenElements(written, n, v[2])}));
        }
        return {};
    }

    // A dataset of the built type, stored as asked (h5oracle_built_...),
    // kept as the built one (h5_sequence_oracle.c's create_built_dataset).
    std::string createBuiltDataset(double type, long slot, long storage) {
        const std::string name = "b" + std::to_string(builtMade_++);
        const double dcpl = value("H5Pcreate", {"H5P_DATASET_CREATE"});
        if (storage == h5oracle_built_external) {
            call(0, "H5Pset_external", {dcpl, fs::path(file_).parent_path().string() + "/e" + name + ".bin", 0.0, "H5F_UNLIMITED"});
        }
        setLayout(dcpl, slot, storage == h5oracle_built_chunked ? h5oracle_chunked : h5oracle_contiguous, false);
        const CallResult r = call(1, "H5Dcreate", {fileId_, name, type, spaces_[slot], "H5P_DEFAULT", dcpl, "H5P_DEFAULT"});
        call(0, "H5Pclose", {dcpl});
        if (!r.ok()) return status(r);
        call(0, "H5Dclose", {builtDataset_});
        builtDataset_ = krGetScalar(r.output(0));
        builtDatasetName_ = name;
        return "ok";
    }

    // The bytes of a value the array holds at element i, its first `size`
    // (a number's slot may be wider than its datatype), in hexadecimal.
    static std::string hexBytes(const uint8_t* bytes, size_t size) {
        std::string hex;
        char text[4];
        for (size_t j = 0; j < size; ++j) {
            std::snprintf(text, sizeof text, "%02x", bytes[j]);
            hex += text;
        }
        return hex;
    }
    static std::string quotedChars(const std::u16string& chars) {
        std::string text = " '";
        char escaped[8];
        for (char16_t c : chars) {
            if (c >= 32 && c < 127 && c != '\\' && c != '\'') {
                text += char(c);
            } else {
                std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(c));
                text += escaped;
            }
        }
        return text + "'";
    }

    // The UTF-8 of the characters, a unit for each byte.
    static std::u16string utf8Units(std::u16string_view chars) {
        std::u16string bytes;
        for (size_t k = 0; k < chars.size(); ++k) {
            char32_t p = chars[k];
            if (p >= 0xD800 && p < 0xDC00 && k + 1 < chars.size()) p = 0x10000 + ((p - 0xD800) << 10) + (chars[++k] - 0xDC00);
            if (p < 0x80) {
                bytes += char16_t(p);
            } else if (p < 0x800) {
                bytes += {char16_t(0xC0 | p >> 6), char16_t(0x80 | (p & 0x3F))};
            } else if (p < 0x10000) {
                bytes += {char16_t(0xE0 | p >> 12), char16_t(0x80 | (p >> 6 & 0x3F)), char16_t(0x80 | (p & 0x3F))};
            } else {
                bytes += {char16_t(0xF0 | p >> 18), char16_t(0x80 | (p >> 12 & 0x3F)), char16_t(0x80 | (p >> 6 & 0x3F)), char16_t(0x80 | (p & 0x3F))};
            }
        }
        return bytes;
    }

    // How many elements of the type an array of it (a sequence's cell)
    // holds, as the module lays them out.
    size_t elementsOf(double type, const krArray* a) {
        const long long cls = number("H5Tget_class", type), size = number("H5Tget_size", type);
        if (cls == H5T_COMPOUND) {
            if (krGetNumberOfFields(a) == 0) return 0;
            const double member = value("H5Tget_member_type", {type, 0.0});
            const size_t n = elementsOf(member, krGetFieldByNumber_730(a, 0, 0));
            call(0, "H5Tclose", {member});
            return n;
        }
        if (cls == H5T_ARRAY) {
            const double base = value("H5Tget_super", {type});
            const size_t perElement = size_t(size / std::max(1ll, number("H5Tget_size", base)));
            const size_t n = elementsOf(base, a) / std::max<size_t>(perElement, 1);
            call(0, "H5Tclose", {base});
            return n;
        }
        const bool bytes = cls == H5T_BITFIELD || cls == H5T_OPAQUE || cls == H5T_REFERENCE ||
                           (cls == H5T_STRING && number("H5Tis_variable_str", type) <= 0);
        return bytes ? krGetNumberOfElements(a) / size_t(std::max(1ll, size)) : krGetNumberOfElements(a);
    }

    // Element i of an array the module gave for the type, in the form
    // h5_sequence_oracle.c's print_canonical prints the library's bytes:
    // the module's layout for each class (docs/hdf5.md) read back to the
    // element it holds.
    std::string canonical(double type, const krArray* a, size_t i) {
        const long long cls = number("H5Tget_class", type);
        const size_t size = size_t(std::max(0ll, number("H5Tget_size", type)));
        switch (cls) {
            case H5T_STRING: {
                if (number("H5Tis_variable_str", type) > 0) {
                    const krArray* cell = krGetCell_730(a, i);
                    const std::string text = cell ? str(cell) : std::string();
                    std::u16string bytes;
                    for (unsigned char c : text) bytes += char16_t(c);
                    return quotedChars(bytes);
                }
                std::u16string chars(reinterpret_cast<const char16_t*>(krGetChars(a)) + i * size, size);
                // (The bytes of a UTF-8 one are its characters' UTF-8, as
                // many as the string holds.)
                if (number("H5Tget_cset", type) == H5T_CSET_UTF8) chars = utf8Units(chars).substr(0, size);
                if (number("H5Tget_strpad", type) == H5T_STR_NULLTERM) chars = chars.substr(0, chars.find(u'\0'));
                return quotedChars(chars);
            }
            case H5T_COMPOUND: {
                std::string text = " (";
                const long long members = number("H5Tget_nmembers", type);
                for (long long m = 0; m < members; ++m) {
                    const double member = value("H5Tget_member_type", {type, double(m)});
                    text += canonical(member, krGetFieldByNumber_730(a, 0, int(m)), i);
                    call(0, "H5Tclose", {member});
                }
                return text + " )";
            }
            case H5T_ARRAY:
            case H5T_VLEN: {
                const double base = value("H5Tget_super", {type});
                const size_t baseSize = size_t(std::max(1ll, number("H5Tget_size", base)));
                std::string text = cls == H5T_ARRAY ? " [" : " {";
                if (cls == H5T_ARRAY) {
                    const size_t count = size / baseSize;
                    for (size_t j = 0; j < count; ++j) text += canonical(base, a, i * count + j);
                } else if (const krArray* cell = krGetCell_730(a, i)) {
                    for (size_t j = 0, n = elementsOf(base, cell); j < n; ++j) text += canonical(base, cell, j);
                }
                call(0, "H5Tclose", {base});
                return text + (cls == H5T_ARRAY ? " ]" : " }");
            }
            case H5T_REFERENCE: {
                const uint8_t* e = static_cast<const uint8_t*>(krGetData(a)) + i * size;
                return std::all_of(e, e + size, [](uint8_t b) { return b == 0; }) ? " r0" : " r1";
            }
            case H5T_INTEGER:
            case H5T_FLOAT:
            case H5T_ENUM: {
                const size_t slot = krGetElementSize(a);
                return " " + hexBytes(static_cast<const uint8_t*>(krGetData(a)) + i * slot, std::min(size, slot));
            }
            default: return " " + hexBytes(static_cast<const uint8_t*>(krGetData(a)) + i * size, size);
        }
    }
    std::string canonicalElements(double type, const krArray* a, long n) {
        std::string text = "ok";
        for (long i = 0; i < n; ++i) text += canonical(type, a, size_t(i));
        return text;
    }

    // A built type as a write's array of it is laid out (docs/hdf5.md:
    // the layout each class reads into), asked of the module once a write.
    struct WrittenType {
        long long cls = -1;
        size_t size = 0;
        bool variable = false, latin1 = false, spacePadded = false;
        size_t count = 1;                  // an array's elements
        std::vector<std::string> names;    // a compound's members
        std::vector<WrittenType> inner;    // its members' types, or the base
    };
    // Whether a write can be given elements of the type
    // (h5oracle_writable_class for it and every member and base), with
    // what its array needs told.
    bool describeWritten(double type, WrittenType& t) {
        t.cls = number("H5Tget_class", type);
        t.size = size_t(std::max(0ll, number("H5Tget_size", type)));
        if (t.size == 0) return false;
        if (t.cls == H5T_COMPOUND) {
            const long long members = number("H5Tget_nmembers", type);
            bool writable = members > 0;
            for (long long m = 0; writable && m < members; ++m) {
                t.names.push_back(text(call(1, "H5Tget_member_name", {type, double(m)})));
                const double member = value("H5Tget_member_type", {type, double(m)});
                writable = describeWritten(member, t.inner.emplace_back());
                call(0, "H5Tclose", {member});
            }
            return writable;
        }
        if (t.cls == H5T_ARRAY || t.cls == H5T_VLEN) {
            if (t.cls == H5T_ARRAY) {
                const CallResult dims = call(1, "H5Tget_array_dims", {type});
                for (size_t i = 0; dims.ok() && i < krGetNumberOfElements(dims.output(0)); ++i) t.count *= size_t(krGetPr(dims.output(0))[i]);
            }
            const double base = value("H5Tget_super", {type});
            const bool writable = describeWritten(base, t.inner.emplace_back());
            call(0, "H5Tclose", {base});
            return writable;
        }
        if (t.cls == H5T_STRING) {
            t.variable = number("H5Tis_variable_str", type) > 0;
            t.latin1 = !t.variable && number("H5Tget_cset", type) == H5T_CSET_ASCII;
            t.spacePadded = number("H5Tget_strpad", type) == H5T_STR_SPACEPAD;
        }
        return h5oracle_writable_class(int(t.cls), t.size);
    }
    // A new array for n elements of the type, in the module's layout.
    static krArray* writtenArray(const WrittenType& t, size_t n) {
        switch (t.cls) {
            case H5T_COMPOUND: {
                std::vector<const char*> names;
                for (const std::string& name : t.names) names.push_back(name.c_str());
                krArray* a = krCreateStructMatrix_730(1, 1, int(names.size()), names.data());
                for (size_t m = 0; m < t.inner.size(); ++m) krSetFieldByNumber_730(a, 0, int(m), writtenArray(t.inner[m], n));
                return a;
            }
            case H5T_ARRAY: return writtenArray(t.inner[0], n * t.count);
            case H5T_VLEN: return krCreateCellMatrix_730(1, n);
            case H5T_STRING: {
                if (t.variable) return krCreateCellMatrix_730(1, n);
                const size_t shape[] = {1, n * t.size};
                return krCreateCharArray_730(2, shape);
            }
            case H5T_FLOAT: return krCreateNumericMatrix_730(1, n, t.size == 4 ? krSINGLE_CLASS : krDOUBLE_CLASS, krREAL);
            case H5T_INTEGER:
            case H5T_ENUM:
                return krCreateNumericMatrix_730(1, n, t.size == 1 ? krUINT8_CLASS : t.size == 2 ? krUINT16_CLASS : t.size == 4 ? krUINT32_CLASS : krUINT64_CLASS,
                                                 krREAL);
            default: return krCreateNumericMatrix_730(1, n * t.size, krUINT8_CLASS, krREAL);
        }
    }
    // Element i of the array holds element w of a write (the draws counted
    // from `draw`), as h5_sequence_oracle.c's write_element gives the C API
    // its bytes.
    static void setWritten(const WrittenType& t, krArray* a, size_t i, long w, long& draw) {
        switch (t.cls) {
            case H5T_COMPOUND:
                for (size_t m = 0; m < t.inner.size(); ++m) setWritten(t.inner[m], krGetFieldByNumber_730(a, 0, int(m)), i, w, draw);
                return;
            case H5T_ARRAY:
                for (size_t j = 0; j < t.count; ++j) setWritten(t.inner[0], a, i * t.count + j, w, draw);
                return;
            case H5T_VLEN: {
                const size_t length = size_t(h5oracle_modulo(h5oracle_key(w, draw++), 3));
                krArray* cell = writtenArray(t.inner[0], length);
                for (size_t j = 0; j < length; ++j) setWritten(t.inner[0], cell, j, w, draw);
                krSetCell_730(a, i, cell);
                return;
            }
            case H5T_STRING: {
                unsigned points[8];
                const long key = h5oracle_key(w, draw++);
                int n = h5oracle_text_points(key, t.latin1, points);
                if (!t.variable) n = h5oracle_text_fit(points, n, t.size, t.latin1);
                krChar* chars = krGetChars(a) + i * t.size;
                if (t.variable) {
                    const size_t shape[] = {1, size_t(n)};
                    krArray* text = krCreateCharArray_730(2, shape);
                    chars = krGetChars(text);
                    krSetCell_730(a, i, text);
                }
                for (int k = 0; k < n; ++k) chars[k] = krChar(points[k]);
                return;
            }
            case H5T_ENUM:
                h5oracle_enum_bytes(h5oracle_enum_value(h5oracle_key(w, draw++)), t.size, static_cast<unsigned char*>(krGetData(a)) + i * t.size);
                return;
            default: {
                const long key = h5oracle_key(w, draw++);
                uint8_t* e = static_cast<uint8_t*>(krGetData(a)) + i * t.size;
                for (size_t j = 0; j < t.size; ++j) e[j] = h5oracle_byte(key, long(j));
            }
        }
    }
    // The array a write of n elements through the type counting from base
    // is given.
    static Arg writtenElements(const WrittenType& t, long n, long base) {
        krArray* a = writtenArray(t, size_t(n));
        for (long i = 0; i < n; ++i) {
            long draw = 0;
            setWritten(t, a, size_t(i), base + i, draw);
        }
        return Arg(a);
    }

    // A read or write through a built memory type
    // (h5_sequence_oracle.c's built_transfer).
    std::string builtTransfer(long code, double type, long memory, long file, bool writing, long base) {
        const double dataset = code <= 3 ? datasets_[code] : code == 4 ? builtDataset_ : kindDataset(code - 5);
        WrittenType written;
        if (writing && !describeWritten(type, written)) return "skip";
        const long n = transferElements(dataset, memory, file);
        if (n < 0) return "fail";
        if (writing) {
            return status(call(0, "H5Dwrite", {dataset, type, space(memory), space(file), "H5P_DEFAULT", writtenElements(written, n, base)}));
        }
        const CallResult r = call(1, "H5Dread", {dataset, type, space(memory), space(file), "H5P_DEFAULT"});
        return r.ok() ? canonicalElements(type, r.output(0), n) : status(r);
    }

    // What the queries say of a built type, as h5_sequence_oracle.c's
    // built_query prints it.
    std::string builtQuery(double type) {
        std::string answer = "ok c=" + std::to_string(number("H5Tget_class", type)) + " z=" + std::to_string(number("H5Tget_size", type)) +
                             " o=" + std::to_string(number("H5Tget_order", type)) + " pr=" + std::to_string(number("H5Tget_precision", type)) +
                             " of=" + std::to_string(number("H5Tget_offset", type)) + " sg=" + std::to_string(number("H5Tget_sign", type));
        const CallResult pad = call(2, "H5Tget_pad", {type});
        answer += " pd=" + (pad.ok() ? integerOrX(pad) + "," + std::to_string(static_cast<long long>(krGetScalar(pad.output(1)))) : "x");
        const long long members = number("H5Tget_nmembers", type), cls = number("H5Tget_class", type);
        answer += " sp=" + std::to_string(number("H5Tget_strpad", type)) + " cs=" + std::to_string(number("H5Tget_cset", type)) +
                  " vs=" + std::to_string(number("H5Tis_variable_str", type)) + " cm=" + std::to_string(number("H5Tcommitted", type)) +
                  " nm=" + std::to_string(members) + " t=" + text(call(1, "H5Tget_tag", {type}));
        for (long long m = 0; m < members && m < 4; ++m) {
            answer += " m=" + text(call(1, "H5Tget_member_name", {type, double(m)})) + "@" +
                      (cls == H5T_COMPOUND ? integerOrX(call(1, "H5Tget_member_offset", {type, double(m)})) : std::string("0")) + ":" +
                      std::to_string(number2("H5Tget_member_class", type, double(m)));
            if (cls != H5T_ENUM) continue;
            const CallResult v = call(1, "H5Tget_member_value", {type, double(m)});
            const size_t size = size_t(std::max(0ll, number("H5Tget_size", type)));
            if (v.ok()) answer += "=" + hexBytes(static_cast<const uint8_t*>(krGetData(v.output(0))), std::min(size, krGetElementSize(v.output(0))));
        }
        const CallResult dims = call(1, "H5Tget_array_dims", {type});
        answer += " an=" + std::to_string(number("H5Tget_array_ndims", type)) + " ad=" + (dims.ok() ? listed(dims.output(0)) : "x");
        answer += " sc=" + classAndSize(call(1, "H5Tget_super", {type}));
        answer += " nc=" + classAndSize(call(1, "H5Tget_native_type", {type, "H5T_DIR_DEFAULT"}));
        answer += " eq=";
        for (double other : built_) answer += std::to_string(number2("H5Tequal", type, other));
        answer += " eb=" + std::to_string(number("H5Tget_ebias", type)) + " fd=";
        const CallResult fields = call(5, "H5Tget_fields", {type});
        for (size_t i = 0; fields.ok() && i < 5; ++i) answer += (i ? "," : "") + std::to_string(static_cast<long long>(krGetScalar(fields.output(i))));
        if (!fields.ok()) answer += "x";
        const CallResult tcpl = call(1, "H5Tget_create_plist", {type});
        if (tcpl.ok()) call(0, "H5Pclose", {krGetScalar(tcpl.output(0))});
        answer += " ip=" + std::to_string(number("H5Tget_inpad", type)) + " nr=" + std::to_string(number("H5Tget_norm", type)) +
                  " cp=" + (tcpl.ok() ? "ok" : "x");
        return answer;
    }

    korvel::host::Module& module_;
    std::string file_;
    int setting_;
    int lineNumber_ = 0;
    double fileId_ = -1, vlen_ = -1;
    // The fourth dataset and the third attribute are the ones made last.
    double datasets_[4] = {-1, -1, -1, -1};
    double attributes_[3] = {-1, -1, -1};
    std::string madeDataset_, madeAttribute_;
    int datasetsMade_ = 0, attributesMade_ = 0, kindsMade_ = 0, committed_ = 0, kindAttributes_ = 0;
    double spaces_[kSpaceSlots];
    double types_[2] = {-1, -1};
    double kinds_[h5oracle_kinds], kindTypes_[h5oracle_kinds];
    // The dataset of each kind the sequence made last.
    double madeKinds_[h5oracle_kinds] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::string madeKindNames_[h5oracle_kinds];
    std::vector<uint8_t> references_[2][kReferenceSlots];
    // The types the sequence builds, the dataset it made last of one.
    double built_[h5oracle_built_slots] = {-1, -1, -1, -1};
    double builtDataset_ = -1;
    std::string builtDatasetName_;
    int builtMade_ = 0, builtCommitted_ = 0;
};

// ------------------------------------------------------------ comparing

// Long enough for a sequence under the sanitizers on a loaded machine many
// times over; a side still running then is taken to hang.
constexpr unsigned kSecondsForASide = 60;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The last lines a side that did not end well wrote to its error output
// (a checker's report, the library's last words).
std::string lastWordsOf(const char* side, const ProcessResult& r) {
    if (r.exitCode == 0) return {};
    const std::vector<std::string> lines = linesOf(r.err);
    // A checker's report from its start, else the last lines.
    size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("ERROR: ") != std::string::npos) {
            first = i;
            break;
        }
    }
    std::string last = std::string("  (") + side + "'s last error output:\n";
    for (size_t i = first; i < lines.size() && i < first + 12; ++i) last += "    " + lines[i] + "\n";
    return last + "  )\n";
}

std::string indented(const std::string& text) {
    std::string lines;
    for (const std::string& line : linesOf(text)) lines += "    " + line + "\n";
    return lines;
}

// The module's refusals at the line (numbered from 1).
std::string refusalsAt(const std::string& text, size_t line) {
    const std::string mark = std::to_string(line) + ": ";
    std::string found;
    for (const std::string& l : linesOf(text)) {
        if (l.compare(0, mark.size(), mark) == 0) found += "    " + l.substr(mark.size()) + "\n";
    }
    return found;
}

std::string ending(const ProcessResult& r) {
    if (r.exitCode == 128 + 14) return "ended after " + std::to_string(kSecondsForASide) + " s (a hang)";
    if (r.exitCode > 128) return "died of signal " + std::to_string(r.exitCode - 128);
    return "exit " + std::to_string(r.exitCode);
}

ProcessResult dumpOf(const std::string& file, int setting) {
    return runInChild([&] { return h5oracle_dump(file.c_str(), setting, stdout) == 0 ? 0 : 1; }, kSecondsForASide);
}

const char* const kSettingNames[] = H5ORACLE_SETTING_NAMES;

// The start file made under the setting in a folder of its own (a family,
// split or multi-file one is several files); its name, or nothing.
std::string madeStartFile(const fs::path& folder, int setting) {
    fs::create_directory(folder);
    char name[4096];
    h5oracle_file_name(setting, folder.c_str(), name, sizeof name);
    if (runInChild([&] { return h5oracle_make(name, setting); }).exitCode != 0) return {};
    return name;
}

// The folder KORVEL_H5_KEEP names, where the files of a run that differs
// are kept (the start file as made, then each side's as its run left it),
// to be compared with a passing run's by hand; nothing when unset.
fs::path keptFilesFolder() {
    const char* asked = std::getenv("KORVEL_H5_KEEP");
    return asked && *asked ? fs::path(asked) : fs::path();
}

// The run's folder copied into the kept files' folder under the label's
// words; what the report says of it.
std::string keptFiles(const fs::path& run, const std::string& label) {
    std::string name;
    for (char ch : label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
    const fs::path kept = keptFilesFolder() / name;
    std::error_code failed;
    fs::remove_all(kept, failed);
    fs::create_directories(kept, failed);
    if (!failed) fs::copy(run, kept, fs::copy_options::recursive, failed);
    return failed ? "\n  (the files could not be kept in " + kept.string() + ": " + failed.message() + ")"
                  : "\n  (the start file and both sides' files are kept in " + kept.string() + ")";
}

std::string differenceBetweenRuns(const std::string& label, const std::string& script, int setting, bool shown,
                                  const korvel::test::TempDir& dir);

// The first difference between the two runs of the sequence, or nothing;
// with `shown`, each call and what each side said of it are printed too.
// Both sides make their file and open it under the setting. With
// KORVEL_H5_KEEP set, the files of a run that differs are kept.
std::string differenceOf(const std::string& givenLabel, const std::string& script, int setting = h5oracle_sec2,
                         bool shown = false) {
    const std::string label =
        setting == h5oracle_sec2 ? givenLabel : givenLabel + " (" + kSettingNames[setting] + ")";
    korvel::test::TempDir dir;
    const std::string difference = differenceBetweenRuns(label, script, setting, shown, dir);
    return difference.empty() || keptFilesFolder().empty() ? difference : difference + keptFiles(dir.path(), label);
}

std::string differenceBetweenRuns(const std::string& label, const std::string& script, int setting, bool shown,
                                  const korvel::test::TempDir& dir) {
    const std::string throughModule = madeStartFile(dir / "module", setting), throughC = madeStartFile(dir / "c", setting);
    if (throughModule.empty() || throughC.empty()) return label + ": no start file";
    if (!keptFilesFolder().empty()) {
        std::error_code failed;
        fs::copy(dir / "c", dir / "start", fs::copy_options::recursive, failed);
    }

    const ProcessResult c = runInChild(
        [&] { return h5oracle_run(throughC.c_str(), setting, script.c_str(), stdout) == 0 ? 0 : 1; }, kSecondsForASide);
    const ProcessResult module = runInChild(
        [&] {
            registerStructureFunctions();
            std::unique_ptr<korvel::host::Module> loaded = korvel::host::Module::load(KORVEL_H5BRIDGE);
            ModuleRun(*loaded, throughModule, setting).run(script);
            std::fflush(stdout);
            return 0;
        },
        kSecondsForASide);

    const std::vector<std::string> calls = linesOf(script), cLines = linesOf(c.out), moduleLines = linesOf(module.out);
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string cSaid = i < cLines.size() ? cLines[i] : "<none: the C run " + ending(c) + ">";
        const std::string moduleSaid = i < moduleLines.size() ? moduleLines[i] : "<none: the module " + ending(module) + ">";
        if (shown) std::printf("%s\n  C API: %s\n  module: %s\n", calls[i].c_str(), cSaid.c_str(), moduleSaid.c_str());
        if (cSaid != moduleSaid) {
            return label + ", call " + std::to_string(i + 1) + " `" + calls[i] + "`:\n  C API: " + cSaid +
                   "\n  module: " + moduleSaid + "\n  (the module's refusals there:\n" + refusalsAt(module.err, i + 1) + "  )\n" +
                   lastWordsOf("the C run", c) + lastWordsOf("the module", module) + "  (sequence so far:\n" +
                   [&] {
                       std::string before;
                       for (size_t k = 0; k <= i; ++k) before += "    " + calls[k] + "\n";
                       return before;
                   }() +
                   "  )";
        }
    }
    if (c.exitCode != 0 || module.exitCode != 0) {
        return label + ": the C run " + ending(c) + ", the module's " + ending(module) + "\n" + lastWordsOf("the C run", c) +
               lastWordsOf("the module", module) + "  (the sequence:\n" + indented(script) + "  )";
    }
    const ProcessResult cFile = dumpOf(throughC, setting), moduleFile = dumpOf(throughModule, setting);
    if (cFile.out != moduleFile.out || cFile.exitCode != 0 || moduleFile.exitCode != 0) {
        return label + ": the files differ at the end\n  C API:\n" + cFile.out + "  module:\n" + moduleFile.out +
               lastWordsOf("the C API's dump", cFile) + lastWordsOf("the module's dump", moduleFile) + "  (the sequence:\n" +
               indented(script) + "  )";
    }
    return {};
}

std::string seedLabel(uint64_t seed) { return "seed " + std::to_string(seed); }

// The seeds to run: KORVEL_H5_SEEDS ("first-last" or one number), else a
// few. KORVEL_H5_SEQUENCE names a file of a sequence to run instead, each
// call shown with what each side said (to narrow a difference by hand).
std::pair<uint64_t, uint64_t> seedRange() {
    const char* asked = std::getenv("KORVEL_H5_SEEDS");
    if (!asked || !*asked) return {1, 3};
    unsigned long long first = 0, last = 0;
    const int read = std::sscanf(asked, "%llu-%llu", &first, &last);
    return {first, read == 2 ? last : first};
}

// The driver and file settings KORVEL_H5_SETTING names (as
// H5ORACLE_SETTING_NAMES does), else sec2; "all" for every one.
std::vector<int> askedSettings() {
    const char* asked = std::getenv("KORVEL_H5_SETTING");
    if (!asked || !*asked) return {h5oracle_sec2};
    std::vector<int> settings;
    for (int s = 0; s < h5oracle_settings; ++s) {
        if (std::strcmp(asked, "all") == 0 || std::strcmp(asked, kSettingNames[s]) == 0) settings.push_back(s);
    }
    return settings;
}

constexpr int kCallsInASequence = 120;

TEST(H5bridgeDifferential, SeededSequencesAgreeWithTheCApiCallByCall) {
    const std::vector<int> settings = askedSettings();
    ASSERT_FALSE(settings.empty()) << "KORVEL_H5_SETTING names no setting";
    if (const char* file = std::getenv("KORVEL_H5_SEQUENCE"); file && *file) {
        std::ifstream in(file);
        const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int setting : settings) {
            const std::string difference = differenceOf(file, script, setting, true);
            EXPECT_TRUE(difference.empty()) << difference;
        }
        return;
    }
    const auto [first, last] = seedRange();
    int differing = 0;
    for (int setting : settings) {
        for (uint64_t seed = first; seed <= last; ++seed) {
            const std::string difference =
                differenceOf(seedLabel(seed), SequenceMaker(seed).make(kCallsInASequence), setting);
            if (!difference.empty()) {
                ++differing;
                ADD_FAILURE() << difference;
            }
        }
    }
    std::printf("%d of %llu runs differ\n", differing,
                static_cast<unsigned long long>((last - first + 1) * settings.size()));
}

// The same sequences with the file made and opened through every other
// driver the module offers and with file settings that change its layout
// (h5_sequence_oracle.h tells each): the module's own driver stands in for
// the POSIX one in the family and multi-file members, and its transfers
// meet other allocations, caches and address sizes. One seed each, a
// different one for each setting.
TEST(H5bridgeDifferential, SeededSequencesAgreeThroughEveryDriverAndFileSetting) {
    for (int setting = h5oracle_sec2 + 1; setting < h5oracle_settings; ++setting) {
        const uint64_t seed = 100 + uint64_t(setting);
        const std::string difference = differenceOf(seedLabel(seed), SequenceMaker(seed).make(kCallsInASequence), setting);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// Sequences made by hand for the memory selection's rules, each one a
// state a binding's own walk of the selection gets wrong: d1 is
// [10 11 ... 19], d2 a chunked 4-by-5 dataset, a1 an attribute of three.
TEST(H5bridgeDifferential, MemorySelectionsFollowTheCApisRules) {
    const struct {
        const char* label;
        const char* script;
    } cases[] = {
        {"points moved by an offset, read and written",
         "screate 0 1 4\nselem 0 0 1 2 0 1\nsoffset 0 1 2\nscreate 1 1 10\nshyper 1 0 1 0 1 2 1\n"
         "dread 0 0 0 1\ndwrite 0 0 0 1 1\ndread 0 0 -1 -1\n"},
        {"a hyperslab moved by an offset, into integers",
         "screate 0 2 3 4\nshyper 0 0 2 0 0 1 1 2 2 1 1\nsoffset 0 2 1 2\nscreate 1 2 4 5\n"
         "shyper 1 0 2 1 1 1 1 2 2 1 1\ndread 1 1 0 1\ndwrite 1 3 0 1 -7\ndread 1 0 -1 -1\n"},
        {"a negative offset within the extent",
         "screate 0 1 5\nshyper 0 0 1 3 1 2 1\nsoffset 0 1 -2\nscreate 1 1 10\nshyper 1 0 1 4 1 2 1\n"
         "dread 0 0 0 1\ndwrite 0 1 0 1 40\ndread 0 0 -1 -1\n"},
        {"points left outside a shrunk extent, written and read",
         "screate 0 1 6\nselem 0 0 1 2 4 5\nsextsimple 0 1 3\nscreate 1 1 10\nshyper 1 0 1 0 1 2 1\n"
         "svalid 0\ndwrite 0 0 0 1 1\ndread 0 0 0 1\ndread 0 0 -1 -1\n"},
        {"an offset pushing points out of the extent",
         "screate 0 1 4\nselem 0 0 1 2 0 1\nsoffset 0 1 5\nscreate 1 1 10\nshyper 1 0 1 0 1 2 1\n"
         "dwrite 0 0 0 1 1\ndread 0 0 0 1\ndfill 0 0 3\n"},
        {"a hyperslab beyond the extent, as the file's and the memory's",
         "screate 0 1 4\nshyper 0 0 1 3 1 3 1\nscreate 1 1 10\nshyper 1 0 1 0 1 3 1\n"
         "dwrite 0 0 0 1 1\ndread 0 0 1 0\ndfill 1 0 3\ndread 0 0 -1 -1\n"},
        {"an extent taken away, its whole selection kept",
         "screate 0 2 2 5\nsextnone 0\nsnpoints 0\ndread 0 0 0 -1\ndwrite 0 0 0 -1 5\n"
         "dread 0 0 -1 0\ndfill 0 0 1\ndvlen 0\ndread 0 0 -1 -1\n"},
        {"an extent taken away with nothing selected",
         "screate 0 1 10\nsextnone 0\nsnone 0\nscreate 1 1 10\nsnone 1\ndread 0 0 0 1\ndwrite 0 0 0 1 5\n"},
        {"an extent copied over a selection",
         "screate 0 1 8\nselem 0 0 1 2 6 7\nscreate 1 1 4\nsextcopy 0 1\nscreate 2 1 10\nshyper 2 0 1 0 1 2 1\n"
         "dread 0 0 0 2\ndwrite 0 0 0 2 1\n"},
        {"a file dataspace with an offset out of the dataset",
         "screate 1 1 10\nshyper 1 0 1 8 1 2 1\nsoffset 1 1 1\nscreate 0 1 2\ndread 0 0 0 1\ndwrite 0 0 0 1 1\n"},
        {"the caller's own types on a kept selection, across a restart",
         "tcopy 0 0\ntcopy 1 1\nscreate 0 1 4\nselem 0 0 1 2 3 1\nscreate 1 1 10\nshyper 1 0 1 2 1 2 1\n"
         "dread 0 2 0 1\nrestart\nscreate 1 1 4\nselem 1 0 1 2 0 2\ntcopy 1 1\ntcopy 0 0\nscreate 0 1 10\n"
         "shyper 0 0 1 5 1 2 1\ndread 0 3 1 0\nsoffset 1 1 1\ndread 0 3 1 0\naread 0 2\naread 1 3\n"},
        // A file selection of the same shape in fewer dimensions has the
        // library move the memory selection in the file's number of last
        // dimensions alone; of another shape, in every dimension. (The
        // kinds: 0 a fixed-length string, 1 a variable-length one, 2 a
        // compound, 3 an enumeration the library converts.)
        {"a 2-D point and row moved by an offset, into one of fewer dimensions, numbers and converted kinds",
         "screate 7 2 2 6\nselem 7 0 2 1 1 3\nsoffset 7 2 -1 1\nscreate 0 1 6\nselem 0 0 1 1 4\n"
         "tread 0 7 0\ntread 1 7 0\ntread 2 7 0\ntread 3 7 0\ntwrite 1 7 0 20\ntwrite 2 7 0 20\ntread 1 -1 -1\n"
         "tread 2 -1 -1\nscreate 1 1 10\nselem 1 0 1 1 8\ndread 0 0 7 1\ndwrite 0 1 7 1 30\ndread 0 0 -1 -1\n"
         "screate 2 2 4 6\nshyper 2 0 2 0 0 1 1 1 3 1 1\nsoffset 2 2 1 1\nscreate 3 1 6\nshyper 3 0 1 2 1 3 1\n"
         "tread 1 2 3\ntread 2 2 3\ntwrite 0 2 3 40\ntwrite 2 2 3 40\ntread 0 -1 -1\ntread 2 -1 -1\n"
         "screate 4 1 10\nshyper 4 0 1 5 1 3 1\ndread 0 1 2 4\ndwrite 0 0 2 4 50\ndread 0 0 -1 -1\n"
         "selem 2 0 2 2 1 3 1 0\nsoffset 2 2 -1 1\nshyper 3 0 1 0 1 2 1\ntread 1 2 3\ntread 2 2 3\n"
         "twrite 2 2 3 60\ntread 2 -1 -1\n"},
        {"a 3-D row moved by an offset, into two dimensions and into one",
         "screate 5 3 2 3 4\nshyper 5 0 3 1 0 0 1 1 1 1 1 3 1 1 1\nsoffset 5 3 -1 1 1\n"
         "screate 6 2 4 5\nshyper 6 0 2 2 1 1 1 1 3 1 1\ndread 1 0 5 6\ndwrite 1 1 5 6 70\ndread 1 0 -1 -1\n"
         "screate 3 1 6\nshyper 3 0 1 1 1 3 1\ntread 2 5 3\ntread 1 5 3\ntwrite 2 5 3 80\ntread 2 -1 -1\n"
         "screate 4 1 10\nshyper 4 0 1 2 1 3 1\ndread 0 1 5 4\ndwrite 0 0 5 4 90\ndread 0 0 -1 -1\n"
         "selem 5 0 3 1 1 2 3\nsoffset 5 3 -1 -1 0\nscreate 0 2 4 5\nselem 0 0 2 1 3 4\ndread 1 1 5 0\n"
         "selem 3 0 1 1 5\ntread 2 5 3\ntwrite 1 5 3 7\ntread 1 -1 -1\n"},
        // libhdf5 checks the selection moved by the whole offset against
        // the extent, then places the elements with the leading dimensions
        // unmoved: past the end of the buffer.
        // Points in fewer dimensions than a file selection of the same
        // shape libhdf5 reads past their list (refused); a block it
        // projects soundly. d2 is 4 by 5.
        {"points and a block in fewer dimensions than the file selection",
         "screate 1 2 1 1\ndcreate 0 1 0 1\nscreate 3 1 4\nselem 3 0 1 1 1\nselem 1 0 2 1 0 0\n"
         "dwrite 3 0 3 1 5\ndread 3 0 3 1\ndwrite 3 1 3 -1 5\ndread 3 0 3 -1\n"
         "screate 2 2 4 5\nselem 2 0 2 2 1 1 2 2\nscreate 4 1 6\nselem 4 0 1 2 0 1\ndread 1 0 4 2\n"
         "selem 2 0 2 1 3 4\nselem 4 0 1 1 5\ndread 1 1 4 2\ndwrite 1 0 4 2 8\ntread 2 4 -1\n"
         "shyper 4 0 1 2 1 1 1\ndread 1 0 4 2\ndwrite 1 0 4 2 9\ndread 1 0 -1 -1\n"},
        {"a point and a row the offset brings within the extent, placed outside it",
         "screate 7 2 4 6\nselem 7 0 2 1 3 2\nsextsimple 7 2 2 6\nsoffset 7 2 -2 0\nscreate 0 1 6\n"
         "selem 0 0 1 1 4\nsvalid 7\ntread 1 7 0\ntread 3 7 0\ntwrite 2 7 0 5\ntwrite 7 7 0 5\nscreate 1 1 10\n"
         "selem 1 0 1 1 2\ndread 0 0 7 1\ndwrite 0 1 7 1 9\ndread 0 0 -1 -1\ntread 2 -1 -1\n"
         "screate 2 2 4 6\nshyper 2 0 2 3 0 1 1 1 3 1 1\nsextsimple 2 2 2 6\nsoffset 2 2 -2 1\n"
         "screate 3 1 10\nshyper 3 0 1 0 1 3 1\ndread 0 0 2 3\ndwrite 0 1 2 3 4\ndread 0 0 -1 -1\n"
         "screate 5 3 3 2 4\nselem 5 0 3 1 2 1 3\nsextsimple 5 3 1 2 4\nsoffset 5 3 -2 0 0\n"
         "screate 6 2 4 5\nselem 6 0 2 1 0 0\ndread 1 0 5 6\ndwrite 1 1 5 6 3\ndread 1 0 -1 -1\n"},
    };
    for (const auto& c : cases) {
        const std::string difference = differenceOf(c.label, c.script);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// The same for the operations beyond numbers: scalar and null dataspaces,
// the selection queries, datasets and attributes made in the sequence,
// every kind of element, references. The kinds' datasets (tread K) are
// six long; d1 is [10 11 ... 19].
TEST(H5bridgeDifferential, KindsQueriesAndReferencesFollowTheCApisRules) {
    const struct {
        const char* label;
        const char* script;
    } cases[] = {
        {"the whole extent selected and moved by an offset; a null dataspace's one element",
         "screate 0 1 10\nsoffset 0 1 1\ndread 0 0 0 -1\ndwrite 0 0 0 -1 1\ndfill 0 0 3\ndvlen 0\nscopy 1 0\n"
         "dread 0 0 -1 1\nscreate 2 1 6\nsoffset 2 1 -1\ntread 2 2 -1\ntwrite 4 2 -1 5\ntread 5 -1 2\ndread 0 0 -1 -1\n"
         "snull 3\ndcreate 0 3 0 7\ndread 3 0 -1 -1\ndread 3 1 3 -1\ndwrite 3 0 -1 -1 4\ntread 1 3 -1\nsquery 3\n"},
        {"attributes made from dataspaces whose selection leaves the extent; queries of no dimensions and empty lists",
         "screate 0 1 4\nselem 0 0 1 2 2 3\nsextsimple 0 1 2\nacreate 0 0\nawrite 2 0 5\naread 2 0\naread 2 3\n"
         "screate 1 2 2 3\nsoffset 1 2 1 1\nacreate 1 1\nawrite 2 1 -4\naread 2 2\n"
         "sscalar 4\nsquery 4\nsnull 5\nsquery 5\nscreate 2 1 6\nshyper 2 0 1 0 1 2 1\nshyper 2 2 1 4 1 2 1\nsquery 2\n"
         "screate 3 2 3 4\nselem 3 0 2 2 2 3 0 1\nsoffset 3 2 -1 1\nsquery 3\nsextnone 3\nsquery 3\n"},
        {"every kind through points moved by an offset, and through a scalar dataspace",
         "screate 0 1 8\nselem 0 0 1 3 0 2 5\nsoffset 0 1 1\nscreate 1 1 6\nshyper 1 0 1 1 2 3 1\n"
         "tread 0 0 1\ntread 1 0 1\ntread 2 0 1\ntread 3 0 1\ntread 4 0 1\ntread 5 0 1\ntread 6 0 1\ntread 7 0 1\n"
         "tread 8 0 1\ntread 9 0 1\ntwrite 0 0 1 50\ntwrite 1 0 1 50\ntwrite 2 0 1 50\ntwrite 3 0 1 50\n"
         "twrite 4 0 1 50\ntwrite 5 0 1 50\ntwrite 6 0 1 50\ntwrite 7 0 1 50\ntwrite 8 0 1 50\ntwrite 9 0 1 50\n"
         "soffset 0 1 3\ntread 2 0 1\ntwrite 1 0 1 7\n"
         "sscalar 2\nscreate 3 1 6\nselem 3 0 1 1 4\ntread 0 2 3\ntread 2 2 3\ntread 5 2 3\ntread 9 2 3\n"
         "twrite 1 2 3 3\ntwrite 4 2 3 3\ntwrite 6 2 3 3\ntread 1 -1 -1\n"},
        {"references made, asked about, stored and read back; a chunked dataset made with a fill value and cut",
         "rcreate 0 0 3 -1\nrcreate 1 0 1 -1\nscreate 0 2 4 5\nshyper 0 0 2 1 1 1 1 2 2 1 1\nrcreate 0 1 1 0\n"
         "rquery 0 0\nrquery 1 0\nrquery 0 1\ntwrite 8 -1 -1 0\ntread 8 -1 -1\ntwrite 9 -1 -1 0\ntread 9 -1 -1\n"
         "rcreate 2 1 0 0\nrquery 2 1\nscreate 1 1 10\nselem 1 0 1 2 9 0\nrcreate 3 1 0 1\nrquery 3 1\n"
         "rcreate 0 0 2 -1\nrcreate 1 1 1 1\nrquery 1 1\nrquery 0 0\n"
         "screate 2 2 3 4\ndcreate 1 2 1 -4\ndread 3 0 -1 -1\nscreate 3 2 3 4\nshyper 3 0 2 1 1 1 1 2 2 1 1\n"
         "dwrite 3 0 -1 3 7\ndread 3 2 -1 -1\ndsetext 3 2 2 3\ndread 3 0 -1 -1\nfreopen\ndread 3 1 -1 -1\n"
         "acreate 1 2\naread 2 0\nrestart\naread 2 1\n"},
        {"an attribute and datasets made from extents taken away, read and written once the library restarted",
         "sscalar 4\nsextnone 4\nacreate 1 4\nscreate 5 1 3\nsextnone 5\ndcreate 0 5 0 7\nkcreate 2 4 0 0\nrestart\n"
         "tcopy 1 1\nawrite 2 3 39\naread 2 3\ndwrite 3 0 -1 -1 5\ndread 3 0 -1 -1\ntwrite 12 -1 -1 3\ntread 12 -1 -1\n"},
        {"datasets and an attribute made from dataspaces moved by an offset, transferred whole",
         "screate 1 2 1 2\nscopy 5 1\nsextsimple 5 2 5 3\nsoffset 5 2 -1 1\ndcreate 1 5 1 40\ndwrite 3 0 -1 -1 434\n"
         "dread 3 0 -1 -1\nscreate 2 1 6\nsoffset 2 1 2\nkcreate 4 2 0 0\ntwrite 14 -1 -1 9\ntread 14 -1 -1\n"
         "acreate 0 5\nawrite 2 0 3\naread 2 0\ndcreate 0 2 0 1\ndread 3 1 -1 -1\nfreopen\ndread 3 0 -1 -1\n"},
        {"variable-length sizes through a dataspace not of the dataset's extent, and of a dataset with no data",
         "snull 4\nkcreate 7 4 0 0\nsscalar 2\nkvlen 17 2\nscreate 3 1 10\nkvlen 1 3\ndvlen 3\nscreate 0 2 2 3\nkvlen 5 0\n"
         "snone 3\ndvlen 3\nsnull 7\ndvlen 7\nkvlen 17 7\n"
         "sscalar 5\nkcreate 5 5 0 1\nkvlen 15 5\nkcreate 1 5 1 1\nscreate 6 1 6\nkvlen 11 6\nkvlen 5 6\ndvlen 6\n"},
        {"variable-length sizes of a scalar dataset, written or not, of variable-length data or not, its element "
         "selected or not",
         "sscalar 3\nkcreate 3 3 0 0\nkvlen 13 3\nkcreate 1 3 0 0\ntwrite 11 -1 -1 5\nkvlen 11 3\ntread 11 3 3\n"
         "snone 3\nkvlen 11 3\nkcreate 5 3 0 0\ntwrite 15 -1 -1 2\nsall 3\nkvlen 15 3\n"},
        {"every kind filled (H5Dfill) through points, a hyperslab, a scalar and a null dataspace; its variable-length "
         "size (H5Dvlen_get_buf_size) through each",
         "rcreate 0 0 1 -1\nscreate 1 2 2 3\nshyper 1 0 2 0 1 1 1 1 2 1 1\nscreate 0 1 6\nselem 0 0 1 2 1 4\n"
         "sscalar 2\nsnull 3\nkfill 0 0 5 1\nkfill 2 1 5 1\nkfill 2 0 5 1\nkfill 3 0 5 1\nkfill 4 1 7 1\n"
         "kfill 6 0 7 1\nkfill 7 2 7 1\nkfill 1 1 0 0\nkfill 5 1 0 0\nkfill 8 0 4 1\nkfill 9 1 0 1\nkfill 3 3 1 1\n"
         "kvlen 1 0\nkvlen 5 0\nkvlen 2 0\nkvlen 9 0\nsall 0\nkvlen 1 0\nkvlen 5 0\n"
         "kcreate 1 1 1 1\nkvlen 11 1\ntwrite 11 -1 -1 4\nkvlen 11 1\ntread 11 1 -1\nkcreate 5 0 0 0\ntread 15 -1 -1\n"
         "dcreate 1 1 1 7\ndfillget 0\ndfillget 3\ndextend 3 2 2 3\ndextend 2 1 9\ndread 2 1 -1 -1\nsquery 1\n"},
    };
    for (const auto& c : cases) {
        const std::string difference = differenceOf(c.label, c.script);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// The operations the sequences reached last: storage queries, attributes
// of every kind through every kind of dataspace, committed types standing
// for a kind's own, copies of datasets (regions and variable-length data
// among them) and chunked datasets through filters; through the POSIX
// driver, through the two that split a file into members the module's
// driver opens, and in a file of the newer format. The kinds' datasets (tread K) are six long; d2 is a
// chunked 4-by-5 dataset.
TEST(H5bridgeDifferential, StorageAttributesCommittedTypesAndCopiesFollowTheCApisRules) {
    const char* const script =
        "screate 0 1 6\nscreate 1 2 2 3\nsscalar 2\nsnull 3\ndstore 0\ndstore 1\ndstore 6\n"
        "kattr 0 0 5\nkattr 1 1 5\nkattr 2 2 5\nkattr 5 0 3\nkattr 8 0 1\nkattr 9 1 1\nkattr 1 3 1\nkattr 6 3 2\n"
        "sextnone 2\nkattr 4 2 9\ntcommit 2\nkcreate 2 0 2 0\ntwrite 12 -1 -1 7\ntread 12 -1 -1\ntquery 2 0\ndstore 16\n"
        "kcopy 9\ntread 19 -1 -1\nkcopy 1\ntread 11 -1 -1\ndcopy 1\ndread 3 0 -1 -1\ndcreate 0 1 3 5\n"
        "dwrite 3 0 -1 -1 4\ndstore 3\ndcopy 3\ndread 3 0 -1 -1\nfreopen\ndread 3 0 -1 -1\n"
        "kcreate 5 1 2 0\ndstore 19\ntwrite 15 -1 -1 4\ntread 15 -1 -1\ndstore 19\nkvlen 15 1\n"
        "tcommit 9\nkcreate 9 0 3 1\ntwrite 19 -1 -1 1\ntread 19 -1 -1\nkcopy 19\ntread 19 -1 -1\nrestart\ntquery 9 1\n"
        // d1's attributes past the header's count, one of them a
        // variable-length string: in a file of the newer format they are
        // stored densely.
        "kattr 0 0 1\nkattr 0 0 1\nkattr 0 0 1\nkattr 0 0 1\nkattr 0 0 1\nkattr 0 0 1\nkattr 1 0 1\ndcopy 0\n";
    for (const int setting : {h5oracle_sec2, h5oracle_family, h5oracle_multi, h5oracle_latest}) {
        const std::string difference = differenceOf("storage, attributes, committed types and copies", script, setting);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// Datasets of numbers and of the kinds made with every other layout the
// sequences draw (h5_sequence_oracle.h): compact, the n-bit and
// scale-offset filters (a compound the n-bit filter refuses, an enumeration
// the scale-offset one takes), allocated early and filled as allocated,
// allocated as written; written, read, asked about their storage, cut,
// copied and read again once the file is opened again; in a file of each
// format and with blocks far smaller than the objects.
TEST(H5bridgeDifferential, CompactFilteredAndEarlyAllocatedDatasetsFollowTheCApisRules) {
    const char* const script =
        "screate 0 1 6\nscreate 1 2 2 3\nsscalar 2\n"
        "dcreate 0 0 6 7\ndwrite 3 0 -1 -1 5\ndread 3 1 -1 -1\ndstore 3\n"
        "dcreate 1 1 4 3\ndwrite 3 1 -1 -1 -40\ndread 3 0 -1 -1\ndstore 3\n"
        "dcreate 0 1 5 2\ndwrite 3 0 -1 -1 12\ndread 3 0 -1 -1\n"
        "dcreate 1 0 5 -5\ndwrite 3 1 -1 -1 -7\ndread 3 1 -1 -1\n"
        "dcreate 1 0 7 9\ndstore 3\ndread 3 0 -1 -1\n"
        "dcreate 0 1 8 4\ndstore 3\nshyper 1 0 2 0 0 1 1 1 2 1 1\ndwrite 3 0 1 1 30\ndstore 3\ndread 3 0 -1 -1\n"
        "dsetext 3 2 2 2\ndread 3 0 -1 -1\n"
        "kcreate 2 0 4 0\ntwrite 12 -1 -1 4\nkcreate 1 0 4 0\ntwrite 11 -1 -1 4\ntread 11 -1 -1\n"
        "kcreate 3 0 5 0\ntwrite 13 -1 -1 2\ntread 13 -1 -1\n"
        "kcreate 4 1 6 0\ntwrite 14 -1 -1 3\ntread 14 -1 -1\nkcreate 5 2 6 0\ntwrite 15 -1 -1 8\ntread 15 -1 -1\n"
        "kcreate 9 0 7 1\nkcreate 0 0 8 1\ntread 10 -1 -1\n"
        "freopen\ndread 3 0 -1 -1\ntread 14 -1 -1\ntread 15 -1 -1\nkcopy 14\ntread 14 -1 -1\ndcopy 3\ndread 3 0 -1 -1\n";
    for (const int setting : {h5oracle_sec2, h5oracle_latest, h5oracle_small_blocks}) {
        const std::string difference = differenceOf("compact, filtered and early allocated datasets", script, setting);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// Datatypes the caller builds, through every way of building them and
// every property set, asked about, and used: a big-endian integer and a
// compound of the start file's member names read from datasets of numbers
// and the kinds' (converted by name), packed; enumerations of the start
// file's names converting its values; arrays and sequences of doubles; a
// fixed-length string null-padded and a variable-length one; opaque data
// tagged; a bitfield; object references; an integer with its precision,
// offset and padding set, written into d1; a floating-point type with its
// bias, fields, inner padding and normalisation set, as the type of a
// dataset kept in a file outside (H5Pset_external) and of one chunked,
// committed and opened again; attributes of them. Through the POSIX
// driver, the split one (a committed type held open across a restart)
// and in a file of the newer format. The kinds' datasets (bread 5 on) are
// six long.
TEST(H5bridgeDifferential, BuiltDatatypesAndOutsideStorageFollowTheCApisRules) {
    const char* const script =
        "screate 0 1 6\nscreate 1 2 2 3\nsscalar 2\n"
        "bpre 0 6\nbquery 0\nbread 0 0 -1 -1\nbwrite 2 0 -1 -1 5\nbread 2 0 -1 -1\n"
        "bcreate 1 0 16\nbpre 2 5\nbinsert 1 0 0 2\nbpre 3 2\nbinsert 1 1 8 3\nbquery 1\nbread 7 1 -1 -1\n"
        "bpack 1\nbquery 1\nbread 7 1 0 -1\n"
        "bcreate 3 2 2\nbenum 3 -1\nbenum 3 2\nbquery 3\nbread 8 3 -1 -1\n"
        "bpre 2 3\nbenumc 3 2\nbenum 3 0\nbenum 3 1\nbenum 3 2\nbread 8 3 -1 -1\nbwrite 8 3 -1 -1 3\nbread 8 3 -1 -1\n"
        "bpre 2 7\nbarray 3 2 2\nbread 9 3 -1 -1\nbvlen 3 2\nbread 10 3 -1 -1\n"
        "bpre 2 9\nbset 2 0 6\nbset 2 5 1\nbread 5 2 -1 -1\nbset 2 0 -1\nbread 6 2 -1 -1\n"
        "bcreate 0 1 3\nbset 0 8 3\nbquery 0\nbread 11 0 -1 -1\nbwrite 11 0 -1 -1 4\n"
        "bpre 0 10\nbread 12 0 -1 -1\nbpre 0 11\nbread 13 0 -1 -1\n"
        "bpre 1 1\nbset 1 1 1\nbset 1 2 12\nbset 1 3 2\nbset 1 7 3\nbquery 1\nbread 2 1 -1 -1\nbwrite 0 1 -1 -1 7\n"
        "dread 0 0 -1 -1\n"
        "bpre 3 4\nbset 3 9 130\nbset 3 10 1\nbset 3 11 1\nbset 3 12 1\nbquery 3\nbdcreate 3 0 2\nbwrite 4 3 -1 -1 9\n"
        "bread 4 3 -1 -1\nbcommit 3\nbopen 2 0\nbquery 2\nbdcreate 2 1 1\nbwrite 4 2 -1 -1 11\nbread 4 2 1 -1\n"
        "bacreate 2 2\nbaread 2 2\nbaread 0 2\nblock 2\nbset 2 0 8\nbclose 2\nbquery 2\n"
        "bdcreate 1 0 2\nbwrite 4 1 0 -1 3\nfreopen\nbread 4 1 -1 -1\nbcommit 0\nrestart\nbquery 0\n";
    for (const int setting : {h5oracle_sec2, h5oracle_split, h5oracle_latest}) {
        const std::string difference = differenceOf("built datatypes and outside storage", script, setting);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// Writes through datatypes the caller builds, of every class the module
// writes: one-byte strings of Latin-1 letters and UTF-8 ones space-padded
// and null-terminated, variable-length ones beyond ASCII; the start file's
// compound; a compound holding a compound, an array, a UTF-8 string and a
// sequence of compounds, into a chunked dataset and an attribute; an
// enumeration with a name the file's lacks (refused on both sides); arrays
// and sequences of doubles; opaque data; a floating-point type of exponent
// bias 0. The kinds' datasets (5 on) are six long.
TEST(H5bridgeDifferential, WritesThroughBuiltDatatypesFollowTheCApisRules) {
    const char* const script =
        "screate 0 1 6\nscreate 1 1 3\nsscalar 2\nbpre 0 9\nbset 0 0 4\nbset 0 5 2\nbwrite 5 0 -1 -1 1\n"
        "bread 5 0 -1 -1\ntread 0 -1 -1\nbset 0 6 1\nbdcreate 0 0 0\nbwrite 4 0 -1 -1 5\nbread 4 0 -1 -1\n"
        "bset 0 5 0\nshyper 0 0 1 1 1 3 1\nbwrite 4 0 0 0 7\nbread 4 0 -1 -1\nbset 0 0 -1\nbset 0 6 0\n"
        "bwrite 6 0 -1 -1 3\nbread 6 0 -1 -1\nsall 0\nbcreate 1 0 16\nbpre 2 5\nbinsert 1 0 0 2\n"
        "bpre 3 2\nbinsert 1 1 8 3\nbwrite 7 1 -1 -1 4\nbread 7 1 -1 -1\ntread 2 -1 -1\nbcreate 2 0 40\n"
        "binsert 2 0 0 1\nbpre 3 1\nbarray 3 3 2\nbinsert 2 1 16 3\nbpre 3 9\nbset 3 0 4\nbset 3 6 1\n"
        "binsert 2 2 20 3\nbvlen 3 1\nbinsert 2 3 24 3\nbquery 2\nbdcreate 2 1 1\nbwrite 4 2 -1 -1 10\n"
        "bread 4 2 -1 -1\nbacreate 2 2\nbawrite 2 2 6\nbaread 2 2\nbcreate 3 2 2\nbenum 3 -1\nbenum 3 0\n"
        "benum 3 1\nbenum 3 2\nbenum 3 3\nbwrite 8 3 -1 -1 0\nbread 8 3 -1 -1\ntread 3 -1 -1\nbpre 0 5\n"
        "barray 3 0 2\nbwrite 9 3 -1 -1 2\ntread 4 -1 -1\nbvlen 3 0\nbwrite 10 3 -1 -1 2\ntread 5 -1 -1\n"
        "bcreate 0 1 3\nbwrite 11 0 -1 -1 8\ntread 6 -1 -1\nbpre 0 4\nbset 0 9 0\nbquery 0\nbdcreate 0 1 0\n"
        "bwrite 4 0 -1 -1 3\nbread 4 0 -1 -1\nfreopen\nbread 4 0 -1 -1\nbpre 0 9\nbset 0 0 4\nbset 0 5 2\n"
        "bdcreate 0 0 0\nbwrite 4 0 -1 -1 3\nbread 4 0 -1 -1\nbset 0 5 1\nbread 4 0 -1 -1\n";
    for (const int setting : {h5oracle_sec2, h5oracle_latest}) {
        const std::string difference = differenceOf("writes through built datatypes", script, setting);
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// ------------------------------------------------------------ a second process

// A file the module writes while a plain C program (libhdf5 itself) has it
// open only to read, and the other way round: whatever the writer and the
// reader are told, and what the reader reads of d1, must be what they are
// told and read when the writer is a C program too. The two processes take
// turns through pipes: the one that opens first says so and waits for the
// other to have tried.
class Turns {
public:
    Turns() {
        if (::pipe(ready_) != 0 || ::pipe(go_) != 0) std::abort();
    }
    ~Turns() {
        for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) ::close(fd);
    }
    void sayReady() { (void)!::write(ready_[1], "r", 1); }
    void awaitReady() {
        char c;
        (void)!::read(ready_[0], &c, 1);
    }
    void sayGo() { (void)!::write(go_[1], "g", 1); }
    void awaitGo() {
        char c;
        (void)!::read(go_[0], &c, 1);
    }

private:
    int ready_[2], go_[2];
};

// Without file locks the library asks nothing of another process.
void setLocks(bool locks) {
    if (locks) {
        ::unsetenv("HDF5_USE_FILE_LOCKING");
    } else {
        ::setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1);
    }
}

// The C program's reading of d1, printed.
std::string cReadOfD1(hid_t file) {
    double values[10] = {0};
    const hid_t dataset = H5Dopen2(file, "d1", H5P_DEFAULT);
    const herr_t status = H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(dataset);
    std::string text = status < 0 ? "read fail" : "read ok";
    for (int i = 0; status >= 0 && i < 10; ++i) text += " " + std::to_string(long(values[i]));
    return text;
}

// The writer's part: open d1's file to write, write 500 to 509 over it,
// flush, hold it open until told (when `holding`), close. Through the
// module or through the C API; each step's outcome printed.
int writeD1(const std::string& file, bool throughModule, bool locks, Turns* holding) {
    setLocks(locks);
    std::string said;
    if (!throughModule) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        said = opened < 0 ? "open fail" : "open ok";
        if (opened >= 0) {
            double values[10];
            for (int i = 0; i < 10; ++i) values[i] = 500 + i;
            const hid_t dataset = H5Dopen2(opened, "d1", H5P_DEFAULT);
            said += H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) < 0 ? ", write fail" : ", write ok";
            H5Dclose(dataset);
            said += H5Fflush(opened, H5F_SCOPE_GLOBAL) < 0 ? ", flush fail" : ", flush ok";
        }
        std::printf("writer: %s\n", said.c_str());
        std::fflush(stdout);
        if (holding) {
            holding->sayReady();
            holding->awaitGo();
        }
        if (opened >= 0) std::printf("writer: close %s\n", H5Fclose(opened) < 0 ? "fail" : "ok");
        return 0;
    }
    registerStructureFunctions();
    std::unique_ptr<korvel::host::Module> module = korvel::host::Module::load(KORVEL_H5BRIDGE);
    const auto call = [&](int nlhs, const char* operation, std::vector<Arg> args) {
        Array name(krCreateString(operation));
        std::vector<const krArray*> raw{name.get()};
        for (const Arg& a : args) raw.push_back(a.array.get());
        return module->call(nlhs, raw);
    };
    const CallResult opened = call(1, "H5Fopen", {file, "H5F_ACC_RDWR", "H5P_DEFAULT"});
    said = opened.ok() ? "open ok" : "open fail";
    double fileId = -1;
    if (opened.ok()) {
        fileId = krGetScalar(opened.output(0));
        const CallResult dataset = call(1, "H5Dopen", {fileId, "d1"});
        const double id = dataset.ok() ? krGetScalar(dataset.output(0)) : -1;
        krArray* values = krCreateDoubleMatrix_730(1, 10, krREAL);
        for (int i = 0; i < 10; ++i) krGetPr(values)[i] = 500 + i;
        said += call(0, "H5Dwrite", {id, "H5T_NATIVE_DOUBLE", "H5S_ALL", "H5S_ALL", "H5P_DEFAULT", Arg(values)}).ok() ? ", write ok"
                                                                                                           : ", write fail";
        call(0, "H5Dclose", {id});
        said += call(0, "H5Fflush", {fileId, "H5F_SCOPE_GLOBAL"}).ok() ? ", flush ok" : ", flush fail";
    } else {
        std::fprintf(stderr, "module: %s\n", opened.error->message.c_str());
    }
    std::printf("writer: %s\n", said.c_str());
    std::fflush(stdout);
    if (holding) {
        holding->sayReady();
        holding->awaitGo();
    }
    if (opened.ok()) std::printf("writer: close %s\n", call(0, "H5Fclose", {fileId}).ok() ? "ok" : "fail");
    return 0;
}

// The reader's part (a C program): open the file only to read, hold it
// open until told (when `holding`), then read d1.
int readD1(const std::string& file, bool locks, Turns* holding) {
    setLocks(locks);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t opened = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    std::printf("reader: open %s\n", opened < 0 ? "fail" : "ok");
    std::fflush(stdout);
    if (holding) {
        holding->sayReady();
        holding->awaitGo();
    }
    if (opened >= 0) {
        std::printf("reader: %s\n", cReadOfD1(opened).c_str());
        H5Fclose(opened);
    }
    return 0;
}

// One meeting of a writer and a reader on a new start file: the one that
// opens first holds the file while the other opens, reads or writes; then
// a reader that comes after both. What each said, in order.
std::string meeting(bool throughModule, bool writerFirst, bool locks) {
    korvel::test::TempDir dir;
    const std::string file = madeStartFile(dir / "f", h5oracle_sec2);
    if (file.empty()) return "no start file";
    Turns turns;
    ProcessResult first;
    std::thread holder([&] {
        first = writerFirst ? runInChild([&] { return writeD1(file, throughModule, locks, &turns); }, kSecondsForASide)
                            : runInChild([&] { return readD1(file, locks, &turns); }, kSecondsForASide);
    });
    turns.awaitReady();
    const ProcessResult second = writerFirst
                                     ? runInChild([&] { return readD1(file, locks, nullptr); }, kSecondsForASide)
                                     : runInChild([&] { return writeD1(file, throughModule, locks, nullptr); }, kSecondsForASide);
    turns.sayGo();
    holder.join();
    const ProcessResult after = runInChild([&] { return readD1(file, locks, nullptr); }, kSecondsForASide);
    return "first (" + ending(first) + "):\n" + first.out + "second (" + ending(second) + "):\n" + second.out +
           "after (" + ending(after) + "):\n" + after.out;
}

// With libhdf5's file locks (its default) the one that comes second is
// refused, alike. Without them (HDF5_USE_FILE_LOCKING=FALSE) a C writer
// writes the file in place under a reader that has it open, which then
// reads the new values; the module saves what it writes as a new file
// taking the name (see checked_file_driver.cpp), so that reader reads the
// file whole as it was when it opened it, and every open after the save
// reads the new one.
TEST(H5bridgeDifferential, AFileAnotherProcessHoldsIsWrittenAndReadAsTheCApiDoes) {
    for (const bool locks : {true, false}) {
        for (const bool writerFirst : {false, true}) {
            const std::string c = meeting(false, writerFirst, locks), module = meeting(true, writerFirst, locks);
            std::string expected = c;
            if (!locks && !writerFirst) {
                const std::string written = "reader: read ok 500 501 502 503 504 505 506 507 508 509\n";
                ASSERT_NE(expected.find(written), std::string::npos) << c;
                expected.replace(expected.find(written), written.size(), "reader: read ok 10 11 12 13 14 15 16 17 18 19\n");
            }
            EXPECT_EQ(expected, module) << (locks ? "with locks, " : "without locks, ")
                                        << (writerFirst ? "the writer first" : "the reader first");
            // (The locks' refusal is seen, not assumed.)
            if (locks && !writerFirst) {
                EXPECT_NE(module.find("writer: open fail"), std::string::npos) << module;
            }
        }
    }
}

}  // namespace
}  // namespace h5test
