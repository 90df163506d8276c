// The texts of the wrapper function the instrument toolbox builds for every
// driver method: signature, output part, call text and input list.
#include "ivi_entries.h"
#include "ivi_types.h"

namespace korvel::ivi {

namespace {

bool isNumber(int code) { return code >= kUint8 && code <= kDouble; }
bool isNumberArray(int code) { return isNumber(code - kSafeArrayOffset); }

}  // namespace

std::string conversionText(std::string call, const IviComArg& arg) {
    const int code = arg.typeCode();
    const std::string& name = arg.name();
    if (code == kBool || code == kBool + kSafeArrayOffset) return call + ", logical(" + name + ")";
    if (isNumber(code)) return call + ", " + typeNameOf(code) + "(" + name + ")";
    // A safe array of doubles goes as it is, those of other numbers converted.
    if (code == kDouble + kSafeArrayOffset) return call + ", " + name;
    if (isNumberArray(code)) return call + ", " + typeNameOf(code - kSafeArrayOffset) + "(" + name + ")";
    if (code == kString || code == kEnum || code == kString + kSafeArrayOffset ||
        code == kEnum + kSafeArrayOffset || code == kUser + kSafeArrayOffset) {
        return call + ", " + name;
    }
    return call;
}

std::string defaultText(std::string call, const IviComArg& arg) {
    const int code = arg.typeCode();
    if (code == kBool || code == kEnum || isNumber(code)) return call + ", 0";
    if (code == kString) return call + ", ''";
    if (code == kBool + kSafeArrayOffset) return call + ", logical([0;0])";
    if (code == kString + kSafeArrayOffset) return call + ", ['';'']";
    if (code == kEnum + kSafeArrayOffset || code == kUser + kSafeArrayOffset || code == kDouble + kSafeArrayOffset) {
        return call + ", [0;0]";
    }
    if (isNumberArray(code)) return call + ", " + typeNameOf(code - kSafeArrayOffset) + "([0;0])";
    return call;
}

krArray* IviComMethod::describeForInterface() const {
    std::string outputs, call, list, inputs;
    int outputCount = 0;
    bool varargin = false, anyRetval = false;
    for (const auto& a : args_) {
        if (a->in()) {
            if (a->out() || a->retval()) {
                varargin = true;
            } else {
                call = conversionText(std::move(call), *a);
                list += a->name() + "," + a->typeName() + ",";
                inputs += ", " + a->name();
            }
        }
        if (a->out() || a->retval()) {
            outputs += (outputCount++ == 0 ? "[" : ", ") + a->name();
            if (!a->retval() && a->in()) {
                call = defaultText(std::move(call), *a);
                list += "dummy," + a->typeName() + ",";
            }
        }
        anyRetval = anyRetval || a->retval();
    }
    if (outputCount > 0) outputs += "] = ";
    std::string signature = "function " + outputs + name() + "(obj" + inputs;
    if (varargin) {
        signature += ", varargin";
    } else if (propertyGet_) {
        signature += ", varargin";
        call += ", _varargin_";
    }
    signature += ")";
    if (call.size() >= 2) call.erase(0, 2);

    krArray* cells = krCreateCellMatrix_730(1, 7);
    const std::string texts[] = {name(), help(), signature, outputs, call};
    for (std::size_t i = 0; i < 5; ++i) krSetCell_730(cells, i, krCreateString(texts[i].c_str()));
    krSetCell_730(cells, 5, krCreateLogicalScalar(anyRetval));
    krSetCell_730(cells, 6, krCreateString(list.c_str()));
    return cells;
}

}  // namespace korvel::ivi
