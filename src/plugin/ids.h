// Names under which hosts find the plugins; the strings come from src/plugin/CMakeLists.txt, which
// writes the same ones into the LV2 bundle.
#pragma once

namespace plugin {

inline constexpr char kLadspaLabelMono[] = VEQ_LADSPA_LABEL_MONO;
inline constexpr char kLadspaLabelStereo[] = VEQ_LADSPA_LABEL_STEREO;
// Not from the LADSPA registry: numbers in a range no public plugin set is known to use.
inline constexpr unsigned long kLadspaIdMono = 4718801;
inline constexpr unsigned long kLadspaIdStereo = 4718802;

inline constexpr char kLv2UriMono[] = VEQ_LV2_URI_MONO;
inline constexpr char kLv2UriStereo[] = VEQ_LV2_URI_STEREO;

}  // namespace plugin
