#include "downloader/model_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <memory>

#include "downloader/ascii.h"
#include "downloader/http_client.h"
#include "downloader/manifest_cache.h"
#include "downloader/settings.h"

namespace downloader {

namespace {

using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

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

 private:
  int fd_;
};

// Only a regular file counts as a copy already in place: a link or anything else planted under the
// target's name is replaced by the verified download, never read or written through.
bool is_regular_entry(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

std::string hex_text(const unsigned char* bytes, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
  }
  return text;
}

Expected<DigestPtr> new_sha256() {
  DigestPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return DownloadError::io("SHA-256 is not available");
  }
  return ctx;
}

std::string digest_text(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return hex_text(digest, len);
}

// Whether a valid copy of the entry is already at `target` (false when none is, or a bad one).
Expected<bool> valid_copy_at(const std::filesystem::path& target, std::string_view checksum) {
  if (!is_regular_entry(target)) return false;
  return verify_checksum(target, checksum);
}

}  // namespace

std::filesystem::path temp_download_path(const std::filesystem::path& target) {
  unsigned char random[8] = {};
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof random) {
    // No kernel randomness: the exclusive create still refuses anything planted under the name.
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(random, &now, sizeof random);
  }
  // The temporary adds 26 bytes to the name: a long stem is shortened (at a character boundary) so
  // that every name the file system takes for the target has a temporary too. The random part
  // keeps it unique; the suffix keeps it reserved.
  std::string suffix = ".";  // appended: GCC 12 warns falsely (-Wrestrict) on "..." + std::string&&
  suffix += hex_text(random, sizeof random);
  suffix += ".download";
  std::string stem = target.filename().string();
  if (stem.size() + suffix.size() > NAME_MAX) {
    size_t keep = NAME_MAX - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  std::filesystem::path out = target;
  out.replace_filename(stem + suffix);
  return out;
}

Expected<TempFile> TempFile::create_beside(const std::filesystem::path& target) {
  // A name taken by chance (or planted) is skipped; a few tries are plenty with 64 random bits.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = temp_download_path(target);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST || attempt == 7) return io_error("cannot create", path, errno);
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) remove_quietly(path_);
}

bool TempFile::write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool TempFile::finish() {
  // The rename must never expose a name whose bytes are not on the disk yet.
  bool ok = ::fdatasync(fd_) == 0;
  const int sync_errno = errno;
  // A delayed write error shows up in close.
  if (::close(fd_) != 0) ok = false;
  else if (!ok) errno = sync_errno;
  fd_ = -1;
  return ok;
}

bool TempFile::commit(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

Expected<bool> verify_checksum(const std::filesystem::path& path, std::string_view expected) {
  // Not blocking: a FIFO under the name must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return io_error("cannot open", path, errno);
  auto ctx = new_sha256();
  if (!ctx) return std::move(ctx).error();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot read", path, errno);
    }
    EVP_DigestUpdate(ctx.value().get(), buf, static_cast<size_t>(n));
  }
  return ascii_iequals(digest_text(ctx.value().get()), expected);
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_reserved_file_name(std::string_view name) { return name == kCacheFileName || name.ends_with(".download"); }

Expected<std::filesystem::path> download_model_file(const ManifestEntry& entry, const std::filesystem::path& dir,
                                                    const std::atomic<bool>* cancel) {
  // The name comes from the server: it must not reach outside the download directory.
  if (!is_plain_file_name(entry.filename)) {
    return DownloadError::io("model file name `" + entry.filename + "` from the manifest is not a plain file name");
  }
  // Nor may it name the cache file or a temporary file of another download.
  if (is_reserved_file_name(entry.filename)) {
    return DownloadError::io("model file name `" + entry.filename + "` from the manifest is reserved");
  }
  const std::filesystem::path target = dir / entry.filename;

  {
    auto ok = valid_copy_at(target, entry.checksum);
    if (!ok) return std::move(ok).error();
    if (ok.value()) return target;
  }

  auto created = TempFile::create_beside(target);
  if (!created) return std::move(created).error();
  TempFile temp = std::move(created).value();
  auto digest = new_sha256();
  if (!digest) return std::move(digest).error();
  EVP_MD_CTX* ctx = digest.value().get();

  int write_errno = 0;
  HttpGet get;
  get.url = base_url() + entry.file;
  get.headers.push_back(HttpHeader{"user-agent", user_agent()});
  get.cancel = cancel;
  get.body_sink = [&](const char* data, size_t size) {
    if (!temp.write_all(data, size)) {
      write_errno = errno;
      return false;
    }
    EVP_DigestUpdate(ctx, data, size);
    return true;
  };
  auto response = http_get(get);
  if (write_errno != 0) return io_error("cannot write", temp.path(), write_errno);
  if (!response) return DownloadError::file_download(std::move(response).error().text);
  if (!temp.finish()) return io_error("cannot write", temp.path(), errno);
  if (!ascii_iequals(digest_text(ctx), entry.checksum)) return DownloadError::checksum_mismatch();

  // Another caller may have put a valid copy in place meanwhile.
  {
    auto ok = valid_copy_at(target, entry.checksum);
    if (!ok) return std::move(ok).error();
    if (ok.value()) return target;
  }

  if (temp.commit(target)) return target;
  const int rename_errno = errno;
  auto ok = valid_copy_at(target, entry.checksum);
  if (!ok) return std::move(ok).error();
  if (ok.value()) return target;
  return DownloadError::io("cannot move " + temp.path().string() + " to " + target.string() + ": " +
                           system_text(rename_errno));
}

}  // namespace downloader
