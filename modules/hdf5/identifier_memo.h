#pragma once
// What the module learned of an object from the library, kept with the
// identifier it was handed, so that the next call on the same identifier
// does not ask the library again (a dataset's creation list is a copy of
// all it holds, every mapping of a virtual dataset included).
//
// The key is the identifier itself, and what is kept lasts as long as the
// library's lifetime. libhdf5 1.10.8 numbers the identifiers of each kind
// from a counter that only goes up (H5I_register) and starts again only
// when the kind is set up anew, which happens when the library shuts down
// and starts again (H5close, whoever calls it; H5I_register_type). So
// within one lifetime an identifier stands for one opening of one object,
// and once closed (H5Dclose, H5Oclose, H5Idec_ref, H5Fclose closing what is
// open in a file, ...) it is never handed out again: what was learned of it
// can be wrong for no later identifier. After a restart the same numbers
// come back for other objects, so everything kept is forgotten then. A key
// of the object's address and file number would not do: the numbers of
// open files start again too, and an object deleted makes room for another
// at its address.
#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace h5bridge {

// The library's current lifetime, a number that changes whenever the
// library shuts down (it is told by the close of a property list the
// module keeps open for the purpose, which the library closes as it shuts
// down). 0 when that list cannot be made: nothing may then be kept.
uint64_t libraryLifetime();
// Whether the library is still in that lifetime, asked without starting it.
bool isLibraryLifetime(uint64_t lifetime);

template <typename Facts>
class IdentifierMemo {
public:
    // What was kept for the identifier in this lifetime, or null. The entry
    // found last is compared first: a program reading in a loop asks about
    // the same identifiers at every call.
    const Facts* find(hid_t id) {
        forgetEarlierLifetimes();
        if (last_ && id == lastId_) return last_;
        const auto kept = kept_.find(id);
        if (kept == kept_.end()) return nullptr;
        return remember(id, kept->second);
    }

    // Drops what was kept for the identifier, for facts that an operation
    // on it can change.
    void forget(hid_t id) {
        if (id == lastId_) last_ = nullptr;
        kept_.erase(id);
    }

    // Keeps the facts (when a lifetime can be told) and hands them back.
    const Facts& keep(hid_t id, Facts facts) {
        forgetEarlierLifetimes();
        if (lifetime_ == 0) {
            unkept_ = std::move(facts);
            return unkept_;
        }
        // Identifiers closed since are never handed out again: their
        // entries go once the memo has doubled.
        if (kept_.size() >= sweepAt_) {
            last_ = nullptr;
            for (auto entry = kept_.begin(); entry != kept_.end();) {
                entry = H5Iis_valid(entry->first) > 0 ? std::next(entry) : kept_.erase(entry);
            }
            sweepAt_ = std::max(kFewest, 2 * kept_.size());
        }
        return *remember(id, kept_.insert_or_assign(id, std::move(facts)).first->second);
    }

private:
    static constexpr size_t kFewest = 64;

    void forgetEarlierLifetimes() {
        const uint64_t now = libraryLifetime();
        if (now == lifetime_ && now != 0) return;
        last_ = nullptr;
        kept_.clear();
        lifetime_ = now;
    }

    // (An entry of the map stays where it is until it is erased.)
    const Facts* remember(hid_t id, const Facts& facts) {
        lastId_ = id;
        last_ = &facts;
        return last_;
    }

    std::unordered_map<hid_t, Facts> kept_;
    const Facts* last_ = nullptr;
    hid_t lastId_ = -1;
    Facts unkept_{};
    uint64_t lifetime_ = 0;
    size_t sweepAt_ = kFewest;
};

}  // namespace h5bridge
