#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cdn_server.h"
#include "downloader/model_file.h"

namespace downloader {
namespace {

using downloader_testing::sha256_hex;
using downloader_testing::TempDir;

TEST(TempDownloadPath, SiblingWithPidAndCounter) {
  const std::filesystem::path target = "/some/dir/m.veqmodel";
  const std::filesystem::path a = temp_download_path(target);
  const std::filesystem::path b = temp_download_path(target);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  const std::string prefix = "m.veqmodel." + std::to_string(getpid()) + ".";
  const std::string an = a.filename().string(), bn = b.filename().string();
  ASSERT_EQ(an.rfind(prefix, 0), 0u) << an;
  ASSERT_EQ(bn.rfind(prefix, 0), 0u) << bn;
  ASSERT_TRUE(an.ends_with(".download"));
  const uint64_t na = std::stoull(an.substr(prefix.size()));
  const uint64_t nb = std::stoull(bn.substr(prefix.size()));
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(an, prefix + std::to_string(na) + ".download");
}

TEST(VerifyChecksum, CaseInsensitiveExactLength) {
  TempDir dir;
  const auto file = dir.path() / "f";
  const std::string bytes(20000, 'q');  // more than one read chunk
  downloader_testing::write_file(file, bytes);
  const std::string hex = sha256_hex(bytes);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string expected;
    bool match;
  } cases[] = {{hex, true}, {upper, true}, {" " + hex, false}, {hex + "\n", false}, {hex.substr(0, 63), false},
               {std::string(64, '0'), false}, {"", false}};
  for (const auto& c : cases) {
    auto r = verify_checksum(file, c.expected);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.match) << "'" << c.expected << "'";
  }

  const auto empty = dir.path() / "empty";
  downloader_testing::write_file(empty, "");
  auto e = verify_checksum(empty, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e.value());

  auto missing = verify_checksum(dir.path() / "nope", hex);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DownloadErrorKind::Io);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();
}

TEST(PlainFileName, RefusesNamesThatLeaveTheDirectory) {
  for (const char* ok : {"m.veqmodel", ".hidden", "a..b", "...", "x y"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../m"),
                                std::string("/etc/passwd"), std::string("sub/m"), std::string("a\\b"),
                                std::string("m\0x", 3)}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace downloader
