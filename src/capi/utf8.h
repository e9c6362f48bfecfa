#pragma once

#include <string_view>

#include "common/utf8.h"

namespace capi {

using veq::is_valid_utf8;

}  // namespace capi
