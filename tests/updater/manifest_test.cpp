/*
 * Pins down the decisions the updater takes on a release: whether its version is newer, whether
 * its manifest parses, which addresses it may be fetched from, and whether the fetched file
 * matches. The tests call the check functions directly; those that read files make them in a
 * temporary folder of their own. Several failures are told apart by the exact message, so both the
 * wording and the order of the checks are fixed here.
 */
#include "updater/download_checks.hpp"
#include "updater/release_manifest.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

namespace velmora_anime {
namespace {

// Every row is compared with 2.3.5. The results fit a rule where a part that is not a plain number
// counts as 0 and does not void the rest: "2.4-beta" then reads as 2.0 and "V2.4" as 0.4, neither
// newer. 4294967296 is 2^32, one more than 32 bits hold; 2.4 has already won before that part
// matters, while after 2.3 it must not beat 5.
TEST(VersionIsNewer, ComparesNumericTriples) {
  struct Case {
    const char* candidate;
    bool newer;
  } cases[] = {
      {"2.3.6", true},   {"2.3.5", false},      {"v2.4", true},        {"vv2.4", true},
      {"V2.4", false},   {"3", true},           {"2.3.5.1", false},    {"2.4-beta", false},
      {"2.3.6-beta", false}, {"", false},       {"  2.3.6\n", true},   {"2.10.0", true},
      {"+2.+4.0", true}, {"2.4.4294967296", true}, {"2.3.4294967296", false}, {"2. 4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.candidate, "2.3.5"), c.newer) << '"' << c.candidate << '"';
  // Compared as text, "2.10.0" would sort before "2.9.9".
  EXPECT_TRUE(version_is_newer("2.10.0", "2.9.9"));
  EXPECT_TRUE(version_is_newer("3", "2.99.99"));
}

// Any question mark in the address selects "&", even one inside the fragment, and the parameter
// goes at the very end. The value is added byte for byte, so escaping is left to the caller.
TEST(UrlWithQueryParam, PicksSeparatorAndDoesNotEscape) {
  EXPECT_EQ(url_with_query_param("https://h/a.bin", "v", "2.4.0"), "https://h/a.bin?v=2.4.0");
  EXPECT_EQ(url_with_query_param("https://h/a?x=1", "v", "2.4.0"), "https://h/a?x=1&v=2.4.0");
  EXPECT_EQ(url_with_query_param("https://h/a#f?", "v", "a b&c"), "https://h/a#f?&v=a b&c");
}

// Unknown keys are let through so that a manifest may gain fields, yet a repeated key fails the
// parse even when unknown. Null counts as absent for a platform but is an error for "size" and
// "parts".
TEST(ParseManifest, ReadsStrictly) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  } cases[] = {
      {"empty object", "{}", true},
      {"null windows", R"({"windows":null})", true},
      {"unknown keys at every level", R"({"x":[1,{}],"windows":{"version":"1","url":"u","y":null,
        "runtime":{"z":1,"parts":[{"url":"p","w":"q"}]}}})", true},
      {"missing version", R"({"windows":{"url":"u"}})", false},
      {"missing url", R"({"windows":{"version":"1"}})", false},
      {"negative size", R"({"windows":{"version":"1","url":"u","size":-1}})", false},
      {"fractional size", R"({"windows":{"version":"1","url":"u","size":1.5}})", false},
      {"size above 64 bits", R"({"windows":{"version":"1","url":"u","size":18446744073709551616}})", false},
      {"null size", R"({"windows":{"version":"1","url":"u","size":null}})", false},
      {"null parts", R"({"windows":{"version":"1","url":"u","runtime":{"parts":null}}})", false},
      {"android without url", R"({"android":{"version":"1"}})", false},
      {"duplicate known key", R"({"windows":{"version":"1","version":"2","url":"u"}})", false},
      {"duplicate unknown key", R"({"x":1,"x":2})", false},
      {"wrong type", R"({"windows":{"version":2,"url":"u"}})", false},
      {"not an object", "3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.json).ok(), c.ok) << c.name;

  // The size is 2^64 - 1, the largest accepted; the table above refuses the next number up. A null
  // digest reads as no digest, and an empty "runtime" object equals a default one.
  auto m = parse_manifest(R"({"windows":{"version":"2.4.0","url":"https://x/a","size":18446744073709551615,
      "sha256":null,"runtime":{}},"android":null})");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(m->windows);
  EXPECT_EQ(m->windows->size, UINT64_MAX);
  EXPECT_FALSE(m->windows->sha256);
  EXPECT_EQ(m->windows->runtime, RuntimeBundle{});
  EXPECT_FALSE(m->android);
}

