#pragma once
// Stand-in of the environment's module support library (zelkep.dll): the
// general exception whose message is formatted from a fixed text.
#include "zelutil.h"

class KORVEL_EXPORT ZLGeneralException : public ZLException {
public:
    // format is the caller's own fixed text; outside text (file names) goes
    // in the arguments only.
    ZLGeneralException(const char* identifier, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ZLGeneralException(const ZLGeneralException& other);
    ~ZLGeneralException() override;
};
