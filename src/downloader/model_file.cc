#include "downloader/model_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "downloader/http_client.h"
#include "downloader/settings.h"

namespace downloader {

namespace {

std::atomic<uint64_t> g_temp_file_counter{0};

std::string system_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

DownloadError io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return DownloadError::io(std::string(what) + " " + path.string() + ": " + system_text(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a delayed write error shows up here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

std::optional<DownloadError> write_file(const std::filesystem::path& path, const std::string& bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return io_error("cannot create", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (fd.close() != 0) return io_error("cannot write", path, errno);
  return std::nullopt;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path temp_download_path(const std::filesystem::path& target) {
  const uint64_t n = g_temp_file_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string name = target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(n) +
                           ".download";
  std::filesystem::path out = target;
  out.replace_filename(name);
  return out;
}

Expected<bool> verify_checksum(const std::filesystem::path& path, std::string_view expected) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return io_error("cannot open", path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return DownloadError::io("SHA-256 is not available");
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot read", path, errno);
    }
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return ascii_iequals(text, expected);
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Expected<std::filesystem::path> download_model_file(const ManifestEntry& entry, const std::filesystem::path& dir) {
  // The name comes from the server: it must not reach outside the download directory.
  if (!is_plain_file_name(entry.filename)) {
    return DownloadError::io("model file name `" + entry.filename + "` from the manifest is not a plain file name");
  }
  const std::filesystem::path target = dir / entry.filename;

  if (path_exists(target)) {
    auto ok = verify_checksum(target, entry.checksum);
    if (!ok) return std::move(ok).error();
    if (ok.value()) return target;
  }

  HttpGet get;
  get.url = base_url() + entry.file;
  get.headers.push_back(HttpHeader{"user-agent", user_agent()});
  auto response = http_get(get);
  if (!response) return DownloadError::file_download(std::move(response).error().text);

  const std::filesystem::path temp = temp_download_path(target);
  if (auto err = write_file(temp, response.value().body)) return *err;
  response.value().body = std::string();

  auto verified = verify_checksum(temp, entry.checksum);
  if (!verified) return std::move(verified).error();
  if (!verified.value()) {
    remove_quietly(temp);
    return DownloadError::checksum_mismatch();
  }

  // Another caller may have put a valid copy in place meanwhile.
  if (path_exists(target)) {
    auto ok = verify_checksum(target, entry.checksum);
    if (!ok) return std::move(ok).error();
    if (ok.value()) {
      remove_quietly(temp);
      return target;
    }
  }

  if (::rename(temp.c_str(), target.c_str()) == 0) return target;
  const int rename_errno = errno;
  if (path_exists(target)) {
    auto ok = verify_checksum(target, entry.checksum);
    if (!ok) return std::move(ok).error();
    if (ok.value()) {
      remove_quietly(temp);
      return target;
    }
  }
  remove_quietly(temp);
  return DownloadError::io("cannot move " + temp.string() + " to " + target.string() + ": " + system_text(rename_errno));
}

}  // namespace downloader
