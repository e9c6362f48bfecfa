#include "plugin/model_data.h"

// The file's bytes go in through the assembler, so that the compiler never parses megabytes of
// initialiser. VEQ_PLUGIN_MODEL_SHA256 (the file's hash, on the command line) is there so that a
// compiler cache sees a changed model as a changed source.
#if !defined(VEQ_PLUGIN_MODEL_FILE) || !defined(VEQ_PLUGIN_MODEL_SHA256)
#error "VEQ_PLUGIN_MODEL_FILE and VEQ_PLUGIN_MODEL_SHA256 come from src/plugin/CMakeLists.txt"
#endif

asm(".pushsection .rodata.veq_plugin_model,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl veq_plugin_model_begin\n"
    ".hidden veq_plugin_model_begin\n"
    ".type veq_plugin_model_begin, @object\n"
    "veq_plugin_model_begin:\n"
    ".incbin \"" VEQ_PLUGIN_MODEL_FILE "\"\n"
    ".globl veq_plugin_model_end\n"
    ".hidden veq_plugin_model_end\n"
    "veq_plugin_model_end:\n"
    ".size veq_plugin_model_begin, veq_plugin_model_end - veq_plugin_model_begin\n"
    ".popsection\n");

extern "C" {
extern const uint8_t veq_plugin_model_begin[] __attribute__((visibility("hidden")));
extern const uint8_t veq_plugin_model_end[] __attribute__((visibility("hidden")));
}

namespace plugin {

std::span<const uint8_t> embedded_model() {
  return {veq_plugin_model_begin, static_cast<size_t>(veq_plugin_model_end - veq_plugin_model_begin)};
}

}  // namespace plugin
