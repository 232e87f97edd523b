/*
 * Tests the Base64 codec, minisign public-key parsing, reading the version out of a trusted
 * comment, and verifyRelease, which checks a package file against a key, a signature and an
 * expected version. Keys and signatures come from SigningKey, which emits each one as Base64 of
 * the whole minisign file text, so every key and signature here is a single string. The
 * VerifyRelease fixture writes a package into a temporary directory before each test. Its failure
 * helper turns an UpdateError into its message, and an empty string means the release was
 * accepted. The last test checks in both directions against the external minisign tool.
 */
#include "host/update/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "host/update/error.h"
#include "test_support.h"

namespace orvanel::update {
namespace {

using testing::readFile;
using testing::run;
using testing::SigningKey;
using testing::TempDir;
using testing::writeFile;

// Encodes the bytes of a string, so that hand-made key and signature files can be wrapped the way
// SigningKey wraps its own.
std::string b64(const std::string& s) {
  return encodeBase64(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Base64, DecodesStrictlyAndRoundTrips) {
  // Lengths 0 to 6 cover every remainder modulo 3, so each padding form (none, one '=', two '=')
  // is round-tripped.
  for (const char* text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = b64(text);
    auto dec = decodeBase64(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), text);
  }
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  // Each of these is refused: a length that is not a multiple of four, a trailing newline, padding
  // in the middle, three pad characters, an inner space, a URL-safe character, leftover nonzero
  // bits before the padding ('Zh=='), and data after a padded group.
  for (const char* bad :
       {"Zm9", "Zm9v\n", "Zm=v", "Z===", "Zm9v YmFy", "Zm9-", "Zh==", "Zm9=Zm9v"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST(Minisign, ParsesPublicKeysAndRefusesOthers) {
  SigningKey key;
  EXPECT_TRUE(parsePublicKey(key.publicKeyLine()));
  // Surrounding whitespace and a trailing newline are tolerated.
  EXPECT_TRUE(parsePublicKey("  " + key.publicKeyLine() + "\n"));

  // Decodes the outer Base64 to the two-line key file and cuts out its second line, the inner
  // Base64 key, without its newline.
  auto raw = *decodeBase64(key.publicKeyLine());
  std::string file(raw.begin(), raw.end());
  std::string keyLine = file.substr(file.find('\n') + 1);
  keyLine.pop_back();
  // Each case is refused. Most keep the two-line file shape but break one rule. 'Ed' plus 40 bytes
  // is the right total of 42 (2 + 8-byte id + 32-byte key) but has the wrong tag in the
  // other-algorithm case, while 'Ed' plus 39 bytes is one byte short.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not Base64", "not a key"},
      {"the key line alone", keyLine},
      {"the file unencoded", file},
      {"no comment line", b64(keyLine + "\n")},
      {"another algorithm",
       b64("untrusted comment: x\n" + b64("Xd" + std::string(40, 'a')) + "\n")},
      {"short key", b64("untrusted comment: x\n" + b64("Ed" + std::string(39, 'a')) + "\n")},
      {"three lines", b64(file + "extra\n")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parsePublicKey(c.text)) << c.what;
}

TEST(Minisign, FindsTheSignedVersion) {
  // The value of a 'version:' field separated by tabs or spaces is returned. A field that is
  // empty, appears twice (even with the same value), or ends a longer word gives no version.
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"timestamp:1700000000\tfile:orvanel.AppImage.tar.gz\tversion:1.2.3", "1.2.3"},
      {"version:0.2.0", "0.2.0"},
      {"timestamp:1 version:2.0.0-rc.1 hashed", "2.0.0-rc.1"},
      {"timestamp:1700000000\tfile:orvanel.deb\thashed", std::nullopt},
      {"version:", std::nullopt},
      {"version:1.0.0 version:1.0.0", std::nullopt},
      {"myversion:1.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signedVersion(c.comment), c.version) << c.comment;
}

class VerifyRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    package = dir.path() / "package";
    writeFile(package, content);
  }
  // Returns the UpdateError message, or an empty string when verifyRelease returns normally.
  // Exceptions of other types propagate and fail the test.
  std::string failure(const PublicKey& k, const std::string& sig, const std::string& version) {
    try {
      verifyRelease(package, k, sig, version);
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir;
  std::filesystem::path package;
  // The four-byte ELF magic followed by 200000 'x', so 200004 bytes in all.
  std::string content = std::string(
                            "\x7f"
                            "ELF",
                            4) +
                        std::string(200000, 'x');
  SigningKey key;
  // Parsed from the same SigningKey, so pub is the key that matches key.sign.
  PublicKey pub = *parsePublicKey(key.publicKeyLine());
};

TEST_F(VerifyRelease, AcceptsOnlyTheRightKeyVersionAndContent) {
  const std::string comment = "timestamp:1700000000\tfile:package\tversion:1.2.3";
  // Baseline: the right key, content and version give no error.
  EXPECT_EQ(failure(pub, key.sign(content, comment), "1.2.3"), "");

  SigningKey other;
  std::string tampered = content;
  // Flips the lowest bit of one byte inside the package, leaving its length unchanged.
  tampered[1000] ^= 1;
  // The other key under this key's id: the id matches, the signature can't.
  auto forged = *parsePublicKey(other.publicKeyLine());
  forged.keyId = pub.keyId;

  // Each case changes one input of the accepted call and names the exact message expected. The
  // forged key carries pub's id, so it gets past the id comparison and fails on the Ed25519 check
  // instead.
  struct Case {
    const char* what;
    PublicKey key;
    std::string signature;
    std::string version;
    std::string error;
  } cases[] = {
      {"another key", pub, other.sign(content, comment), "1.2.3",
       "the package was signed with another key"},
      {"another key under the same id", forged, key.sign(content, comment), "1.2.3",
       "the package's signature is not valid"},
      {"tampered package", pub, key.sign(tampered, comment), "1.2.3",
       "the package's signature does not match the package"},
      {"signed for another version", pub, key.sign(content, comment), "1.2.4",
       "the package was signed for version 1.2.3, not 1.2.4"},
      {"no version", pub, key.sign(content, "timestamp:1700000000\tfile:package"), "1.2.3",
       "the package's signature names no version"},
      {"legacy form", pub, key.signLegacy(content, comment), "1.2.3",
       "the package's signature is not over the package's BLAKE2b-512 hash"},
      {"not Base64", pub, "!!", "1.2.3", "the package's signature is malformed"},
      {"empty", pub, "", "1.2.3", "the package's signature is malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.key, c.signature, c.version), c.error) << c.what;

  // A changed trusted comment breaks the global signature.
  auto sig = *decodeBase64(key.sign(content, comment));
  std::string text(sig.begin(), sig.end());
  text.replace(text.find("version:1.2.3"), 13, "version:9.9.9");
  EXPECT_EQ(failure(pub, b64(text), "9.9.9"), "the package's signature is not valid");
}

// The minisign tool is an independent implementation of the format: its
// signatures must verify here, and ours with it.
TEST_F(VerifyRelease, AgreesWithTheMinisignTool) {
  // Generates a key pair with the tool (-W: no password) in the temporary directory, then signs
  // the fixture's package with a trusted comment that gives version 3.1.4.
  const std::string d = dir.path().string();
  ASSERT_EQ(run("cd '" + d + "' && minisign -G -W -p k.pub -s k.sec </dev/null >/dev/null"), 0)
      << "minisign is needed (tools/setup-deps.sh installs it)";
  ASSERT_EQ(run("cd '" + d + "' && minisign -S -s k.sec -t 'timestamp:1\tversion:3.1.4' " +
                "-m package </dev/null >/dev/null"),
            0);
  // The tool's files are wrapped in Base64 to match the one-string form that parsePublicKey and
  // verifyRelease take.
  auto theirs = *parsePublicKey(b64(readFile(dir.path() / "k.pub")));
  std::string theirSig = b64(readFile(dir.path() / "package.minisig"));
  EXPECT_EQ(failure(theirs, theirSig, "3.1.4"), "");
  EXPECT_EQ(failure(theirs, theirSig, "3.1.5"),
            "the package was signed for version 3.1.4, not 3.1.5");
  EXPECT_EQ(failure(pub, theirSig, "3.1.4"), "the package was signed with another key");

  // -l makes the tool write a legacy signature over the raw file, which must be refused just as
  // SigningKey::signLegacy's is.
  ASSERT_EQ(run("cd '" + d + "' && minisign -S -l -s k.sec -x legacy.minisig -t 'version:3.1.4' " +
                "-m package </dev/null >/dev/null"),
            0);
  EXPECT_EQ(failure(theirs, b64(readFile(dir.path() / "legacy.minisig")), "3.1.4"),
            "the package's signature is not over the package's BLAKE2b-512 hash");

  // Ours, checked by the tool.
  auto ours = *decodeBase64(key.sign(content, "timestamp:2\tversion:3.1.4"));
  writeFile(dir.path() / "ours.minisig", std::string(ours.begin(), ours.end()));
  auto pubFile = *decodeBase64(key.publicKeyLine());
  writeFile(dir.path() / "ours.pub", std::string(pubFile.begin(), pubFile.end()));
  EXPECT_EQ(run("cd '" + d + "' && minisign -V -q -p ours.pub -x ours.minisig -m package"), 0);
  // Appending one byte must make the tool's check fail, which shows that the pass above is not
  // vacuous.
  writeFile(package, content + "!");
  EXPECT_NE(
      run("cd '" + d + "' && minisign -V -q -p ours.pub -x ours.minisig -m package 2>/dev/null"),
      0);
}

}  // namespace
}  // namespace orvanel::update