TEST(TrustedDownloadUrl, AcceptsOnlyTheReleaseHostOverHttps) {
  // Two rows below spell the host or its parent domain out instead of using this constant, so they
  // have to change with it.
  const std::string h(kReleaseHost);
  struct Case {
    std::string url;
    bool trusted;
  } cases[] = {
      {"https://" + h + "/a/b.zip?x=1#f", true},
      {"https://" + h + ":443/a", true},
      {"HTTPS://RELEASES.VELMORA-ANIME.APP/a", true},
      {"http://" + h + "/a", false},
      {"https://user@" + h + "/a", false},
      {"https://user:pw@" + h + "/a", false},
      {"https://" + h + ":8443/a", false},
      {"https://" + h + "./a", false},
      {"https://cdn." + h + "/a", false},
      {"https://velmora-anime.app/a", false},
      {"https://127.0.0.1/a", false},
      {"https://[::1]/a", false},
      {"not a url", false},
      {"//" + h + "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_download_url(c.url), c.trusted) << c.url;
}

// The first argument is the number of the hop: the fourth passes and the fifth does not, whatever
// its address.
TEST(RedirectPolicy, FollowsFourTrustedHopsAtMost) {
  const std::string trusted = "https://" + std::string(kReleaseHost) + "/n";
  EXPECT_TRUE(updater_redirect_policy(1, trusted));
  EXPECT_TRUE(updater_redirect_policy(4, trusted));
  EXPECT_FALSE(updater_redirect_policy(5, trusted));
  EXPECT_FALSE(updater_redirect_policy(1, "https://elsewhere.example/n"));
  // A relative target resolves against the folder of the current address: "../z" from /x/ gives
  // /z, and the old query is dropped.
  EXPECT_EQ(redirect_target("https://a.example/x/y?q", "../z"), "https://a.example/z");
}

TEST(ParseSha256Hex, NormalisesOrRefuses) {
  // Bytes below 0x10 show that each keeps its leading zero, two digits per byte.
  const uint8_t bytes[] = {0x00, 0xab, 0x0f};
  EXPECT_EQ(hex_digest_text(bytes), "00ab0f");
  const std::string hex(64, 'a');
  EXPECT_EQ(parse_sha256_hex("  " + std::string(64, 'A') + "\t"), hex);
  // Only the first two have a wrong length. The other three are 64 characters long, so it is the
  // "x", the inner space or the "g" that must get them refused.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "0x" + std::string(62, 'a'),
                          std::string(31, 'a') + " " + std::string(32, 'a'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(parse_sha256_hex(bad)) << bad;
}

TEST(VerifyFileDigest, ChecksFormSizeThenContents) {
  test_support::TempDir dir("velmora-digest");
  const auto missing = dir / "missing.bin";
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(verify_file_digest(missing, "abc", 0).error().message, "manifest sha256 is malformed");
  // The missing file counts as 0 bytes here, so the size check answers before any attempt to open
  // it.
  EXPECT_EQ(verify_file_digest(missing, empty_sha, 1000).error().message, "size mismatch: got 0, expected 1000");
  EXPECT_EQ(verify_file_digest(missing, empty_sha, 0).error().message.rfind("open " + missing.string() + ": ", 0), 0u);

  test_support::write_file(dir / "empty", "");
  EXPECT_TRUE(verify_file_digest(dir / "empty", empty_sha, 0));

  // "abc" from FIPS 180-4's examples; the computed digest comes first, both in lower case.
  test_support::write_file(dir / "abc", "abc");
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verify_file_digest(dir / "abc", " " + std::string(abc_sha.size(), 'x').replace(0, 64, abc_sha), 3));
  // Expected size 0 means the size is not compared: the file has 3 bytes, yet the failure reported
  // is the digest.
  EXPECT_EQ(verify_file_digest(dir / "abc", std::string(64, 'F'), 0).error().message,
            "sha256 mismatch: got " + abc_sha + ", expected " + std::string(64, 'f'));
}

TEST(VerifyDownloadedExe, RefusesNonExecutablesBeforeHashing) {
  test_support::TempDir dir("velmora-exe");
  test_support::write_file(dir / "zip", "PK\x03\x04rest");
  test_support::write_file(dir / "short", "\x7f");
  // The literal is split because "E" is a hex digit and would otherwise be taken into the \x7f
  // escape.
  test_support::write_file(dir / "elf", "\x7f" "ELF....");
  // A malformed digest would be reported if hashing came first.
  EXPECT_EQ(verify_downloaded_exe(dir / "zip", "bad", 0).error().message, "download is not a Linux executable");
  // One correct byte is not enough; the file must hold the whole magic.
  EXPECT_EQ(verify_downloaded_exe(dir / "short", "bad", 0).error().message, "download is not a Linux executable");
  EXPECT_EQ(verify_downloaded_exe(dir / "elf", "bad", 0).error().message, "manifest sha256 is malformed");
  EXPECT_TRUE(file_has_magic(dir / "zip", kZipMagic));
  EXPECT_FALSE(file_has_magic(dir / "missing", kZipMagic));
}

}  // namespace
}  // namespace velmora_anime
