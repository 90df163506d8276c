// Descriptions of the member entries as arrays of the environment.
#include "ivi_entries.h"

#include "ivi_types.h"

namespace korvel::ivi {

namespace {

krArray* text(const std::string& s) { return krCreateString(s.c_str()); }

krArray* cellRow(std::size_t n) { return krCreateCellMatrix_730(1, n); }

}  // namespace

std::string IviComTyped::typeName() const { return typeNameOf(typeCode_); }

// A repeated name adds another row and its bytes again, while the maps keep only the last value
// and help, so nameBytes_ stays in step with names_ and not with the maps.
void IviComEnum::addMember(const std::string& name, int value, const std::string& help) {
    names_.push_back(name);
    nameBytes_ += name.size();
    values_[name] = value;
    helps_[name] = help;
}

// Rows follow the order of adding, not the sorted order of the maps; without members the array is
// 0-by-1.
krArray* IviComEnum::describe() const {
    krArray* cells = krCreateCellMatrix_730(names_.size(), 1);
    for (std::size_t i = 0; i < names_.size(); ++i) krSetCell_730(cells, i, text(names_[i]));
    return cells;
}

// Both describe and describedSize ask this, so the enumeration is counted exactly when it is
// written.
bool IviComProperty::showsEnumeration() const { return typeCode() == kEnum && enumeration(); }

krArray* IviComProperty::describe() const {
    krArray* cells = cellRow(5);
    krSetCell_730(cells, 0, text(name()));
    krSetCell_730(cells, 1, text(help()));
    krSetCell_730(cells, 2, text(typeName()));
    krSetCell_730(cells, 3, krCreateLogicalScalar(readOnly_));
    if (showsEnumeration()) krSetCell_730(cells, 4, enumeration()->describe());
    return cells;
}

// Must change together with describe. All five cells count, even when the last stays empty: texts
// of 4, 10 and 4 bytes with an enumeration of 3 names totalling 12 bytes give 8 cells and 30
// bytes.
DescriptionSize IviComProperty::describedSize() const {
    DescriptionSize size{0, 5, name().size() + help().size() + typeName().size()};
    if (showsEnumeration()) size += enumeration()->describedSize();
    return size;
}

krArray* IviComMethod::describe() const {
    krArray* cells = cellRow(3);
    krSetCell_730(cells, 0, text(name()));
    krSetCell_730(cells, 1, text(help()));
    // Without arguments the third cell is left unset, not given a 0-by-6 array.
    if (!args_.empty()) {
        krArray* rows = krCreateCellMatrix_730(args_.size(), 6);
        const std::size_t n = args_.size();
        for (std::size_t i = 0; i < n; ++i) {
            const IviComArg& a = *args_[i];
            krSetCell_730(rows, i, text(a.name()));
            // Cells are numbered down the columns, so column c of row i is i + c * n: with two
            // arguments, the second one's type name is cell 1 + 2 = 3.
            krSetCell_730(rows, i + n, text(a.typeName()));
            krSetCell_730(rows, i + 2 * n, krCreateLogicalScalar(a.in()));
            krSetCell_730(rows, i + 3 * n, krCreateLogicalScalar(a.out()));
            krSetCell_730(rows, i + 4 * n, krCreateLogicalScalar(a.retval()));
            krSetCell_730(rows, i + 5 * n, krCreateDoubleScalar(a.pointerDepth()));
        }
        krSetCell_730(cells, 2, rows);
    }
    return cells;
}

}  // namespace korvel::ivi
