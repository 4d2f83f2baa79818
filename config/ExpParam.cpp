#include "config/ExpParam.h"

// Every default lives with its field in the header.
_ExpParam::_ExpParam() = default;
