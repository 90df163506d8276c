// The texts of the wrapper function the instrument toolbox builds for every
// driver method: signature, output part, call text and input list.
#include <utility>

#include "ivi_entries.h"
#include "ivi_types.h"

namespace korvel::ivi {

namespace {

// Builds the source text of a wrapper function from a method's arguments. wrapperText walks the
// arguments once, in order, and grows the output list, the call text and the input list side by
// side, using conversionText for plain inputs and defaultText for arguments that go both ways.
// describeForInterface and describedSizeForInterface each build these texts anew, one to fill
// cells and the other to measure them.
bool isNumber(int code) { return code >= kUint8 && code <= kDouble; }
// Takes the offset off first: 49 becomes 19 and counts as a number array, while 19 itself becomes
// -11 and does not.
bool isNumberArray(int code) { return isNumber(code - kSafeArrayOffset); }

}  // namespace

// The call text grows by a piece per argument: appended in place, so a method
// with many arguments costs no more than its text.
std::string conversionText(std::string call, const IviComArg& arg) {
    const int code = arg.typeCode();
    const std::string& name = arg.name();
    if (code == kBool || code == kBool + kSafeArrayOffset) return std::move(call) + ", logical(" + name + ")";
    // The type name doubles as the conversion function: code 16 with the name x appends ",
    // int32(x)".
    if (isNumber(code)) return std::move(call) + ", " + typeNameOf(code) + "(" + name + ")";
    // A safe array of doubles goes as it is, those of other numbers converted.
    if (code == kDouble + kSafeArrayOffset) return std::move(call) + ", " + name;
    if (isNumberArray(code)) return std::move(call) + ", " + typeNameOf(code - kSafeArrayOffset) + "(" + name + ")";
    if (code == kString || code == kEnum || code == kString + kSafeArrayOffset ||
        code == kEnum + kSafeArrayOffset || code == kUser + kSafeArrayOffset) {
        return std::move(call) + ", " + name;
    }
    // Codes such as kVariant or a scalar kUser add nothing, so the argument is absent from the
    // call text.
    return call;
}

// Supplies a literal of fitting type where the signature names no input. Arrays get two elements,
// so that the literal is not a scalar.
std::string defaultText(std::string call, const IviComArg& arg) {
    const int code = arg.typeCode();
    if (code == kBool || code == kEnum || isNumber(code)) return std::move(call) + ", 0";
    if (code == kString) return std::move(call) + ", ''";
    if (code == kBool + kSafeArrayOffset) return std::move(call) + ", logical([0;0])";
    if (code == kString + kSafeArrayOffset) return std::move(call) + ", ['';'']";
    if (code == kEnum + kSafeArrayOffset || code == kUser + kSafeArrayOffset || code == kDouble + kSafeArrayOffset) {
        return std::move(call) + ", [0;0]";
    }
    if (isNumberArray(code)) return std::move(call) + ", " + typeNameOf(code - kSafeArrayOffset) + "([0;0])";
    return call;
}

WrapperText IviComMethod::wrapperText() const {
    WrapperText w;
    std::string inputNames;
    int outputCount = 0;
    bool varargin = false;
    for (const auto& a : args_) {
        if (a->in()) {
            if (a->out() || a->retval()) {
                // An argument that goes both ways gets no named parameter; varargin takes its
                // place in the signature, once for however many there are.
                varargin = true;
            } else {
                w.call = conversionText(std::move(w.call), *a);
                w.inputs += a->name() + "," + a->typeName() + ",";
                inputNames += ", " + a->name();
            }
        }
        if (a->out() || a->retval()) {
            w.outputs += (outputCount++ == 0 ? "[" : ", ") + a->name();
            // A pure output adds nothing to the call; only one that is also an input needs a
            // placeholder there.
            if (!a->retval() && a->in()) {
                w.call = defaultText(std::move(w.call), *a);
                w.inputs += "dummy," + a->typeName() + ",";
            }
        }
        w.retval = w.retval || a->retval();
    }
    // Closed before the signature is put together, because the signature copies this text.
    if (outputCount > 0) w.outputs += "] = ";
    w.signature = "function " + w.outputs + name() + "(obj" + inputNames;
    if (varargin) {
        w.signature += ", varargin";
    } else if (propertyGet_) {
        w.signature += ", varargin";
        w.call += ", _varargin_";
    }
    w.signature += ")";
    // Each piece starts with ", ", so the first separator is cut off. An input double x and a
    // two-way int32 y give ", double(x), 0", which becomes "double(x), 0".
    if (w.call.size() >= 2) w.call.erase(0, 2);
    return w;
}

krArray* IviComMethod::describeForInterface() const {
    const WrapperText w = wrapperText();
    krArray* cells = krCreateCellMatrix_730(1, 7);
    // The cell order is fixed: these five texts, then the retval flag, then the input list.
    const std::string* texts[] = {&name(), &help(), &w.signature, &w.outputs, &w.call};
    for (std::size_t i = 0; i < 5; ++i) krSetCell_730(cells, i, krCreateString(texts[i]->c_str()));
    krSetCell_730(cells, 5, krCreateLogicalScalar(w.retval));
    krSetCell_730(cells, 6, krCreateString(w.inputs.c_str()));
    return cells;
}

// Must add up the same six texts that describeForInterface stores; a text added there has to be
// added here as well.
DescriptionSize IviComMethod::describedSizeForInterface() const {
    const WrapperText w = wrapperText();
    return {0, 7, name().size() + help().size() + w.signature.size() + w.outputs.size() + w.call.size() +
                      w.inputs.size()};
}

}  // namespace korvel::ivi
