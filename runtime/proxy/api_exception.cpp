/*
 * Defines apiException's destructor out of line, with the default behaviour.
 */
#include "proxy_internal.h"

apiException::~apiException() = default;
