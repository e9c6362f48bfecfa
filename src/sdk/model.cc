/*
 * Opens, queries and downloads models through the C interface and the downloader, copying returned
 * text into std::string. The id and version queries report no failure but fall back to a fixed
 * word, while the two optimal-value queries panic on any non-zero code.
 */
#include "sdk/model.h"

#include "common/utf8.h"
#include "downloader/downloader.h"

namespace sdk {

Outcome<VeqModel*> model_create_from_file(const std::string& path) {
  // A C string ends at its first NUL, so a path of "a", NUL, "b" would otherwise open "a".
  if (path.find('\0') != std::string::npos) return SdkError(ErrorKind::FilePathInvalid);
  VeqModel* model = nullptr;
  Status status = handle_error(veq_model_create_from_file(&model, path.c_str()));
  VEQ_TRY(status);
  if (model == nullptr) return Panic{kNullHandlePanic};
  return model;
}

std::string model_get_id(const VeqModel* model) {
  const char* id = veq_model_get_id(model);
  // The null test must come first, since building a std::string from a null pointer is undefined.
  if (id == nullptr || !veq::is_valid_utf8(id)) return "unknown";
  return id;
}

Outcome<uint32_t> model_get_optimal_sample_rate(const VeqModel* model) {
  uint32_t rate = 0;
  Status status =
      expect_success("veq_model_get_optimal_sample_rate", veq_model_get_optimal_sample_rate(model, &rate));
  VEQ_TRY(status);
  return rate;
}

Outcome<size_t> model_get_optimal_block_size(const VeqModel* model, uint32_t sample_rate) {
  size_t block = 0;
  Status status = expect_success("veq_model_get_optimal_block_size",
                                 veq_model_get_optimal_block_size(model, sample_rate, &block));
  VEQ_TRY(status);
  return block;
}

std::string sdk_version() {
  const char* v = veq_get_sdk_version();
  if (v == nullptr || !veq::is_valid_utf8(v)) return "unknown";
  return v;
}

Outcome<std::string> download_model(const std::string& model_id, const std::string& download_dir,
                                    const std::atomic<bool>* cancel) {
  auto path = downloader::download_model(model_id, download_dir, cancel);
  // The downloader's own error type stops here; only its text goes on, as the error's details.
  if (!path.ok()) return SdkError::model_download(path.error().message());
  return path.value().string();
}

}  // namespace sdk
