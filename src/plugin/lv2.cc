// The LV2 entry point; the bundle's veq.ttl describes the same ports in the same order.
#include <lv2/core/lv2.h>

#include "plugin/ids.h"
#include "plugin/instance.h"
#include "plugin/ports.h"

namespace plugin {
namespace {

// Valid only for handles from instantiate() that have not yet gone to cleanup().
Instance* of(LV2_Handle h) { return static_cast<Instance*>(h); }

// The bundle path and host features are ignored, as the model comes from the environment or the
// binary itself.
template <Layout L>
LV2_Handle instantiate(const LV2_Descriptor*, double sample_rate, const char*, const LV2_Feature* const*) {
  return Instance::create(L, sample_rate).release();
}
// The cast holds because audio and control ports alike are buffers of float.
void connect_port(LV2_Handle h, uint32_t port, void* data) { of(h)->connect(port, static_cast<float*>(data)); }
void activate(LV2_Handle h) { of(h)->activate(); }
void run(LV2_Handle h, uint32_t count) { of(h)->run(count); }
void cleanup(LV2_Handle h) { delete of(h); }
const void* extension_data(const char*) { return nullptr; }

// Initialised by position in the header's order; the null is deactivate, which has nothing to do
// here.
const LV2_Descriptor kMono = {kLv2UriMono, &instantiate<Layout::Mono>, &connect_port, &activate, &run,
                              nullptr,     &cleanup,                   &extension_data};
const LV2_Descriptor kStereo = {kLv2UriStereo, &instantiate<Layout::Stereo>, &connect_port, &activate, &run,
                                nullptr,       &cleanup,                     &extension_data};

}  // namespace
}  // namespace plugin

// Hosts match plugins by URI, so the order here is free, but the indices must run without gaps up
// to the null.
extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  switch (index) {
    case 0: return &plugin::kMono;
    case 1: return &plugin::kStereo;
    default: return nullptr;
  }
}
