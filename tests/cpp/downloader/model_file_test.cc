/*
 * Checks how downloads are handled on disk, mostly against real entries in a temporary directory.
 * The temporary-file tests follow one path: create the file beside its target, write, finish, then
 * commit it onto the target's name; one dropped without a commit must leave nothing behind. The
 * other tests cover how temporary names are built, how a file's SHA-256 is compared with expected
 * text, and which names are reserved or refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdn_server.h"
#include "downloader/model_file.h"

namespace downloader {
namespace {

using downloader_testing::sha256_hex;
using downloader_testing::TempDir;

TEST(TempDownloadPath, UnpredictableSibling) {
  const std::filesystem::path target = "/some/dir/m.veqmodel";
  const std::filesystem::path a = temp_download_path(target);
  const std::filesystem::path b = temp_download_path(target);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  EXPECT_NE(a, b);
  for (const std::string& name : {a.filename().string(), b.filename().string()}) {
    // The parts add up to 11 + 16 + 9 = 36 characters. The substr(11, 16) below relies on that
    // split, so the length is asserted first.
    ASSERT_EQ(name.size(), std::string("m.veqmodel.").size() + 16 + std::string(".download").size()) << name;
    EXPECT_EQ(name.rfind("m.veqmodel.", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".download")) << name;
    EXPECT_EQ(name.substr(11, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
}

// Every name the file system takes for the model has a temporary beside it: long stems are
// shortened (never inside a UTF-8 character), the random part and the reserved suffix stay.
TEST(TempDownloadPath, LongNamesGetShortenedTemporaries) {
  TempDir dir;
  const std::string e_acute = "\xc3\xa9";
  // The dot, 16 random digits and .download take 26 bytes, so 229 is the longest stem that fits a
  // 255-byte name and 230 the first that must be cut. In the last two names a cut after byte 229
  // falls inside the two-byte character, which forces a shorter stem, and then right before it.
  const std::vector<std::string> names = {std::string(229, 'a'), std::string(230, 'a'), std::string(255, 'a'),
                                          std::string(228, 'a') + e_acute + std::string(25, 'b'),
                                          std::string(229, 'a') + e_acute + std::string(24, 'b')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::filesystem::path target = dir.path() / name;
    const std::string temp = temp_download_path(target).filename().string();
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(temp.ends_with(".download"));
    const std::string stem = temp.substr(0, temp.size() - 26);
    EXPECT_EQ(name.rfind(stem, 0), 0u);
    // 0xc3 is the first byte of the two-byte character; a stem ending in it would have split the
    // character.
    EXPECT_NE(static_cast<unsigned char>(stem.back()), 0xc3u);
    auto t = TempFile::create_beside(target);
    ASSERT_TRUE(t.ok()) << t.error().message();
    ASSERT_TRUE(t.value().write_all("x", 1));
    ASSERT_TRUE(t.value().finish());
    ASSERT_TRUE(t.value().commit(target));
    EXPECT_EQ(downloader_testing::read_file(target), "x");
  }
}

TEST(TempFile, NeverOpensAnExistingEntryAndRemovesItselfUnlessCommitted) {
  TempDir dir;
  const auto target = dir.path() / "m.veqmodel";
  const auto victim = dir.path() / "victim";
  downloader_testing::write_file(victim, "precious");
  std::filesystem::path left;
  {
    auto t = TempFile::create_beside(target);
    ASSERT_TRUE(t.ok()) << t.error().message();
    left = t.value().path();
    EXPECT_EQ(left.parent_path(), dir.path());
    // What another process plants under the name afterwards is not this file.
    ASSERT_TRUE(std::filesystem::remove(left));
    std::filesystem::create_symlink(victim, left);
    // The write has to reach the file opened at creation, not whatever its name leads to now;
    // through the planted link it would overwrite victim.
    ASSERT_TRUE(t.value().write_all("x", 1));
  }
  // The destructor removes the entry (here the planted link), never what it points to.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(left)));
  EXPECT_EQ(downloader_testing::read_file(victim), "precious");

  auto t = TempFile::create_beside(target);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.value().write_all("new", 3));
  ASSERT_TRUE(t.value().finish());
  ASSERT_TRUE(t.value().commit(target));
  EXPECT_EQ(downloader_testing::read_file(target), "new");
}

TEST(VerifyChecksum, CaseInsensitiveExactLength) {
  TempDir dir;
  const auto file = dir.path() / "f";
  const std::string bytes(20000, 'q');  // more than one read chunk
  downloader_testing::write_file(file, bytes);
  const std::string hex = sha256_hex(bytes);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A wrong or malformed expectation gives a plain false, not an error: surrounding whitespace is
  // not trimmed, and a 63-digit prefix is no match.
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
  // The SHA-256 of zero bytes, in upper case: an empty file is hashed like any other.
  auto e = verify_checksum(empty, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e.value());

  // A file that cannot be opened is an error, so callers can tell it from a mismatch.
  auto missing = verify_checksum(dir.path() / "nope", hex);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DownloadErrorKind::Io);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();
}

TEST(PlainFileName, ReservedNames) {
  for (const char* name : {".manifest-cache.json", "m.download", "m.veqmodel.0123456789abcdef.download", ".download"}) {
    EXPECT_TRUE(is_reserved_file_name(name)) << name;
  }
  // The reserved suffix counts only at the end of the name and with its dot.
  for (const char* name : {"m.veqmodel", ".manifest-cache.json.bak", "m.download.veqmodel", "download"}) {
    EXPECT_FALSE(is_reserved_file_name(name)) << name;
  }
}

TEST(PlainFileName, RefusesNamesThatLeaveTheDirectory) {
  for (const char* ok : {"m.veqmodel", ".hidden", "a..b", "...", "x y"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  // The explicit length 3 keeps the NUL inside the string; from the literal alone it would be just
  // "m", a plain name.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../m"),
                                std::string("/etc/passwd"), std::string("sub/m"), std::string("a\\b"),
                                std::string("m\0x", 3)}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace downloader
