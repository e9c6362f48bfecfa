// Handle types behind the C interface's opaque pointers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capi/veq.h"
#include "dsp/buffer.h"
#include "dsp/vad/vad_shared.h"
#include "processor/energy_vad.h"
#include "processor/processor_core.h"
#include "runner/loaded_model.h"

struct VeqModel {
  std::shared_ptr<const runner::LoadedModel> model;
  std::string id;  // c_str() is the NUL-terminated id handed out
};

// Members are released bottom up: the core (and its runner) before the model it reads.
struct VeqProcessor {
  std::shared_ptr<const runner::LoadedModel> model;
  std::unique_ptr<processor::ProcessorCore> core;
};

struct VeqVad {
  std::shared_ptr<const runner::LoadedModel> model;
  // Absent until a successful initialize, then exactly block-size samples.
  std::optional<dsp::Buffer<float>> scratch;
  std::unique_ptr<processor::ProcessorCore> core;
};

struct VeqProcessorContext {
  processor::ProcessorSharedRef shared;
};

struct VeqEnergyVadContext {
  processor::EnergyVadSharedRef energy;
  processor::ProcessorSharedRef shared;
};

struct VeqVadContext {
  dsp::SharedRef<dsp::VadShared> vad;
  processor::ProcessorSharedRef shared;
};
