/*
 * Checks how manifest JSON is read, how a model version is looked up in it, how a cached copy with
 * its freshness data is written and read back, and how a Cache-Control header becomes a lifetime.
 * The tests share no state: each builds its own input, calls the function and compares the result.
 * Error texts are compared in full, so wording, line and column are all part of what callers can
 * rely on. Calls that can fail return a result whose ok() is asserted before its value or error is
 * used.
 */
#include <gtest/gtest.h>

#include <string>

#include "downloader/manifest.h"
#include "downloader/manifest_cache.h"

namespace downloader {
namespace {

// One input and its expected outcome. The text is a std::string because the deep nesting input is
// built at run time.
struct ParseCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted
};

TEST(ManifestReader, AcceptsAndRejectsWithPosition) {
  // The brackets balance, so depth alone makes this input fail. Five characters precede them,
  // which puts the 128th '[' at column 133, the position expected below. The value sits under an
  // unknown key, so the limit also covers values that are skipped.
  const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"models\":{}}";
  // Columns count the characters consumed on the current line, so empty input reports column 0. A
  // missing field is reported at the brace that closes its object: in the "missing checksum" row
  // the entry's closing brace is character 60. Unknown keys are accepted, but their values must
  // still be valid JSON, as the "bad number" and "bare word" rows show. Objects with fixed fields
  // may also be given as arrays in field order, while maps such as models may not.
  const ParseCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only ws", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing text", "{\"models\":{}} x", "trailing characters at line 1 column 15"},
      {"missing models", "{}", "missing field `models` at line 1 column 2"},
      {"missing versions", "{\"models\":{\"m\":{}}}", "missing field `versions` at line 1 column 17"},
      {"missing checksum", "{\"models\":{\"m\":{\"versions\":{\"v7\":{\"file\":\"a\",\"filename\":\"b\"}}}}}",
       "missing field `checksum` at line 1 column 60"},
      {"file as number", "{\"models\":{\"m\":{\"versions\":{\"v7\":{\"file\":5,\"filename\":\"b\",\"checksum\":\"c\"}}}}}",
       "invalid type: integer `5`, expected a string at line 1 column 42"},
      {"file as float", "{\"models\":{\"m\":{\"versions\":{\"v7\":{\"file\":-1.5e0}}}}}",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 47"},
      {"file as null", "{\"models\":{\"m\":{\"versions\":{\"v7\":{\"file\":null}}}}}",
       "invalid type: null, expected a string at line 1 column 45"},
      {"empty array", "[]", "invalid length 0, expected struct Manifest with 1 element at line 1 column 2"},
      {"array too long", "[{},{}]", "trailing characters at line 1 column 5"},
      {"top-level string", "\"x\"", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
      {"models as array", "{\"models\":[]}", "invalid type: sequence, expected a map at line 1 column 10"},
      {"duplicate field", "{\"models\":{},\"models\":{}}", "duplicate field `models` at line 1 column 21"},
      {"entry short array", "{\"models\":{\"m\":{\"versions\":{\"v7\":[\"a\",\"b\"]}}}}",
       "invalid length 2, expected struct ModelMetadata with 3 elements at line 1 column 42"},
      {"model as bool", "{\"models\":{\"m\":true}}", "invalid type: boolean `true`, expected struct Model at line 1 column 19"},
      {"missing colon", "{\n  \"models\": {\n    \"m\" {}\n  }\n}", "expected `:` at line 3 column 9"},
      {"missing comma", "{\"models\":{}\n\"x\":1}", "expected `,` or `}` at line 2 column 1"},
      {"trailing comma", "{\"models\":{},}", "trailing comma at line 1 column 14"},
      {"unterminated", "{\"models\":{\"m", "EOF while parsing a string at line 1 column 13"},
      {"bad escape", "{\"models\":{\"\\q\":{}}}", "invalid escape at line 1 column 14"},
      {"raw control char", "{\"models\":{\"a\tb\":{}}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"lone surrogate", "{\"models\":{\"\\ud800\":{}}}", "lone leading surrogate in hex escape at line 1 column 18"},
      {"bad number", "{\"x\":01,\"models\":{}}", "invalid number at line 1 column 7"},
      {"bare word", "{\"x\":nope,\"models\":{}}", "expected ident at line 1 column 7"},
      {"deep nesting", deep, "recursion limit exceeded at line 1 column 133"},
      {"extra keys anywhere",
       "{\"about\":{\"a\":[1,2.5e3,null,true]},\"models\":{\"m\":{\"note\":\"x\",\"versions\":{\"v7\":{\"file\":\"f\","
       "\"filename\":\"n\",\"checksum\":\"c\",\"description\":{\"k\":[]}}}}}}",
       nullptr},
      {"entry as array", "{\"models\":{\"m\":{\"versions\":{\"v7\":[\"f\",\"n\",\"c\"]}}}}", nullptr},
      {"whole manifest as arrays", "[{\"m\":[{\"v7\":[\"f\",\"n\",\"c\"]}]}]", nullptr},
      {"white space around", " \r\n\t{\"models\":{}} \n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text);
    } else {
      // Must be an ASSERT because error() is read next. One wrongly accepted input therefore ends
      // the test, and the later rows do not run.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
}

// A repeated model id is legal and the later one counts, unlike a repeated struct field such as
// `models`, which is rejected as a duplicate.
TEST(ManifestReader, UnescapesAndLaterDuplicatesWin) {
  auto r = parse_manifest(
      "{\"models\":{\"m\":{\"versions\":{\"v7\":{\"file\":\"old\",\"filename\":\"n\",\"checksum\":\"c\"}}},"
      "\"m\":{\"versions\":{\"v7\":{\"file\":\"a\\/b\\u00e9\\ud83d\\ude00\\n\",\"filename\":\"n\",\"checksum\":\"c\"}}}}}");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r.value().models.size(), 1u);
  EXPECT_EQ(r.value().models.at("m").versions.at("v7").file, "a/b\xC3\xA9\xF0\x9F\x98\x80\n");
}

// The number 7 is matched as the text key "v7". The model "old" has "v6", "v07" and "v8", so it
// misses even though "v07" has the same numeric value. Model ids must match exactly, including
// case and leading spaces.
TEST(FindModelVersion, LooksUpExactIdAndVersionKey) {
  auto parsed = parse_manifest(
      "{\"models\":{"
      "\"sefra-l-16khz\":{\"versions\":{\"v7\":{\"file\":\"f7\",\"filename\":\"n7\",\"checksum\":\"c7\"}}},"
      "\"old\":{\"versions\":{\"v6\":{\"file\":\"a\",\"filename\":\"b\",\"checksum\":\"c\"},"
      "\"v07\":{\"file\":\"a\",\"filename\":\"b\",\"checksum\":\"c\"},"
      "\"v8\":{\"file\":\"a\",\"filename\":\"b\",\"checksum\":\"c\"}}}}}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const Manifest& m = parsed.value();

  auto hit = find_model_version(m, "sefra-l-16khz", 7);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit.value(), (ManifestEntry{"f7", "n7", "c7"}));

  // An unknown model and a known model without the wanted version give different messages.
  struct Miss {
    const char* id;
    const char* message;
  } misses[] = {
      {"SEFRA-L-16KHZ", "Model `SEFRA-L-16KHZ` not found in manifest"},
      {" sefra-l-16khz", "Model ` sefra-l-16khz` not found in manifest"},
      {"old", "Model `old` missing compatible version v7"},
  };
  for (const auto& c : misses) {
    auto r = find_model_version(m, c.id, 7);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CachedManifestFile, WritesCompactSortedAndReadsBack) {
  CachedManifest c;
  c.fetched_at = 1700000000;
  c.max_age = 300;
  c.etag = "\"abc\"";
  // Braced entries are in the order file, filename, checksum.
  c.manifest.models["b"].versions["v7"] = {"b/7", "b.veqmodel", "00"};
  c.manifest.models["a"].versions["v8"] = {"a/8", "a8", "11"};
  // Keys sort as text, so "v10" comes before "v8" in the output although it is added later. The
  // quote and the 0x01 byte exercise escaping.
  c.manifest.models["a"].versions["v10"] = {"a/\"10\"\x01", "a10", "22"};
  const std::string text = serialize_cached_manifest(c);
  EXPECT_EQ(text,
            "{\"fetched_at\":1700000000,\"max_age\":300,\"etag\":\"\\\"abc\\\"\",\"manifest\":{\"models\":{"
            "\"a\":{\"versions\":{\"v10\":{\"file\":\"a/\\\"10\\\"\\u0001\",\"filename\":\"a10\",\"checksum\":\"22\"},"
            "\"v8\":{\"file\":\"a/8\",\"filename\":\"a8\",\"checksum\":\"11\"}}},"
            "\"b\":{\"versions\":{\"v7\":{\"file\":\"b/7\",\"filename\":\"b.veqmodel\",\"checksum\":\"00\"}}}}}}");

  auto back = parse_cached_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value().fetched_at, c.fetched_at);
  EXPECT_EQ(back.value().max_age, c.max_age);
  EXPECT_EQ(back.value().etag, c.etag);
  // Serializing again compares the whole manifest in one step, which works because key order does
  // not depend on insertion order.
  EXPECT_EQ(serialize_cached_manifest(back.value()), text);

  c.etag.reset();
  // An absent etag is written as null, not left out.
  EXPECT_NE(serialize_cached_manifest(c).find("\"etag\":null"), std::string::npos);

  // Other accepted forms: an array of four, keys in any order, etag missing, unknown keys.
  auto arr = parse_cached_manifest("[5, 6, null, {\"models\":{}}]");
  ASSERT_TRUE(arr.ok()) << arr.error().text;
  // The array form is positional: fetched_at, max_age, etag, manifest.
  EXPECT_EQ(arr.value().fetched_at, 5u);
  EXPECT_FALSE(arr.value().etag.has_value());
  auto obj = parse_cached_manifest("{\"manifest\":{\"models\":{}},\"x\":[],\"max_age\":1,\"fetched_at\":2}");
  ASSERT_TRUE(obj.ok()) << obj.error().text;
  EXPECT_EQ(obj.value().max_age, 1u);

  // In order: no manifest, a negative time, an array that stops before the manifest, and a second
  // value after the document.
  for (const char* bad : {"{\"fetched_at\":1,\"max_age\":2}", "{\"fetched_at\":-1,\"max_age\":2,\"manifest\":{\"models\":{}}}",
                          "[1,2,null]", "{\"fetched_at\":1,\"max_age\":2,\"manifest\":{\"models\":{}}} {}"}) {
    EXPECT_FALSE(parse_cached_manifest(bad).ok()) << bad;
  }
}

// The resulting max_age is the header's value less the age, stopping at zero: 300 with age 100
// leaves 200, and with age 400 leaves 0 instead of wrapping round. Either no-cache or no-store
// forces zero wherever it stands, but only no-store sets the flag. Directive names ignore case and
// must match whole, so s-max-age does not count. A value too large for 64 bits gives 0, not a huge
// lifetime.
TEST(CacheControl, MaxAgeAgeAndNoStore) {
  struct Case {
    const char* header;
    // Subtracted from the header's max-age.
    uint64_t age;
    uint64_t max_age;
    bool no_store;
  } cases[] = {
      {"", 0, 0, false},
      {"max-age=300", 100, 200, false},
      {"max-age=300", 400, 0, false},
      {"max-age=300", 300, 0, false},
      {"no-cache, max-age=300", 0, 0, false},
      {"max-age=300, NO-CACHE", 0, 0, false},
      {"MAX-AGE = 60", 0, 60, false},
      {"max-age=abc", 0, 0, false},
      {"max-age=+90", 0, 90, false},
      {"max-age=99999999999999999999", 0, 0, false},
      {"max-age=600,max-age=60", 0, 60, false},
      {"public, s-max-age=100", 0, 0, false},
      {"x-max-age=100, max-age=5", 0, 5, false},
      {"max-age=300, no-store", 0, 0, true},
      {"No-Store, max-age=300", 0, 0, true},
  };
  for (const auto& c : cases) {
    const CacheDirectives d = parse_cache_control(c.header, c.age);
    EXPECT_EQ(d.max_age, c.max_age) << c.header << " age " << c.age;
    EXPECT_EQ(d.no_store, c.no_store) << c.header;
  }
}

}  // namespace
}  // namespace downloader
