// Two small hosts for the plugin file: LADSPA through dlopen and ladspa_descriptor, LV2 through
// lilv (the bundle in the build folder). Both drive an instance through the same interface.
#pragma once

#include <dlfcn.h>
#include <ladspa.h>
#include <lilv/lilv.h>

#include <cstdint>
#include <memory>
#include <string>

namespace plugin_testing {

// One plugin instance. connect only hands over an address that later run calls read or write, so
// the buffer must stay valid until the port is connected elsewhere or the instance is destroyed.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual void connect(uint32_t port, float* data) = 0;
  virtual void activate() = 0;
  virtual void run(uint32_t count) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual const char* name() const = 0;
  // Null when the plugin refuses the rate.
  virtual std::unique_ptr<Instance> instantiate(uint32_t channels, double sample_rate) = 0;
};

// Owns the handle but not the descriptor, which lives in the library that LadspaHost closes.
// Instances must therefore be destroyed before their host.
class LadspaInstance final : public Instance {
 public:
  LadspaInstance(const LADSPA_Descriptor* d, LADSPA_Handle h) : d_(d), h_(h) {}
  ~LadspaInstance() override {
    // LADSPA lets a plugin leave activate and deactivate null, and deactivate belongs only after
    // an activate, hence the flag. cleanup ends the handle's life, so it comes last.
    if (d_->deactivate != nullptr && active_) d_->deactivate(h_);
    d_->cleanup(h_);
  }
  void connect(uint32_t port, float* data) override { d_->connect_port(h_, port, data); }
  void activate() override {
    if (d_->activate != nullptr) d_->activate(h_);
    active_ = true;
  }
  void run(uint32_t count) override { d_->run(h_, count); }

 private:
  const LADSPA_Descriptor* d_;
  LADSPA_Handle h_;
  bool active_ = false;
};

class LadspaHost final : public Host {
 public:
  explicit LadspaHost(const std::string& file) {
    // RTLD_NOW resolves the symbols here, so an unresolved one makes dlopen fail instead of a
    // later call. After a failure both descriptors stay null and loaded() is false.
    lib_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib_, "ladspa_descriptor"));
    if (entry == nullptr) return;
    // The entry function returns null past the last plugin, which ends the loop. Matching by label
    // keeps the plugins' order in the library irrelevant.
    for (unsigned long i = 0; const LADSPA_Descriptor* d = entry(i); ++i) {
      if (std::string(d->Label) == VEQ_LADSPA_LABEL_MONO) mono_ = d;
      if (std::string(d->Label) == VEQ_LADSPA_LABEL_STEREO) stereo_ = d;
    }
  }
  ~LadspaHost() override {
    if (lib_ != nullptr) dlclose(lib_);
  }
  // Has to hold before instantiate is called, since that dereferences the chosen descriptor.
  bool loaded() const { return mono_ != nullptr && stereo_ != nullptr; }
  const LADSPA_Descriptor* descriptor(uint32_t channels) const { return channels == 1 ? mono_ : stereo_; }
  const char* name() const override { return "LADSPA"; }
  std::unique_ptr<Instance> instantiate(uint32_t channels, double sample_rate) override {
    const LADSPA_Descriptor* d = descriptor(channels);
    // LADSPA takes a whole-number rate, so the cast drops any fraction.
    LADSPA_Handle h = d->instantiate(d, static_cast<unsigned long>(sample_rate));
    if (h == nullptr) return nullptr;
    return std::make_unique<LadspaInstance>(d, h);
  }

 private:
  void* lib_ = nullptr;
  const LADSPA_Descriptor* mono_ = nullptr;
  const LADSPA_Descriptor* stereo_ = nullptr;
};

class Lv2Instance final : public Instance {
 public:
  explicit Lv2Instance(LilvInstance* i) : i_(i) {}
  ~Lv2Instance() override {
    if (active_) lilv_instance_deactivate(i_);
    lilv_instance_free(i_);
  }
  void connect(uint32_t port, float* data) override { lilv_instance_connect_port(i_, port, data); }
  void activate() override {
    lilv_instance_activate(i_);
    active_ = true;
  }
  void run(uint32_t count) override { lilv_instance_run(i_, count); }

 private:
  LilvInstance* i_;
  bool active_ = false;
};

class Lv2Host final : public Host {
 public:
  explicit Lv2Host(const std::string& bundle_dir) : world_(lilv_world_new()) {
    // Only our bundle: whatever else the machine has installed stays out of the test.
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, (bundle_dir + "/").c_str());
    // lilv expects a bundle URI to end in a slash, which is why one is appended to the directory
    // above.
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
    const LilvPlugins* all = lilv_world_get_all_plugins(world_);
    mono_ = find(all, VEQ_LV2_URI_MONO);
    stereo_ = find(all, VEQ_LV2_URI_STEREO);
  }
  // The plugins behind mono_ and stereo_ belong to the world and go with it, so instances have to
  // be gone first.
  ~Lv2Host() override { lilv_world_free(world_); }
  bool loaded() const { return mono_ != nullptr && stereo_ != nullptr; }
  const LilvPlugin* plugin(uint32_t channels) const { return channels == 1 ? mono_ : stereo_; }
  LilvWorld* world() const { return world_; }
  const char* name() const override { return "LV2"; }
  std::unique_ptr<Instance> instantiate(uint32_t channels, double sample_rate) override {
    // The rate stays a double, so fractions and non-finite values reach the plugin. The null
    // argument means that no host features are offered.
    LilvInstance* i = lilv_plugin_instantiate(plugin(channels), sample_rate, nullptr);
    if (i == nullptr) return nullptr;
    return std::make_unique<Lv2Instance>(i);
  }

 private:
  // The node is needed only for the lookup and is freed here, while the plugin returned belongs to
  // the world. The result is null when the bundle has no plugin with this URI.
  const LilvPlugin* find(const LilvPlugins* all, const char* uri) {
    LilvNode* node = lilv_new_uri(world_, uri);
    const LilvPlugin* p = lilv_plugins_get_by_uri(all, node);
    lilv_node_free(node);
    return p;
  }

  LilvWorld* world_;
  const LilvPlugin* mono_ = nullptr;
  const LilvPlugin* stereo_ = nullptr;
};

}  // namespace plugin_testing
