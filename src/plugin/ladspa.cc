// The LADSPA entry point: one descriptor per channel layout, both static.
#include <ladspa.h>

#include "plugin/ids.h"
#include "plugin/instance.h"
#include "plugin/ports.h"

namespace plugin {
namespace {

// Each port needs one direction flag and one kind flag, so these four cover every port of both
// plugins.
constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kControlOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;

// The four controls, after the audio ports. "latency" is the name hosts read the delay from. The
// outputs carry defaults too: sox asks every control port for a value or a default.
#define VEQ_CONTROL_DESCRIPTORS kControlIn, kControlIn, kControlOut, kControlOut
// Order matters in all three macros: entry i describes the control at index 2 * channels + i, as
// PortMap numbers them.
#define VEQ_CONTROL_NAMES "Enhancement level", "Bypass", "latency", "Speech probability"
// Level runs from 0 to 1 and defaults to 1, matching kDefaultLevel. Bypass is a toggle that starts
// off. Latency has only a lower bound, since it depends on the rate and the model.
#define VEQ_CONTROL_HINTS                                                                                  \
  {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_1, 0.0f, 1.0f},             \
      {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0.0f, 0.0f},                                           \
      {LADSPA_HINT_INTEGER | LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_DEFAULT_0, 0.0f, 0.0f},               \
      {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_0, 0.0f, 1.0f}

constexpr LADSPA_PortDescriptor kMonoPorts[] = {kAudioIn, kAudioOut, VEQ_CONTROL_DESCRIPTORS};
// Needs one name per port, in the same order as the descriptors.
const char* const kMonoNames[] = {"Input", "Output", VEQ_CONTROL_NAMES};
// Audio ports carry no hint, so their two zeros are not bounds.
constexpr LADSPA_PortRangeHint kMonoHints[] = {{0, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, VEQ_CONTROL_HINTS};

constexpr LADSPA_PortDescriptor kStereoPorts[] = {kAudioIn, kAudioIn, kAudioOut, kAudioOut, VEQ_CONTROL_DESCRIPTORS};
const char* const kStereoNames[] = {"Input L", "Input R", "Output L", "Output R", VEQ_CONTROL_NAMES};
constexpr LADSPA_PortRangeHint kStereoHints[] = {
    {0, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, VEQ_CONTROL_HINTS};

// Ties the tables to PortMap: 2 * 1 + 4 = 6 entries for mono and 2 * 2 + 4 = 8 for stereo. Adding
// a port on one side only stops the build.
static_assert(sizeof kMonoPorts / sizeof kMonoPorts[0] == port_map(Layout::Mono).count());
static_assert(sizeof kStereoPorts / sizeof kStereoPorts[0] == port_map(Layout::Stereo).count());
static_assert(sizeof kMonoHints / sizeof kMonoHints[0] == port_map(Layout::Mono).count());
static_assert(sizeof kStereoHints / sizeof kStereoHints[0] == port_map(Layout::Stereo).count());

// The handle is the pointer that instantiate() released, so the cast gets back the same type.
Instance* of(LADSPA_Handle h) { return static_cast<Instance*>(h); }

// The layout is a template argument because a plain C function pointer carries no state; each
// layout gets its own function.
template <Layout L>
LADSPA_Handle instantiate(const LADSPA_Descriptor*, unsigned long sample_rate) {
  // Ownership passes to the host until cleanup(). A failed create() gives a null handle, which
  // tells the host that instantiation failed.
  return Instance::create(L, static_cast<double>(sample_rate)).release();
}
void connect_port(LADSPA_Handle h, unsigned long port, LADSPA_Data* data) {
  // Where unsigned long has 64 bits, the cast alone would turn 4294967296 into port 0, so larger
  // indices are dropped.
  if (port <= UINT32_MAX) of(h)->connect(static_cast<uint32_t>(port), data);
}
void activate(LADSPA_Handle h) { of(h)->activate(); }
void run(LADSPA_Handle h, unsigned long count) { of(h)->run(count); }
void cleanup(LADSPA_Handle h) { delete of(h); }

// Fields in the header's order (the C header has no designated-initialiser guarantees to lean on).
LADSPA_Descriptor make(unsigned long id, const char* label, const char* name, unsigned long ports,
                       const LADSPA_PortDescriptor* descriptors, const char* const* names,
                       const LADSPA_PortRangeHint* hints, LADSPA_Handle (*inst)(const LADSPA_Descriptor*, unsigned long)) {
  // Zeroed first, so the optional callbacks not set below, such as deactivate and run_adding, stay
  // null, meaning absent.
  LADSPA_Descriptor d{};
  d.UniqueID = id;
  d.Label = label;
  // LADSPA_PROPERTY_INPLACE_BROKEN is left out because Instance::run() stages all inputs before
  // writing, so a host may share buffers.
  d.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
  d.Name = name;
  d.Maker = "veq_sdk";
  d.Copyright = "veq_sdk";
  d.PortCount = ports;
  // Only the pointers are stored, so the tables must live as long as the descriptor; here both are
  // static.
  d.PortDescriptors = descriptors;
  d.PortNames = names;
  d.PortRangeHints = hints;
  d.instantiate = inst;
  d.connect_port = &connect_port;
  d.activate = &activate;
  d.run = &run;
  d.cleanup = &cleanup;
  return d;
}

const LADSPA_Descriptor kMono = make(kLadspaIdMono, kLadspaLabelMono, "veq noise suppression (mono)",
                                     port_map(Layout::Mono).count(), kMonoPorts, kMonoNames, kMonoHints,
                                     &instantiate<Layout::Mono>);
const LADSPA_Descriptor kStereo = make(kLadspaIdStereo, kLadspaLabelStereo, "veq noise suppression (stereo)",
                                       port_map(Layout::Stereo).count(), kStereoPorts, kStereoNames, kStereoHints,
                                       &instantiate<Layout::Stereo>);

}  // namespace
}  // namespace plugin

// Hosts count up from index 0 until they get null, so the indices must have no gaps. C linkage
// keeps the symbol name they look up.
extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
  switch (index) {
    case 0: return &plugin::kMono;
    case 1: return &plugin::kStereo;
    default: return nullptr;
  }
}
