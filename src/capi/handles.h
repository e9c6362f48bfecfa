// Handle types behind the C interface's opaque pointers.
#pragma once

#include <memory>
#include <string>

#include "capi/veq.h"
#include "runner/loaded_model.h"

struct VeqModel {
  std::shared_ptr<const runner::LoadedModel> model;
  std::string id;  // c_str() is the NUL-terminated id handed out
};
