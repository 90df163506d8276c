// The operations on property lists and classes. Most are plain getters and
// setters of one setting, so they are rows over a few generic shapes: each
// row names its readers (in argument order, which is also the count it
// accepts) and one typed call of the library; reading, counting, the failure
// test and the packing of results belong to the shape. Operations with rules
// of their own follow the rows.
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "arguments.h"
#include "callbacks.h"
#include "checked_file_driver.h"
#include "errors.h"
#include "h5bridge.h"
#include "outside_files.h"
#include "filter_plugins.h"
#include "translation.h"

namespace h5bridge {
namespace {

// ------------------------------------------------------------------ readers
struct Id {
    // Handed to unpackHidT beside the array. Rows that share this reader differ in nothing but
    // these words, so a new list needs its own text, not a reader of its own.
    const char* parameter;
    hid_t operator()(const krArray* a) const { return unpackHidT(a, parameter); }
};
// Also accepts the class names.
struct Pl {
    const char* parameter;
    // The two list readers differ in what the argument may be. A row or handler that must take a
    // class name as well as an identifier uses Pl; one that uses Id turns to unpackHidT, which
    // gets no help with names here.
    hid_t operator()(const krArray* a) const { return unpack_property_list(a, parameter); }
};
// Serves in two ways: the rows copy it into their shapes as a reader, and the handlers further
// down call it straight on prhs[0].
const Id kList{"property list identifier"};

// T is the type the number is converted to before the row's own lambda sees it, not always the
// library's type. H5Pset_sizes, for one, reads two uint32_t values and the call then widens them
// to size_t, so the reader sets the range a row takes.
template <std::integral T>
struct Scalar {
    T operator()(const krArray* a) const { return h5krGetScalar<T>(a); }
};
using I32 = Scalar<int32_t>;
using U32 = Scalar<uint32_t>;
using U64 = Scalar<uint64_t>;

// The scalar value truncated toward zero, without a range check.
template <typename T>
struct Truncated {
    // Used where a fraction has to be let through. In the flag rows the lambda tests the result
    // against zero afterwards, so 0.5 becomes 0 and counts as off, while 1.9 becomes 1 and counts
    // as on.
    T operator()(const krArray* a) const { return saturatingCast<T>(krGetScalar(a)); }
};
struct Real {
    // The double goes on as it is. The ranges of the ratios and of the cache policy are left to
    // the library, whose failing status the setter shape tests.
    double operator()(const krArray* a) const { return krGetScalar(a); }
};
template <EnumType Table, typename LibraryEnum>
struct Enum {
    // Table chooses the names libraryEnum looks among and LibraryEnum the type of the answer. The
    // cast checks nothing, so a row has to give the same enumeration for both.
    LibraryEnum operator()(const krArray* a) const { return static_cast<LibraryEnum>(libraryEnum(Table, a)); }
};
struct Name {
    const char* parameter;
    std::string operator()(const krArray* a) const { return unpackName(a, parameter); }
};
// Text read by plain copy, without unpackName's class check.
struct CopiedText {
    std::string operator()(const krArray* a) const {
        // Done before the copy is made, so that a refusal leaves no buffer behind to be freed.
        refuseUnstorableText(a);
        char* copy = krArrayToString(a);
        // A null copy becomes an empty string, as std::string must not be built from a null
        // pointer. The caller of this reader then can't tell the two apart; H5Pset_external
        // therefore tests the class of its argument before it reads the name.
        std::string text = copy ? copy : "";
        krFree(copy);
        return text;
    }
};

// ----------------------------------------------------------------- packers
// An identifier handed out through a result place.
struct Identifier {
    // hid_t is a plain integer type, so a getter with a bare hid_t among its results would pack it
    // as a number. The wrapper gives packResult a type to tell apart, and -1 marks it unset until
    // the library fills it.
    hid_t id = -1;
};

template <typename T>
krArray* packResult(const T& value) {
    // The choice is made at compile time from the type alone: an Identifier is packed encoded, a
    // floating type as a double, and whatever is left as an integer.
    if constexpr (std::is_same_v<T, Identifier>) {
        return packHidT(value.id);
    } else if constexpr (std::is_floating_point_v<T>) {
        return krCreateDoubleScalar(value);
    } else {
        // Enumerations and hbool_t land here too, so a row that does not translate its result
        // hands out the library's own number: a chunked layout, H5D_CHUNKED, goes out as 2.
        return packInteger(value);
    }
}

// With std the answer passes through checked before it is packed. With none it goes to the caller
// as it came, a negative one included, so H5Pexist or H5Pisa_class report failure by value and
// raise nothing.
enum class Failure { std, none };
// How the answer reaches plhs[0]. Use id for a hid_t, since number would pack it without the
// encoding; nothing leaves plhs untouched, as the setters need.
enum class Pack { nothing, id, number, libraryText };

// The arguments of a handler in one piece, so that a shape can be an ordinary callable with one
// parameter. It owns nothing: the arrays belong to whoever called the handler.
struct Call {
    // The row's own name as text, made by the macro below; the count check is given it to say
    // which operation was called.
    const char* name;
    int32_t nlhs;
    krArray** plhs;
    int32_t nrhs;
    const krArray** prhs;
};

// Reads one argument per reader, in order, after the count check.
// (A braced list evaluates its elements in order.)
template <size_t... Position, typename... Readers>
auto readInOrder(const Call& c, std::index_sequence<Position...>, const Readers&... readers) {
    // With three readers this expands to readers applied to prhs[0], prhs[1] and prhs[2]. The
    // order decides which bad argument is met first. The tuple holds values, not references, so a
    // string read here stays alive for as long as the tuple does.
    return std::tuple{readers(c.prhs[Position])...};
}
template <typename... Readers>
auto readArguments(const Call& c, const Readers&... readers) {
    // Comes before any reading, because readInOrder indexes prhs by position with no look at nrhs.
    // The count is exact: H5Pset_cache has five readers and so takes five arguments, no fewer and
    // no more.
    checkArgumentCount(c.name, c.nrhs, {static_cast<int32_t>(sizeof...(Readers))});
    return readInOrder(c, std::index_sequence_for<Readers...>{}, readers...);
}

// ------------------------------------------------------------------ shapes
// One library call whose answer is the status or the result itself.
template <Failure F, Pack P, typename Function, typename... Readers>
auto answer(Function function, Readers... readers) {
    // The function and the readers are captured by value, since the parameters they come from are
    // gone once the shape has been returned.
    return [=](const Call& c) {
        // The tuple of arguments is a temporary that lasts to the end of this statement. That
        // covers the library call, so a c_str() taken inside the row's lambda is valid there; an
        // answer that pointed into an argument would not outlive the line.
        auto answered = std::apply(function, readArguments(c, readers...));
        // Stands before the packing lines, so an answer that checked refuses never gets into plhs.
        if constexpr (F == Failure::std) checked(answered);
        if constexpr (P == Pack::id) c.plhs[0] = packHidT(answered);
        if constexpr (P == Pack::number) c.plhs[0] = packResult(answered);
        if constexpr (P == Pack::libraryText) c.plhs[0] = packLibraryText(answered);
    };
}
template <typename Function, typename... Readers>
auto setter(Function function, Readers... readers) {
    // A setter is an answer with the status tested and nothing packed; plhs stays as the caller
    // passed it.
    return answer<Failure::std, Pack::nothing>(function, readers...);
}

// Reads the list (and any further arguments), fills result places, and
// packs them in order; the first result is always produced, the others when
// asked.
template <typename... Outs, typename ListReader, typename Function, typename... Readers>
auto getter(ListReader list, Function function, Readers... readers) {
    return [=](const Call& c) {
        // The list counts as an argument too, so the operation takes one more than the readers
        // that follow the function. H5Pget_size passes the list and one Name, and accepts two.
        auto inputs = readArguments(c, list, readers...);
        // The braces zero the places, so a field the library leaves alone is packed as zero and
        // not as whatever was in memory.
        std::tuple<Outs...> outs{};
        // References rather than copies: tuple_cat below would otherwise carry the values away,
        // the library would fill the copies, and outs would be packed still holding zeros.
        auto places = std::apply([](Outs&... o) { return std::tuple<Outs&...>(o...); }, outs);
        // Inputs come first and places after them, which fixes the parameter order of each getter
        // lambda. For H5Pget_sizes that is (p, offset, length); for H5Pget_size it is (p, name,
        // size), although the row writes the Name reader last.
        checked(std::apply(function, std::tuple_cat(inputs, places)));
        Results results(c.nlhs, c.plhs);
        int32_t slot = 0;
        // The fold over the comma runs from left to right, so slot++ gives 0 to the first result,
        // 1 to the second and so on. The order of the types in Outs is therefore the order the
        // caller receives them in.
        std::apply([&](const Outs&... o) { (results.set(slot++, packResult(o)), ...); }, outs);
    };
}

// The preprocessor splits arguments at commas that no round bracket encloses, and angle brackets
// do not count. A shape with a comma in its template list, such as getter<size_t, size_t>(...),
// must be wrapped in round brackets as a whole, or the macro gets too many arguments. A shape is
// built anew on each call of its handler and keeps nothing between calls.
#define H5BRIDGE_PROPERTY_ROW(name, shape) \
    H5BRIDGE_HANDLER_OF(op_##name) { (shape)(Call{#name, nlhs, plhs, nrhs, prhs}); }

}  // namespace

// Lists, classes and counts.
H5BRIDGE_PROPERTY_ROW(H5Pclose, setter([](hid_t p) { return H5Pclose(p); }, Id{"property_list identifier"}))
H5BRIDGE_PROPERTY_ROW(H5Pclose_class, setter([](hid_t p) { return H5Pclose_class(p); }, Pl{"property class"}))
// A new link access list (or one derived from it) refuses, as the default
// ones do, an external link to a file that is no regular file.
H5BRIDGE_PROPERTY_ROW(H5Pcreate, (answer<Failure::std, Pack::id>(
                                     [](hid_t c) {
                                         const hid_t list = H5Pcreate(c);
                                         // Applied inside the lambda, before the shape packs the
                                         // identifier, so no caller gets hold of a new list that
                                         // has not been through it.
                                         guardLinkAccess(list);
                                         return list;
                                     },
                                     Pl{"class identifier"})))
H5BRIDGE_PROPERTY_ROW(H5Pcopy, (answer<Failure::std, Pack::id>([](hid_t p) { return H5Pcopy(p); }, kList)))
H5BRIDGE_PROPERTY_ROW(H5Pequal, (answer<Failure::none, Pack::number>([](hid_t a, hid_t b) { return H5Pequal(a, b); },
                                                                     Pl{"property list identifier"},
                                                                     Pl{"property list identifier"})))
H5BRIDGE_PROPERTY_ROW(H5Pexist, (answer<Failure::none, Pack::number>(
                                    [](hid_t p, const std::string& name) { return H5Pexist(p, name.c_str()); },
                                    Pl{"property list identifier"}, Name{"property name"})))
H5BRIDGE_PROPERTY_ROW(H5Pisa_class,
                      (answer<Failure::none, Pack::number>([](hid_t p, hid_t c) { return H5Pisa_class(p, c); },
                                                           Pl{"property list identifier"}, Pl{"property class"})))
H5BRIDGE_PROPERTY_ROW(H5Pget_class, (answer<Failure::std, Pack::id>([](hid_t p) { return H5Pget_class(p); }, kList)))
H5BRIDGE_PROPERTY_ROW(H5Pget_class_name,
                      (answer<Failure::none, Pack::libraryText>([](hid_t c) { return H5Pget_class_name(c); },
                                                                Pl{"property list"})))
H5BRIDGE_PROPERTY_ROW(H5Pget_class_parent,
                      (answer<Failure::none, Pack::id>([](hid_t c) { return H5Pget_class_parent(c); },
                                                       Pl{"property list"})))
H5BRIDGE_PROPERTY_ROW(H5Pget_nprops, getter<size_t>(kList, [](hid_t p, size_t& n) { return H5Pget_nprops(p, &n); }))
H5BRIDGE_PROPERTY_ROW(H5Pget_size, getter<size_t>(
                                       Pl{"property list identifier"},
                                       [](hid_t p, const std::string& name, size_t& size) {
                                           return H5Pget_size(p, name.c_str(), &size);
                                       },
                                       Name{"property name"}))

// File creation settings.
H5BRIDGE_PROPERTY_ROW(H5Pget_userblock,
                      getter<hsize_t>(Id{"file creation property list identifier"},
                                      [](hid_t p, hsize_t& size) { return H5Pget_userblock(p, &size); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_userblock, setter([](hid_t p, hsize_t size) { return H5Pset_userblock(p, size); },
                                               Id{"file creation property list"}, U64{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_sizes, (getter<size_t, size_t>(Id{"file creation property list identifier"},
                                                            [](hid_t p, size_t& offset, size_t& length) {
                                                                return H5Pget_sizes(p, &offset, &length);
                                                            })))
H5BRIDGE_PROPERTY_ROW(H5Pset_sizes,
                      setter([](hid_t p, uint32_t offset, uint32_t length) { return H5Pset_sizes(p, offset, length); },
                             Id{"file creation property list"}, U32{}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_sym_k, (getter<unsigned, unsigned>(Id{"file creation property list identifier"},
                                                                [](hid_t p, unsigned& rank, unsigned& node) {
                                                                    return H5Pget_sym_k(p, &rank, &node);
                                                                })))
H5BRIDGE_PROPERTY_ROW(H5Pset_sym_k,
                      setter([](hid_t p, uint32_t rank, uint32_t node) { return H5Pset_sym_k(p, rank, node); },
                             Id{"file creation property list"}, U32{}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_istore_k, getter<unsigned>(Id{"file creation property list"},
                                                        [](hid_t p, unsigned& k) { return H5Pget_istore_k(p, &k); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_istore_k, setter([](hid_t p, uint32_t k) { return H5Pset_istore_k(p, k); },
                                              Id{"file creation property list"}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_version,
                      (getter<unsigned, unsigned, unsigned, unsigned>(
                          kList, [](hid_t p, unsigned& super, unsigned& freelist, unsigned& table, unsigned& shared) {
                              return H5Pget_version(p, &super, &freelist, &table, &shared);
                          })))

// File access settings and drivers.
H5BRIDGE_PROPERTY_ROW(H5Pget_alignment,
                      (getter<hsize_t, hsize_t>(kList, [](hid_t p, hsize_t& threshold, hsize_t& align) {
                          return H5Pget_alignment(p, &threshold, &align);
                      })))
H5BRIDGE_PROPERTY_ROW(H5Pset_alignment, setter([](hid_t p, hsize_t threshold,
                                                  hsize_t align) { return H5Pset_alignment(p, threshold, align); },
                                               kList, U64{}, U64{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_cache,
                      (getter<int, size_t, size_t, double>(kList, [](hid_t p, int& elements, size_t& slots,
                                                                     size_t& bytes, double& policy) {
                          // The slots and bytes come back as size_t, while the setter below reads
                          // both as 32-bit numbers. The library can therefore report a value here
                          // that is out of the range the setter takes.
                          return H5Pget_cache(p, &elements, &slots, &bytes, &policy);
                      })))
H5BRIDGE_PROPERTY_ROW(H5Pset_cache,
                      setter([](hid_t p, int32_t elements, uint32_t slots, uint32_t bytes,
                                double policy) { return H5Pset_cache(p, elements, slots, bytes, policy); },
                             kList, I32{}, U32{}, U32{}, Real{}))
// The module's file driver stands in for the POSIX one.
H5BRIDGE_PROPERTY_ROW(H5Pget_driver,
                      (answer<Failure::std, Pack::id>([](hid_t p) { return reportedDriver(H5Pget_driver(p)); }, kList)))
H5BRIDGE_PROPERTY_ROW(H5Pget_fapl_core, (getter<size_t, hbool_t>(kList, [](hid_t p, size_t& increment, hbool_t& store) {
                          return H5Pget_fapl_core(p, &increment, &store);
                      })))
H5BRIDGE_PROPERTY_ROW(H5Pset_fapl_core, setter([](hid_t p, uint32_t increment,
                                                  int32_t store) { return H5Pset_fapl_core(p, increment, store != 0); },
                                               kList, U32{}, Truncated<int32_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_fapl_family,
                      (getter<hsize_t, Identifier>(kList, [](hid_t p, hsize_t& size, Identifier& members) {
                          // The library writes straight into the id inside the wrapper, and
                          // packResult then encodes it as an identifier, where the size before it
                          // goes out as a number.
                          return H5Pget_fapl_family(p, &size, &members.id);
                      })))
H5BRIDGE_PROPERTY_ROW(H5Pset_fapl_family,
                      setter([](hid_t p, hsize_t size, hid_t members) { return H5Pset_fapl_family(p, size, members); },
                             kList, U64{}, kList))
H5BRIDGE_PROPERTY_ROW(H5Pset_fapl_log, setter(
                                           [](hid_t p, const std::string& file, uint32_t flags, uint32_t size) {
                                               return H5Pset_fapl_log(p, file.c_str(), logFlagsToLibrary(flags), size);
                                           },
                                           kList, CopiedText{}, U32{}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pset_fapl_sec2, setter([](hid_t p) { return H5Pset_fapl_sec2(p); }, kList))
H5BRIDGE_PROPERTY_ROW(H5Pset_fapl_stdio, setter([](hid_t p) { return H5Pset_fapl_stdio(p); }, kList))
// The library makes each extension a member template ("%s" and the
// extension, unless it holds "%s" itself) that it later hands to printf.
H5BRIDGE_PROPERTY_ROW(
    H5Pset_fapl_split,
    setter(
        [](hid_t p, const std::string& metaExtension, hid_t meta, const std::string& rawExtension, hid_t raw) {
            // Both extensions are judged before the library is called, so a bad raw extension
            // leaves the list as it was even when the one for metadata is good.
            for (const std::string& extension : {metaExtension, rawExtension}) {
                const bool ownTemplate = extension.find("%s") != std::string::npos;
                // Rebuilds the template the library will make, so that the tests look at the
                // finished text. The extension "-m.h5" becomes "%s-m.h5", while "%s_meta.h5" is
                // taken as it stands.
                const std::string pattern = ownTemplate ? extension : "%s" + extension;
                if (!isMemberTemplate(pattern)) {
                    // The message goes in as an argument of a "%s" format because it has percent
                    // signs of its own, which would be read as conversions if it were the format.
                    krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_fapl_split:badExtension", "%s",
                                     "An extension may hold %s once and no other % but %%.");
                }
                // The library makes the template in a buffer of its own.
                if (!fitsMemberRoom(pattern)) {
                    // The two bytes of an added "%s" count towards the limit. A plain extension of
                    // 1021 bytes makes a template of 1023 and fits; one of 1022 bytes makes 1024
                    // and is refused here. Bytes are counted, not characters, so accented text
                    // reaches the limit sooner.
                    krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_fapl_split:extensionTooLong", "%s",
                                     "The member name template an extension makes holds at most 1023 bytes of UTF-8.");
                }
            }
            // The untouched extensions are passed on, not the patterns checked above, as the
            // library adds its "%s" itself.
            return H5Pset_fapl_split(p, metaExtension.c_str(), meta, rawExtension.c_str(), raw);
        },
        kList, CopiedText{}, kList, CopiedText{}, kList))
H5BRIDGE_PROPERTY_ROW(H5Pget_family_offset,
                      getter<hsize_t>(kList, [](hid_t p, hsize_t& offset) { return H5Pget_family_offset(p, &offset); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_family_offset,
                      setter([](hid_t p, hsize_t offset) { return H5Pset_family_offset(p, offset); }, kList, U64{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_fclose_degree, getter<H5F_close_degree_t>(kList, [](hid_t p, H5F_close_degree_t& degree) {
                          return H5Pget_fclose_degree(p, &degree);
                      }))
H5BRIDGE_PROPERTY_ROW(H5Pset_fclose_degree,
                      setter([](hid_t p, H5F_close_degree_t degree) { return H5Pset_fclose_degree(p, degree); }, kList,
                             Enum<EnumType::H5F_close_degree_t, H5F_close_degree_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_gc_references,
                      getter<unsigned>(kList, [](hid_t p, unsigned& gc) { return H5Pget_gc_references(p, &gc); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_gc_references,
                      setter([](hid_t p, uint32_t gc) { return H5Pset_gc_references(p, gc); }, kList, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_libver_bounds,
                      (getter<int32_t, int32_t>(Id{"file access property list"}, [](hid_t p, int32_t& low,
                                                                                    int32_t& high) {
                          // The bounds are translated before they are packed, so the row declares
                          // int32_t results and reads the library's enumeration into locals. The
                          // other getters of an enumeration have it filled in place and packed as
                          // the library numbers it.
                          H5F_libver_t lowBound{}, highBound{};
                          const herr_t status = H5Pget_libver_bounds(p, &lowBound, &highBound);
                          // The translation runs before the status is tested, as the shape tests
                          // it only once the lambda has returned. After a failed call the locals
                          // still hold the zero they were given above, so a defined value is
                          // translated and then dropped.
                          low = enumFromLibrary(EnumType::H5F_libver_t, lowBound);
                          high = enumFromLibrary(EnumType::H5F_libver_t, highBound);
                          return status;
                      })))
H5BRIDGE_PROPERTY_ROW(H5Pset_libver_bounds,
                      setter([](hid_t p, H5F_libver_t low,
                                H5F_libver_t high) { return H5Pset_libver_bounds(p, low, high); },
                             Id{"file access property list"}, Enum<EnumType::H5F_libver_t, H5F_libver_t>{},
                             Enum<EnumType::H5F_libver_t, H5F_libver_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_meta_block_size, getter<hsize_t>(Id{"property list"}, [](hid_t p, hsize_t& size) {
                          return H5Pget_meta_block_size(p, &size);
                      }))
H5BRIDGE_PROPERTY_ROW(H5Pset_meta_block_size,
                      setter([](hid_t p, hsize_t size) { return H5Pset_meta_block_size(p, size); },
                             Id{"file access property list"}, Truncated<hsize_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_multi_type,
                      getter<H5FD_mem_t>(Id{"file access property list identifier"},
                                         [](hid_t p, H5FD_mem_t& type) { return H5Pget_multi_type(p, &type); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_multi_type,
                      setter([](hid_t p, H5FD_mem_t type) { return H5Pset_multi_type(p, type); },
                             Id{"file access property list"}, Enum<EnumType::H5FD_mem_t, H5FD_mem_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_sieve_buf_size,
                      getter<size_t>(Id{"file access property list identifier"},
                                     [](hid_t p, size_t& size) { return H5Pget_sieve_buf_size(p, &size); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_sieve_buf_size,
                      setter([](hid_t p, uint32_t size) { return H5Pset_sieve_buf_size(p, size); },
                             Id{"file creation property list"}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_small_data_block_size,
                      getter<hsize_t>(Id{"file access property list identifier"},
                                      [](hid_t p, hsize_t& size) { return H5Pget_small_data_block_size(p, &size); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_small_data_block_size,
                      setter([](hid_t p, hsize_t size) { return H5Pset_small_data_block_size(p, size); },
                             Id{"file access property list"}, Truncated<hsize_t>{}))

// Dataset creation settings and filters.
H5BRIDGE_PROPERTY_ROW(H5Pget_layout, (answer<Failure::none, Pack::number>([](hid_t p) { return H5Pget_layout(p); },
                                                                          Id{"dataset creation property list"})))
H5BRIDGE_PROPERTY_ROW(H5Pset_layout,
                      setter([](hid_t p, H5D_layout_t layout) { return H5Pset_layout(p, layout); },
                             Id{"dataset creation property list"}, Enum<EnumType::H5D_layout_t, H5D_layout_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_alloc_time, getter<H5D_alloc_time_t>(kList, [](hid_t p, H5D_alloc_time_t& time) {
                          return H5Pget_alloc_time(p, &time);
                      }))
H5BRIDGE_PROPERTY_ROW(H5Pset_alloc_time,
                      setter([](hid_t p, H5D_alloc_time_t time) { return H5Pset_alloc_time(p, time); }, kList,
                             Enum<EnumType::H5D_alloc_time_t, H5D_alloc_time_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_fill_time, getter<H5D_fill_time_t>(kList, [](hid_t p, H5D_fill_time_t& time) {
                          return H5Pget_fill_time(p, &time);
                      }))
H5BRIDGE_PROPERTY_ROW(H5Pset_fill_time, setter([](hid_t p, H5D_fill_time_t time) { return H5Pset_fill_time(p, time); },
                                               kList, Enum<EnumType::H5D_fill_time_t, H5D_fill_time_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pfill_value_defined, getter<H5D_fill_value_t>(kList, [](hid_t p, H5D_fill_value_t& status) {
                          return H5Pfill_value_defined(p, &status);
                      }))
H5BRIDGE_PROPERTY_ROW(H5Pget_external_count,
                      (answer<Failure::std, Pack::number>([](hid_t p) { return H5Pget_external_count(p); }, kList)))
H5BRIDGE_PROPERTY_ROW(H5Pset_shuffle,
                      setter([](hid_t p) { return H5Pset_shuffle(p); }, Id{"dataset creation property list"}))
H5BRIDGE_PROPERTY_ROW(H5Pset_nbit, setter([](hid_t p) { return H5Pset_nbit(p); }, Id{"property list"}))
H5BRIDGE_PROPERTY_ROW(H5Pset_scaleoffset, setter([](hid_t p, H5Z_SO_scale_type_t type,
                                                    int32_t factor) { return H5Pset_scaleoffset(p, type, factor); },
                                                 Id{"dataset access property list"},
                                                 Enum<EnumType::H5Z_SO_scale_type_t, H5Z_SO_scale_type_t>{}, I32{}))
H5BRIDGE_PROPERTY_ROW(H5Pset_deflate,
                      setter([](hid_t p, uint32_t level) { return H5Pset_deflate(p, level); }, kList, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pset_fletcher32, setter([](hid_t p) { return H5Pset_fletcher32(p); }, kList))
H5BRIDGE_PROPERTY_ROW(H5Premove_filter, setter([](hid_t p, H5Z_filter_t filter) { return H5Premove_filter(p, filter); },
                                               kList, Enum<EnumType::H5Z_filter_t, H5Z_filter_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_nfilters,
                      (answer<Failure::std, Pack::number>([](hid_t p) { return H5Pget_nfilters(p); }, kList)))
H5BRIDGE_PROPERTY_ROW(H5Pall_filters_avail,
                      (answer<Failure::std, Pack::number>([](hid_t p) { return H5Pall_filters_avail(p); }, kList)))

// Transfer settings.
H5BRIDGE_PROPERTY_ROW(H5Pget_btree_ratios,
                      (getter<double, double, double>(kList, [](hid_t p, double& left, double& middle, double& right) {
                          return H5Pget_btree_ratios(p, &left, &middle, &right);
                      })))
H5BRIDGE_PROPERTY_ROW(H5Pset_btree_ratios,
                      setter([](hid_t p, double left, double middle,
                                double right) { return H5Pset_btree_ratios(p, left, middle, right); },
                             kList, Real{}, Real{}, Real{}))
// The library's further answers (an error value aside) all count as off.
H5BRIDGE_PROPERTY_ROW(H5Pget_edc_check, (answer<Failure::std, Pack::number>(
                                            [](hid_t p) {
                                                const H5Z_EDC_t check = H5Pget_edc_check(p);
                                                // An error stays at -1 for the shape to raise on.
                                                // The rest folds to two answers: H5Z_ENABLE_EDC
                                                // gives 1, while H5Z_DISABLE_EDC and H5Z_NO_EDC both
                                                // give 0.
                                                return check < 0 ? -1 : (check == H5Z_ENABLE_EDC ? 1 : 0);
                                            },
                                            kList)))
H5BRIDGE_PROPERTY_ROW(H5Pset_edc_check, setter([](hid_t p, H5Z_EDC_t check) { return H5Pset_edc_check(p, check); },
                                               kList, Enum<EnumType::H5Z_EDC_t, H5Z_EDC_t>{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_hyper_vector_size,
                      getter<size_t>(kList, [](hid_t p, size_t& size) { return H5Pget_hyper_vector_size(p, &size); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_hyper_vector_size,
                      setter([](hid_t p, uint32_t size) { return H5Pset_hyper_vector_size(p, size); }, kList, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_preserve, (answer<Failure::std, Pack::number>([](hid_t p) { return H5Pget_preserve(p); },
                                                                           Id{"property list"})))
H5BRIDGE_PROPERTY_ROW(H5Pset_preserve, setter([](hid_t p, int32_t flag) { return H5Pset_preserve(p, flag != 0); },
                                              Id{"property list"}, Truncated<int32_t>{}))

// Group, link, attribute and object creation settings.
H5BRIDGE_PROPERTY_ROW(H5Pget_attr_creation_order,
                      getter<unsigned>(Id{"group or dataset creation property list identifier"},
                                       [](hid_t p, unsigned& flags) { return H5Pget_attr_creation_order(p, &flags); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_attr_creation_order,
                      setter([](hid_t p, uint32_t flags) { return H5Pset_attr_creation_order(p, flags); },
                             Id{"dataset or group creation property list"}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_attr_phase_change,
                      (getter<unsigned, unsigned>(Id{"object creation property list identifier"},
                                                  [](hid_t p, unsigned& compact, unsigned& dense) {
                                                      return H5Pget_attr_phase_change(p, &compact, &dense);
                                                  })))
H5BRIDGE_PROPERTY_ROW(H5Pset_attr_phase_change,
                      setter([](hid_t p, uint32_t compact,
                                uint32_t dense) { return H5Pset_attr_phase_change(p, compact, dense); },
                             Id{"object creation property list"}, U32{}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_link_creation_order,
                      getter<unsigned>(Id{"group creation property list identifier"},
                                       [](hid_t p, unsigned& flags) { return H5Pget_link_creation_order(p, &flags); }))
H5BRIDGE_PROPERTY_ROW(H5Pset_link_creation_order,
                      setter([](hid_t p, uint32_t flags) { return H5Pset_link_creation_order(p, flags); },
                             Id{"group creation property list"}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_link_phase_change,
                      (getter<unsigned, unsigned>(Id{"group creation property list identifier"},
                                                  [](hid_t p, unsigned& compact, unsigned& dense) {
                                                      return H5Pget_link_phase_change(p, &compact, &dense);
                                                  })))
H5BRIDGE_PROPERTY_ROW(H5Pset_link_phase_change,
                      setter([](hid_t p, uint32_t compact,
                                uint32_t dense) { return H5Pset_link_phase_change(p, compact, dense); },
                             Id{"group creation property list"}, U32{}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_create_intermediate_group,
                      getter<unsigned>(Id{"link creation property list identifier"}, [](hid_t p, unsigned& flag) {
                          return H5Pget_create_intermediate_group(p, &flag);
                      }))
H5BRIDGE_PROPERTY_ROW(H5Pset_create_intermediate_group,
                      setter([](hid_t p, uint32_t flag) { return H5Pset_create_intermediate_group(p, flag); },
                             Id{"link creation property list"}, U32{}))
H5BRIDGE_PROPERTY_ROW(H5Pget_char_encoding, getter<H5T_cset_t>(Id{"property list"}, [](hid_t p, H5T_cset_t& cset) {
                          return H5Pget_char_encoding(p, &cset);
                      }))
H5BRIDGE_PROPERTY_ROW(H5Pset_char_encoding,
                      setter([](hid_t p, H5T_cset_t cset) { return H5Pset_char_encoding(p, cset); },
                             Id{"property list"}, Enum<EnumType::H5T_cset_t, H5T_cset_t>{}))

// ------------------------------------------------ operations of their own
namespace {

// Seven in number, from H5FD_MEM_DEFAULT at 0 to H5FD_MEM_OHDR at 6. An index into any of the
// member arrays below is thus the library's memory type itself, and the arrays a caller passes
// must have this length.
constexpr size_t kMultiMembers = H5FD_MEM_NTYPES;  // the default type to object headers
// A filter name keeps at most 999 characters; HDF5 cuts it to the buffer
// by bytes.
constexpr size_t kFilterNameCharacters = 999;
// Where the member lists of the multi-file transfer settings are kept: the
// library no longer has a transfer setting of its own for them.
constexpr const char* kDxplMultiProperty = "korvel_dxpl_multi_members";

// The library's own properties whose values hold its addresses: buffers,
// callbacks and the data handed to them, text it keeps, and the messages
// (pipeline, fill value, layout, external files) that point at their parts.
// Bytes of a caller's there would have it follow or call an address the
// caller made up. Each is set through its own operation, named where the
// module has one. Numbers, flags, enumerations and flat records of them
// (a list's identifier included, which the library checks) stay settable
// from bytes.
struct AddressProperty {
    // The name the library registers the property under, compared byte for byte, spaces included.
    std::string_view name;
    const char* operation;  // nullptr where the module has none
};
// A name that is not listed goes on to H5Pset with the caller's bytes. If a newer library brings a
// property that holds a pointer, it has to be added here before it is refused.
constexpr AddressProperty kAddressProperties[] = {
    // dataset transfer
    {"bkgr_buf", nullptr},
    {"tconv_buf", nullptr},
    {"data_transform", nullptr},
    {"filter_cb", nullptr},
    {"type_conv_cb", nullptr},
    {"vlen_alloc", nullptr},
    {"vlen_alloc_info", nullptr},
    {"vlen_free", nullptr},
    {"vlen_free_info", nullptr},
    // object and dataset creation
    {"pline", "H5Pset_filter"},
    {"fill_value", "H5Pset_fill_value"},
    {"efl", "H5Pset_external"},
    {"layout", "H5Pset_layout"},
    // file access
    {"vfd_info", "an H5Pset_fapl_ operation"},
    {"file_image_info", nullptr},
    {"object_flush_cb", nullptr},
    {"mdc_log_location", nullptr},
    // dataset and link access
    {"append_flush", nullptr},
    {"external file prefix", nullptr},
    {"vds_prefix", nullptr},
    {"external link callback", nullptr},
    {"external link prefix", nullptr},
    // object copy
    {"committed dtype list search", nullptr},
    {"merge committed dtype list", nullptr},
};

// Comes back normally only for a name that is not in the table; a listed name ends in one of the
// two errors.
void refuseAddressProperty(const std::string& name) {
    for (const AddressProperty& p : kAddressProperties) {
        if (p.name != name) continue;
        // Raising does not return, so the second message is reached only by entries without an
        // operation, whose null must not meet a "%s". For "pline" the caller is told to use
        // H5Pset_filter; for "tconv_buf" that the module has no way to set it.
        if (p.operation) {
            krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset:addressHoldingProperty",
                             "The property '%s' holds the library's own addresses; it is set with %s.", name.c_str(),
                             p.operation);
        }
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset:addressHoldingProperty",
                         "The property '%s' holds the library's own addresses; it is set only through an operation "
                         "of its own, which the module does not have.",
                         name.c_str());
    }
}

// The size in bytes of a property's value. H5Pget makes its buffer from it and H5Pset holds the
// caller's array against it, so both must ask before they touch the value. A name the list does
// not have ends here, with an error that says the name and is raised under the calling operation.
size_t propertySize(hid_t list, const std::string& name, const char* operation) {
    size_t size = 0;
    if (H5Pget_size(list, name.c_str(), &size) < 0) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "failure").c_str(),
                         "Unable to get the size of the property (%s).", name.c_str());
    }
    return size;
}

}  // namespace

// Gives the array class whose element can hold one value of the type, or krUNKNOWN_CLASS. Sizes
// between the classes go up to the next one: an integer of 3 bytes gets a 32-bit class. An element
// is therefore at least as large as the type, which matters because H5Pget_fill_value lets the
// library write into one.
krClassID fill_value_class(hid_t type) {
    const size_t size = H5Tget_size(type);
    switch (H5Tget_class(type)) {
        case H5T_INTEGER: {
            const H5T_sign_t sign = H5Tget_sign(type);
            // The library's error value for the sign is neither of the two, so a failed query ends
            // here as well.
            if (sign != H5T_SGN_NONE && sign != H5T_SGN_2) return krUNKNOWN_CLASS;
            const bool isSigned = sign == H5T_SGN_2;
            // The limits rise from line to line, so the first that matches is the smallest class
            // that fits; the order must be kept.
            if (size <= 1) return isSigned ? krINT8_CLASS : krUINT8_CLASS;
            if (size <= 2) return isSigned ? krINT16_CLASS : krUINT16_CLASS;
            if (size <= 4) return isSigned ? krINT32_CLASS : krUINT32_CLASS;
            if (size <= 8) return isSigned ? krINT64_CLASS : krUINT64_CLASS;
            return krUNKNOWN_CLASS;
        }
        case H5T_FLOAT:
            if (size <= 4) return krSINGLE_CLASS;
            if (size <= 8) return krDOUBLE_CLASS;
            return krUNKNOWN_CLASS;
        // Strings, compounds and the rest end here, and so does an identifier the library can't
        // give a class for.
        default:
            return krUNKNOWN_CLASS;
    }
}

H5BRIDGE_HANDLER(H5Piterate) {
    checkArgumentCount("H5Piterate", nrhs, {3});
    const hid_t list = unpack_property_list(prhs[0], "property list identifier");
    // Goes in as the index to start from and comes back, changed by the library, as the place
    // where the iteration stopped. It is the second result, so a caller can go on from there.
    int index = h5krGetScalar<int32_t>(prhs[1]);
    OldStyleCallback callback(prhs[2], "KORVEL:h5bridge:propertyListIteratorCallback",
                              "There was a problem in the property iterator callback function.");
    // The library calls oldStyleIdentifierAndName for each property and hands it the address of
    // callback, which must therefore stay in place until this returns. A callback that answers
    // other than zero ends the walk, and a positive answer comes back as the status.
    const int status = H5Piterate(list, &index, oldStyleIdentifierAndName, &callback);
    // Must precede the status test. An error in the caller's function makes the iteration fail
    // too, and checked would then report the library's failure in place of the error that caused
    // it.
    callback.raisePending();
    checked(status);
    Results results(nlhs, plhs);
    results.set(0, packSigned(status));
    results.set(1, packSigned(index));
}

H5BRIDGE_HANDLER(H5Pget) {
    checkArgumentCount("H5Pget", nrhs, {2});
    const hid_t list = unpackHidT(prhs[0], "property list identifier");
    const std::string name = CopiedText{}(prhs[1]);
    const size_t size = propertySize(list, name, "H5Pget");
    // The value goes out as raw bytes in a column, with no reading of what they mean: a property
    // of 8 bytes becomes an 8 by 1 uint8 array. The library writes the whole value, so the array
    // has to be of just that size.
    krArray* value = krCreateNumericMatrix_730(size, 1, krUINT8_CLASS, krREAL);
    if (H5Pget(list, name.c_str(), krGetData(value)) < 0) {
        // Raising does not return, so the array is released first.
        krDestroyArray(value);
        raiseHdf5Error();
    }
    plhs[0] = value;
}

H5BRIDGE_HANDLER(H5Pset) {
    checkArgumentCount("H5Pset", nrhs, {3});
    const hid_t list = unpackHidT(prhs[0], "property list identifier");
    const std::string name = CopiedText{}(prhs[1]);
    const size_t size = propertySize(list, name, "H5Pset");
    // The library copies as many bytes as the property has and is not told the length of the
    // array, so a shorter one would be read past its end. The count of elements equals the count
    // of bytes only for a type one byte wide, hence the test for uint8 beside it.
    if (!krIsUint8(prhs[2]) || krGetNumberOfElements(prhs[2]) != size) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset:badInputArgument",
                         "value is not an array of uint8 type or length mismatch.");
    }
    // (This refuses the property holding the external link check too.)
    refuseAddressProperty(name);
    // Any list may be one of the library's defaults: they are looked at
    // again at the next call all the same.
    lookAtDefaultLinkAccessAgain();
    checked(H5Pset(list, name.c_str(), krGetData(prhs[2])));
}

H5BRIDGE_HANDLER(H5Pget_fill_value) {
    checkArgumentCount("H5Pget_fill_value", nrhs, {2});
    const hid_t list = kList(prhs[0]);
    const hid_t type = unpack_mem_type_id(prhs[1]);
    // Settled before anything is allocated: the class gives the size of the element the library
    // writes below, and a type without one can't be read at all.
    const krClassID cls = fill_value_class(type);
    if (cls == krUNKNOWN_CLASS) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pget_fill_value:unsupportedDatatype",
                         "Specified datatype is not supported.");
    }
    krArray* value = krCreateNumericMatrix_730(1, 1, cls, krREAL);
    if (H5Pget_fill_value(list, type, krGetData(value)) < 0) {
        krDestroyArray(value);
        raiseHdf5Error();
    }
    plhs[0] = value;
}

H5BRIDGE_HANDLER(H5Pset_fill_value) {
    checkArgumentCount("H5Pset_fill_value", nrhs, {3});
    const hid_t list = kList(prhs[0]);
    const hid_t type = unpack_mem_type_id(prhs[1]);
    const krArray* value = prhs[2];
    // The data is handed over without conversion, so its class must be just the one the type maps
    // to: a double for a 32-bit integer type is refused. A type that fill_value_class does not
    // know matches no numeric value and is refused here as well. An empty value has no data to
    // compare and skips the test.
    if (!krIsEmpty(value) && krGetClassID(value) != fill_value_class(type)) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_fill_value:badInputArgument",
                         "Value datatype doesn't match with the specified type_id.");
    }
    // An empty value leaves the fill value undefined.
    checked(H5Pset_fill_value(list, type, krIsEmpty(value) ? nullptr : krGetData(value)));
}

H5BRIDGE_HANDLER(H5Pget_chunk) {
    checkArgumentCount("H5Pget_chunk", nrhs, {1});
    constexpr int kMaxRank = 32;
    std::vector<hsize_t> dims(kMaxRank, 0);
    const int rank = checked(H5Pget_chunk(unpackHidT(prhs[0], "property list"), kMaxRank, dims.data()));
    // H5Pget_chunk answers with the rank of the chunk and fills no more than kMaxRank entries. A
    // rank of 3 leaves 3 of the 32; the minimum keeps the vector from growing past what the
    // library was given room for.
    dims.resize(static_cast<size_t>(std::min(rank, kMaxRank)));
    Results results(nlhs, plhs);
    results.set(0, packSigned(rank));
    if (results.wants(1)) results.set(1, pack_hsize_t_row(dims));
}

H5BRIDGE_HANDLER(H5Pset_chunk) {
    checkArgumentCount("H5Pset_chunk", nrhs, {2});
    const hid_t list = unpackHidT(prhs[0], "property list");
    const std::vector<hsize_t> dims = unpack_hsize_t(prhs[1], "dimensions");
    // The rank is taken from the length of the vector, so the caller does not pass it. An empty
    // one gives rank 0 and is left to the library to refuse.
    checked(H5Pset_chunk(list, static_cast<int>(dims.size()), dims.data()));
}

H5BRIDGE_HANDLER(H5Pget_external) {
    checkArgumentCount("H5Pget_external", nrhs, {2});
    const hid_t list = kList(prhs[0]);
    const uint32_t index = h5krGetScalar<uint32_t>(prhs[1]);
    // HDF5 cuts the name to the buffer, by bytes.
    constexpr size_t kMostCharacters = 2047;
    std::vector<char> name(utf8Room(kMostCharacters), '\0');
    off_t offset = 0;
    hsize_t size = 0;
    // One byte less than the buffer is offered. A name that fills the room is cut with no
    // terminator, and the last byte, zero since the vector was made, then ends it.
    checked(H5Pget_external(list, index, name.size() - 1, name.data(), &offset, &size));
    Results results(nlhs, plhs);
    results.set(0, packLeadingCharacters(name, kMostCharacters));
    if (results.wants(1)) results.set(1, packSigned(offset));
    // A segment without a limit comes back as the number H5F_UNLIMITED, the largest hsize_t, and
    // not as the text the setter accepts for it.
    if (results.wants(2)) results.set(2, packUnsigned(size));
}

H5BRIDGE_HANDLER(H5Pset_external) {
    checkArgumentCount("H5Pset_external", nrhs, {4});
    const hid_t list = kList(prhs[0]);
    // Tested here because CopiedText does not look at the class of what it copies.
    if (!krIsChar(prhs[1])) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_external:badInput", "name argument not a string / character array.");
    }
    const std::string name = CopiedText{}(prhs[1]);
    const int32_t offset = h5krGetScalar<int32_t>(prhs[2]);
    hsize_t size = 0;
    if (krIsChar(prhs[3])) {
        // The one text accepted has 13 characters, so 30 are enough to tell a longer text from it,
        // and the error message below stays short whatever was passed.
        const std::string text = leadingCharacters(prhs[3], 30);
        if (text != "H5F_UNLIMITED") {
            krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_external:badInputString",
                             "Invalid input argument size (%s) specified.", text.c_str());
        }
        size = H5F_UNLIMITED;
    } else {
        // The way through a signed type gives negative numbers a defined meaning: -1 turns into
        // the largest hsize_t, which is H5F_UNLIMITED, so it does the same as the text.
        size = static_cast<hsize_t>(saturatingCast<int64_t>(krGetScalar(prhs[3])));
    }
    checked(H5Pset_external(list, name.c_str(), offset, size));
}

namespace {

// The values are read as the doubles they must be: the data of another
// class is shorter or laid out otherwise.
std::vector<unsigned> filterClientData(const krArray* a, const char* operation) {
    const size_t n = krGetNumberOfElements(a);
    // An empty array of any class passes, so a filter without client values can be given one of
    // whatever kind is at hand.
    if (n > 0 && !krIsDouble(a)) {
        krErrMsgIdAndTxt(korvel::errorId(kModuleWord, operation, "inputArrayNotDouble").c_str(),
                         "The client data values must be double precision.");
    }
    std::vector<unsigned> values(n);
    const double* data = n ? krGetPr(a) : nullptr;
    // Each value goes through the numeric cast by itself. With no elements data is null, and the
    // loop does not run to read it.
    for (size_t i = 0; i < n; ++i) values[i] = h5numeric_cast<uint32_t>(data[i]);
    return values;
}

krArray* packClientData(const std::vector<unsigned>& values, size_t count) {
    // The count is passed apart from the vector because the callers keep at least one element in
    // it. A filter without values has count 0 and gives a 0 by 1 array, not a stray zero. The
    // count must not exceed the size of the vector.
    krArray* a = krCreateDoubleMatrix_730(count, 1, krREAL);
    for (size_t i = 0; i < count; ++i) krGetPr(a)[i] = values[i];
    return a;
}

}  // namespace

H5BRIDGE_HANDLER(H5Pset_filter) {
    checkArgumentCount("H5Pset_filter", nrhs, {4});
    const hid_t list = kList(prhs[0]);
    const auto filter = static_cast<H5Z_filter_t>(libraryEnum(EnumType::H5Z_filter_t, prhs[1]));
    const uint32_t flags = h5krGetScalar<uint32_t>(prhs[2]);
    const std::vector<unsigned> values = filterClientData(prhs[3], "H5Pset_filter");
    // The library would look for a plug-in of a filter it does not know.
    haveFilter(filter);
    checked(H5Pset_filter(list, filter, flags, values.size(), values.data()));
}

H5BRIDGE_HANDLER(H5Pmodify_filter) {
    checkArgumentCount("H5Pmodify_filter", nrhs, {4});
    const hid_t list = kList(prhs[0]);
    // Read as a plain number, where H5Pset_filter goes through libraryEnum; the names of the
    // filters are not looked up here.
    const auto filter = static_cast<H5Z_filter_t>(h5krGetScalar<int32_t>(prhs[1]));
    const uint32_t flags = h5krGetScalar<uint32_t>(prhs[2]);
    const std::vector<unsigned> values = filterClientData(prhs[3], "H5Pmodify_filter");
    const int filters = H5Pget_nfilters(list);
    // An error must be told from an empty pipeline first, as it is negative and would slip past
    // the test for zero. The empty one gets a message of its own before the library is asked to
    // change anything.
    if (filters < 0) raiseHdf5Error();
    if (filters == 0) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pmodify_filter:noFiltersToModify",
                         "There are no filters currently available in the property list. ");
    }
    checked(H5Pmodify_filter(list, filter, flags, values.size(), values.data()));
}

H5BRIDGE_HANDLER(H5Pget_filter) {
    checkArgumentCount("H5Pget_filter", nrhs, {2});
    const hid_t list = unpack_property_list(prhs[0], "property list identifier");
    const uint32_t index = h5krGetScalar<uint32_t>(prhs[1]);
    unsigned flags = 0;
    unsigned config = 0;
    // Goes in as the room in values and comes back as the number of values the filter has, which
    // may be more than the room.
    size_t count = 1;
    std::vector<unsigned> values(1, 0);
    std::vector<char> name(utf8Room(kFilterNameCharacters), '\0');
    // The first call only learns how many client values the filter has.
    const auto query = [&] {
        // Four results are the filter, flags, values and name, and the older call fills just
        // these. For any other number of results the newer one is used, which fills config too.
        if (nlhs == 4) {
            return H5Pget_filter1(list, index, &flags, &count, values.data(), name.size(), name.data());
        }
        return H5Pget_filter2(list, index, &flags, &count, values.data(), name.size(), name.data(), &config);
    };
    // The answer is not looked at: a wrong index fails again in the second call, which is tested.
    query();
    // For a filter with 3 values the first call turns count from 1 into 3, and the vector grows to
    // match before the second call fills it. At least one element is kept so that data() has
    // something to point at. The lambda works by reference and so picks up the new buffer and the
    // new count.
    values.resize(std::max<size_t>(count, 1));
    const H5Z_filter_t filter = query();
    if (filter < 0) raiseHdf5Error();
    Results results(nlhs, plhs);
    results.set(0, packSigned(filter));
    if (results.wants(1)) results.set(1, packUnsigned(flags));
    if (results.wants(2)) results.set(2, packClientData(values, count));
    if (results.wants(3)) results.set(3, packLeadingCharacters(name, kFilterNameCharacters));
    // Asked for only with five results or more, so never after the call that leaves config alone.
    if (results.wants(4)) results.set(4, packUnsigned(config));
}

H5BRIDGE_HANDLER(H5Pget_filter_by_id) {
    checkArgumentCount("H5Pget_filter_by_id", nrhs, {2});
    const hid_t list = unpack_property_list(prhs[0], "property list identifier");
    const auto filter = static_cast<H5Z_filter_t>(libraryEnum(EnumType::H5Z_filter_t, prhs[1]));
    unsigned flags = 0;
    unsigned config = 0;
    size_t count = 1;
    std::vector<unsigned> values(1, 0);
    std::vector<char> name(utf8Room(kFilterNameCharacters), '\0');
    const auto query = [&] {
        return H5Pget_filter_by_id2(list, filter, &flags, &count, values.data(), name.size(), name.data(), &config);
    };
    // Tested already on the first call, unlike in H5Pget_filter: a filter that is not in the list
    // has no values to make room for. The second call repeats the question with the room now
    // known.
    checked(query());
    values.resize(std::max<size_t>(count, 1));
    checked(query());
    Results results(nlhs, plhs);
    results.set(0, packUnsigned(flags));
    if (results.wants(1)) results.set(1, packClientData(values, count));
    if (results.wants(2)) results.set(2, packLeadingCharacters(name, kFilterNameCharacters));
    if (results.wants(3)) results.set(3, packUnsigned(config));
}

H5BRIDGE_HANDLER(H5Pget_fapl_multi) {
    checkArgumentCount("H5Pget_fapl_multi", nrhs, {1});
    const hid_t list = kList(prhs[0]);
    // The library fills H5FD_MEM_NTYPES entries in each array and is not told their length, so
    // none may be shorter.
    std::array<H5FD_mem_t, H5FD_MEM_NTYPES> map{};
    std::array<hid_t, H5FD_MEM_NTYPES> access{};
    std::array<char*, H5FD_MEM_NTYPES> names{};
    std::array<haddr_t, H5FD_MEM_NTYPES> addresses{};
    hbool_t relax = false;
    checked(H5Pget_fapl_multi(list, map.data(), access.data(), names.data(), addresses.data(), &relax));
    krArray* mapArray = krCreateDoubleMatrix_730(kMultiMembers, 1, krREAL);
    krArray* nameCells = krCreateCellMatrix_730(kMultiMembers, 1);
    std::vector<hid_t> accessLists(kMultiMembers);
    std::vector<hsize_t> addressValues(kMultiMembers);
    // The library's member numbering starts at the default type (0).
    for (size_t i = 0; i < kMultiMembers; ++i) {
        krGetPr(mapArray)[i] = static_cast<double>(map[i]);
        accessLists[i] = access[i];
        // The default addresses are larger than a double holds exactly. They go out rounded, and
        // memberAddress finds the exact ones again when they are passed back to H5Pset_fapl_multi.
        addressValues[i] = addresses[i];
        krSetCell_730(nameCells, i, packLibraryText(names[i]));
    }
    Results results(nlhs, plhs);
    results.set(0, mapArray);
    results.set(1, pack_hid_t_vector(accessLists));
    results.set(2, nameCells);
    results.set(3, pack_hsize_t(addressValues));
    results.set(4, krCreateLogicalScalar(relax));
}

// The characters a multi-file member name keeps (of its buffer of 1024).
constexpr size_t kMostMemberNameCharacters = 1022;

// A member address as a double stands for the address it is nearest to.
// The addresses libhdf5 gives members by default (the multi-file driver's
// (type - 1) * (HADDR_MAX / 6), the split driver's HADDR_MAX / 2, the
// undefined address of a member the split driver does not use) lie far
// above what a double holds exactly, and a file opens only with the very
// addresses it was made with: the double H5Pget_fapl_multi hands out for
// one of them is read back as that address, not truncated to another (two
// of them share a double: the member's own default comes first). Every
// other value is converted as h5numeric_cast converts it.
haddr_t memberAddress(double value, size_t member) {
    constexpr haddr_t kMultiStep = HADDR_MAX / (H5FD_MEM_NTYPES - 1);
    // Types 0 and 1 both begin at address 0; the case for 0 keeps the unsigned subtraction from
    // wrapping round. Type 2 begins at one step and type 6 at five.
    const haddr_t memberDefault = (member == 0 ? 0 : member - 1) * kMultiStep;
    // The pair that shares a double is HADDR_MAX / 2, which is 2^63 - 1, and 3 * kMultiStep, which
    // is 2^63 - 2: both round to 2^63. For member 4 the second is its own default and is found
    // first; for the others the split driver's address wins. The order of the list therefore
    // matters.
    const haddr_t libraryAddresses[] = {memberDefault,  HADDR_MAX / 2,  HADDR_UNDEF,    kMultiStep,
                                        2 * kMultiStep, 3 * kMultiStep, 4 * kMultiStep, 5 * kMultiStep};
    for (const haddr_t address : libraryAddresses) {
        // Exact comparison is meant: the value was made by the same rounding from one of these
        // addresses, so the two doubles are equal or it is another address.
        if (value == static_cast<double>(address)) return address;
    }
    return h5numeric_cast<uint64_t>(value);
}

H5BRIDGE_HANDLER(H5Pset_fapl_multi) {
    checkArgumentCount("H5Pset_fapl_multi", nrhs, {6});
    constexpr const char* kBadArgument = "KORVEL:h5bridge:H5Pset_fapl_multi:badInputArgument";
    // Arguments 1 to 4 are the map, the access lists, the names and the addresses. The loop
    // further down indexes all four up to kMultiMembers, so their lengths are settled first. The
    // list and the relax flag are not of this length.
    for (int i = 1; i <= 4; ++i) {
        if (krGetNumberOfElements(prhs[i]) != kMultiMembers) {
            krErrMsgIdAndTxt(kBadArgument,
                             "Input parameters memb_map, memb_fapl, memb_name and memb_addr must be of length %d.",
                             static_cast<int>(kMultiMembers));
        }
    }
    if (!krIsCell(prhs[3])) krErrMsgIdAndTxt(kBadArgument, "memb_name must be a cell array.");
    // krGetPr is used on these three as an array of doubles, and data of another class would be
    // read with the wrong width.
    if (!krIsDouble(prhs[1]) || !krIsDouble(prhs[2]) || !krIsDouble(prhs[4])) {
        krErrMsgIdAndTxt(kBadArgument, "memb_map, memb_fapl or memb_addr not a double datatype array.");
    }
    const hid_t list = kList(prhs[0]);
    std::array<H5FD_mem_t, H5FD_MEM_NTYPES> map{};
    std::array<hid_t, H5FD_MEM_NTYPES> access{};
    // Owns the texts that names points into. It has to live, unchanged, until the library call at
    // the end.
    std::array<std::string, H5FD_MEM_NTYPES> nameBuffers{};
    std::array<const char*, H5FD_MEM_NTYPES> names{};
    std::array<haddr_t, H5FD_MEM_NTYPES> addresses{};
    for (size_t i = 0; i < kMultiMembers; ++i) {
        // May be null for a cell that was never filled, hence the test of the pointer before its
        // class is asked.
        const krArray* cell = krGetCell_730(prhs[3], i);
        // A longer name would be kept cut, naming other files.
        if (cell && krIsChar(cell) && krGetNumberOfElements(cell) > kMostMemberNameCharacters) {
            krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_fapl_multi:memberNameTooLong",
                             "A memb_name entry is longer than the %zu characters a member name holds.",
                             kMostMemberNameCharacters);
        }
        refuseUnstorableText(cell);
        nameBuffers[i] = leadingCharacters(cell, kMostMemberNameCharacters);
        // The library hands each name to printf as a template for the file.
        if (!isMemberTemplate(nameBuffers[i])) {
            krErrMsgIdAndTxt(kBadArgument, "%s", "memb_name entries may hold %s once and no other % but %%.");
        }
        // Taken once the string has its final text, since another assignment could move the
        // characters and leave the pointer behind.
        names[i] = nameBuffers[i].c_str();
        map[i] = static_cast<H5FD_mem_t>(h5numeric_cast<int32_t>(krGetPr(prhs[1])[i]));
        // Identifiers cross encoded, beyond 32 bits.
        access[i] = decodeHid(static_cast<double>(h5numeric_cast<int64_t>(krGetPr(prhs[2])[i])));
        // The index goes along because the default address depends on the member, and for one
        // rounded value it decides between two addresses.
        addresses[i] = memberAddress(krGetPr(prhs[4])[i], i);
    }
    const krArray* relaxArgument = prhs[5];
    // A logical is judged by its first element, and an empty one counts as false without being
    // read. Any other class is taken as a number, where all but zero means true.
    const bool relax = krIsLogical(relaxArgument)
                           ? (krGetNumberOfElements(relaxArgument) > 0 && krGetLogicals(relaxArgument)[0])
                           : krGetScalar(relaxArgument) != 0.0;
    checked(H5Pset_fapl_multi(list, map.data(), access.data(), names.data(), addresses.data(), relax));
}

H5BRIDGE_HANDLER(H5Pset_dxpl_multi) {
    checkArgumentCount("H5Pset_dxpl_multi", nrhs, {2});
    const hid_t list = kList(prhs[0]);
    if (krGetNumberOfElements(prhs[1]) != kMultiMembers) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_dxpl_multi:failure", "memb_dxpl doesn't match the length");
    }
    // Identifiers cross as doubles: the data of another class is shorter.
    if (!krIsDouble(prhs[1])) {
        krErrMsgIdAndTxt("KORVEL:h5bridge:H5Pset_dxpl_multi:failure", "memb_dxpl must be double precision.");
    }
    std::array<hid_t, kMultiMembers> members{};
    // Decoded straight from the double, in the form pack_hid_t_vector gives them out in
    // H5Pget_dxpl_multi.
    for (size_t i = 0; i < kMultiMembers; ++i) members[i] = decodeHid(krGetPr(prhs[1])[i]);
    // A failed query raises here, so what is left is 0 for absent or a positive answer for
    // present.
    const htri_t present = checked(H5Pexist(list, kDxplMultiProperty));
    if (present == 0) {
        // The first call on a list adds the property to that list alone, not to its class. With no
        // callbacks given, the library treats the value as bytes: it does not take hold of the
        // member lists, nor does it close them with this one.
        checked(H5Pinsert2(list, kDxplMultiProperty, sizeof members, members.data(), nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr));
        // Inserting the property has stored the value already.
        return;
    }
    // The property keeps the size it was inserted with, so members must have the same type here,
    // above and in the getter.
    checked(H5Pset(list, kDxplMultiProperty, members.data()));
}

H5BRIDGE_HANDLER(H5Pget_dxpl_multi) {
    checkArgumentCount("H5Pget_dxpl_multi", nrhs, {1});
    const hid_t list = kList(prhs[0]);
    std::array<hid_t, kMultiMembers> members{};
    // A list that was never given the setting is no error: the array stays as it was made and
    // seven zero identifiers go out.
    if (checked(H5Pexist(list, kDxplMultiProperty)) > 0) checked(H5Pget(list, kDxplMultiProperty, members.data()));
    plhs[0] = pack_hid_t_vector(std::vector<hid_t>(members.begin(), members.end()));
}

H5BRIDGE_HANDLER(H5Pget_mdc_config) {
    checkArgumentCount("H5Pget_mdc_config", nrhs, {1});
    const hid_t list = unpackHidT(prhs[0], "file access property list");
    H5AC_cache_config_t config{};
    // The library reads the version from the struct before it fills the rest and refuses one it
    // does not know, so it must be set ahead of the call.
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    checked(H5Pget_mdc_config(list, &config));
    plhs[0] = packMdcConfig(config);
}

H5BRIDGE_HANDLER(H5Pset_mdc_config) {
    checkArgumentCount("H5Pset_mdc_config", nrhs, {2});
    const hid_t list = unpackHidT(prhs[0], "file access property list");
    // Settings the interface does not carry keep the list's current ones.
    H5AC_cache_config_t config{};
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    // Fills config with the present settings, over which unpackMdcConfig then lays the caller's.
    // Starting from the zeroed struct would reset each setting that the caller's argument does not
    // bring.
    checked(H5Pget_mdc_config(list, &config));
    unpackMdcConfig(prhs[1], config);
    // Set once more after the unpacking, so that whatever was left in the field, the library gets
    // the version this struct was built with.
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    checked(H5Pset_mdc_config(list, &config));
}

}  // namespace h5bridge
