// Codestream parameters: a store of attributes by name, record and field.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit_internal.h"

// Keeps every value as text, whatever type it was set with, and converts it when it is read.
// Values enter through the set overloads or through parse_string, which turns one "name=value"
// text into records and fields. The get overloads all look values up through find. finalize_all
// reads record 0 back through them and raises a kit error for values out of range, so it belongs
// after the values are set.
kdu_params::~kdu_params() = default;

void kdu_params::set(const char* name, int record, int field, int value) {
    values_[name][{record, field}] = std::to_string(value);
}
void kdu_params::set(const char* name, int record, int field, bool value) {
    values_[name][{record, field}] = value ? "yes" : "no";
}
void kdu_params::set(const char* name, int record, int field, double value) {
    char text[64];
    // Seventeen significant digits let strtod recover the same double when the value is read back.
    std::snprintf(text, sizeof text, "%.17g", value);
    values_[name][{record, field}] = text;
}
// Without this overload a string literal would convert to bool and be stored as "yes".
void kdu_params::set(const char* name, int record, int field, const char* value) {
    values_[name][{record, field}] = value;
}

// Answers a pointer into the store itself, or null when the name or that record and field was
// never set.
const std::string* kdu_params::find(const char* name, int record, int field) const {
    const auto attribute = values_.find(name);
    if (attribute == values_.end()) return nullptr;
    const auto value = attribute->second.find({record, field});
    return value == attribute->second.end() ? nullptr : &value->second;
}

bool kdu_params::get(const char* name, int record, int field, std::string& value) const {
    const std::string* found = find(name, record, field);
    if (found) value = *found;
    return found != nullptr;
}

bool kdu_params::get(const char* name, int record, int field, bool& value) const {
    const std::string* found = find(name, record, field);
    if (!found) return false;
    // Text that is neither yes, true nor a nonzero number reads as false, and the call still
    // answers true because the attribute exists.
    value = *found == "yes" || *found == "true" || (!found->empty() && std::atof(found->c_str()) != 0);
    return true;
}

bool kdu_params::get(const char* name, int record, int field, double& value) const {
    const std::string* found = find(name, record, field);
    if (!found) return false;
    // Flags read as 1 or 0, so the int overload, which goes through this one, can read them too.
    if (*found == "yes" || *found == "no") {
        value = *found == "yes";
        return true;
    }
    char* end = nullptr;
    value = std::strtod(found->c_str(), &end);
    // When no number could be read, value has already been overwritten with 0; only the answer
    // tells the caller.
    return end != found->c_str();
}

bool kdu_params::get(const char* name, int record, int field, int& value) const {
    double number = 0;
    if (!get(name, record, field, number)) return false;
    // The fraction is cut off, so "2.7" reads as 2.
    value = int(number);
    return true;
}

namespace {
// Splits at the commas that lie outside braces; empty when a brace is unbalanced.
std::vector<std::string> splitTopLevel(const std::string& text) {
    // Starting with one part makes empty text give one empty part, which keeps it distinct from
    // the empty list that reports unbalanced braces.
    std::vector<std::string> parts(1);
    int depth = 0;
    for (char c : text) {
        if (c == '{') ++depth;
        if (c == '}' && --depth < 0) return {};
        if (c == ',' && depth == 0) {
            parts.emplace_back();
        } else if (c != ' ') {
            parts.back() += c;
        }
    }
    if (depth != 0) return {};
    return parts;
}
}  // namespace

// Records are separated by commas outside braces; fields by commas inside them.
bool kdu_params::parse_string(const char* text) {
    const char* equals = std::strchr(text, '=');
    if (!equals || equals == text) return false;
    const std::string name(text, equals);
    // Fields gather here first, so a malformed field found late leaves the store untouched.
    std::map<std::pair<int, int>, std::string> parsed;
    const std::vector<std::string> records = splitTopLevel(equals + 1);
    if (records.empty()) return false;
    for (size_t r = 0; r < records.size(); ++r) {
        std::string record = records[r];
        // "Stiles={1024,512}" gives record 0 with fields 0 and 1, while "Clevels=5,3" gives
        // records 0 and 1 with one field each.
        if (record.size() >= 2 && record.front() == '{' && record.back() == '}')
            record = record.substr(1, record.size() - 2);
        const std::vector<std::string> fields = splitTopLevel(record);
        for (size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].empty() || fields[f].find_first_of("{}") != std::string::npos) return false;
            parsed[{int(r), int(f)}] = fields[f];
        }
    }
    // Only the fields named in the text are replaced; other records and fields of the attribute
    // stay.
    for (auto& [key, value] : parsed) values_[name][key] = value;
    return true;
}

// The four cluster names share this one object, so a value set through one is seen through the
// others; an unknown name gives null.
kdu_params* kdu_params::access_cluster(const char* cluster_name) {
    for (const char* known : {"SIZ", "COD", "QCD", "ORG"})
        if (std::strcmp(cluster_name, known) == 0) return this;
    return nullptr;
}

namespace {
const char* const progressionOrders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
}

void kdu_params::finalize_all() {
    int rows = 0, cols = 0, components = 0, precision = 0;
    // Field 0 is the height and field 1 the width; a missing one is an error, just as zero is.
    if (!get("Sdims", 0, 0, rows) || !get("Sdims", 0, 1, cols) || rows < 1 || cols < 1)
        jp2kit::raiseError("Image dimensions (Sdims) must be positive.");
    if (!get("Scomponents", 0, 0, components) || components < 1 || components > 16384)
        jp2kit::raiseError("The number of image components (Scomponents) must be between 1 and 16384.");
    if (!get("Sprecision", 0, 0, precision) || precision < 1 || precision > 31)
        jp2kit::raiseError("Sample precision (Sprecision) must be between 1 and 31 bits.");
    int th = rows, tw = cols;
    // Tiles are optional: when Stiles is absent the range test is skipped.
    if (get("Stiles", 0, 0, th) && get("Stiles", 0, 1, tw) && (th < 1 || tw < 1))
        jp2kit::raiseError("Tile dimensions (Stiles) must be positive.");
    std::string order;
    if (get("Corder", 0, 0, order)) {
        bool known = false;
        // The match is exact and case-sensitive, so "lrcp" is refused.
        for (const char* o : progressionOrders) known = known || order == o;
        if (!known) jp2kit::raiseError("Illegal progression order (Corder) \"" + order + "\".");
    }
    int layers = 1, levels = 5;
    if (get("Clayers", 0, 0, layers) && (layers < 1 || layers > 100))
        jp2kit::raiseError("The number of quality layers (Clayers) must be between 1 and 100.");
    if (get("Clevels", 0, 0, levels) && (levels < 0 || levels > 32))
        jp2kit::raiseError("The number of decomposition levels (Clevels) must be between 0 and 32.");
}
