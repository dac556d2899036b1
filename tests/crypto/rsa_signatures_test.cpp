/*
 * Checks signing, OAEP encryption, hashing and key files of the RSA helper, mostly with the two
 * fixed key pairs from test_keys() and peer_keys(). A signature is made with a private key and
 * tried with its public half, with altered messages and signatures, and with the peer's key. Key
 * files are written with save_key(), read back with load_key() and compared by key and by bytes.
 * The last test hands such files to the openssl command-line tool and takes its output back, so
 * both sides must agree on formats, digests and padding.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::rsa_helper {
namespace {

using testing::capture_stdout;
using testing::peer_keys;
using testing::run_command;
using testing::test_keys;
using testing::test_public_text;

// The message of verify_digest must be bytes, and a port must be text or bytes.
template <class M>
concept Verifiable = requires(const M& m, const RsaKey& k, ByteView s) {
  verify_digest(m, k, s);
};
// Checked while compiling: an overload of verify_digest() that took text would stop the build
// here. Callers turn text into bytes first, whereas create_digest() accepts text and prints a
// warning.
static_assert(Verifiable<Bytes>);
static_assert(!Verifiable<std::string>);
static_assert(!Verifiable<std::string_view>);
static_assert(!Verifiable<const char*>);
template <class P>
concept UsableAsPort = requires(const P& p) {
  _make_address_string("1.2.3.4", p, "K");
};
static_assert(UsableAsPort<std::string>);
static_assert(UsableAsPort<Bytes>);
// A port number such as 46000 has to be passed as "46000"; an integer does not compile.
static_assert(!UsableAsPort<int>);
static_assert(!UsableAsPort<long>);

const std::string kWarning =
    "Warning: create_digest was called with non-bytes variable: auto encodes it to bytes\n";

// Replaces the file's content. The temporary stream closes at the end of the statement, so the
// bytes are in the file when this returns.
void write_file(const std::string& name, const Bytes& data) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Stream-buffer iterators take the bytes raw, line breaks and blanks included. A file that cannot
// be opened reads as empty.
Bytes read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned file_mode(const std::string& name) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(name.c_str(), &info));
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so a result
  // can be compared with 0600.
  return info.st_mode & 07777;
}

class RsaSignaturesTest : public testing::NodeTest {};

TEST(AddressStringTest, JoinsTextAndBytesAlike) {
  const Bytes want = to_bytes("1.2.3.4_46000_K_end");
  EXPECT_EQ(want, _make_address_string("1.2.3.4", "46000", "K"));
  EXPECT_EQ(want, _make_address_string(to_bytes("1.2.3.4"), to_bytes("46000"), to_bytes("K")));
  EXPECT_EQ(want, _make_address_string(std::string("1.2.3.4"), to_bytes("46000"), "K"));
  const std::string_view host = "h\xc3\xb6st";  // text is taken as its UTF-8 bytes
  // An empty port keeps both its separators, which gives two underscores in a row.
  EXPECT_EQ(to_bytes("h\xc3\xb6st__K_end"), _make_address_string(host, "", to_bytes("K")));
}

TEST_F(RsaSignaturesTest, AddressDigestVerifiesOnlyForTheSignedAddress) {
  const KeyPair& keys = test_keys();
  const std::string& key_text = test_public_text();
  Bytes signature;
  const std::string printed = capture_stdout(
      [&] { signature = create_address_digest(keys.private_key, "1.2.3.4", "46000", key_text); });
  EXPECT_EQ("", printed);  // the address string is bytes: no warning
  // A signature is as long as the modulus: 4096 bits are 512 bytes.
  EXPECT_EQ(512u, signature.size());
  EXPECT_TRUE(verify_address_digest(_make_address_string("1.2.3.4", "46000", key_text), signature,
                                    keys.public_key));
  // Equality can be asked for because PKCS#1 v1.5 signing uses no random data: the same bytes and
  // key give the same signature.
  EXPECT_EQ(
      create_digest(ByteView(_make_address_string("1.2.3.4", "46000", key_text)), keys.private_key),
      signature);

  std::string other_key = key_text;
  // Changes the last digit to another hexadecimal digit, so the key text keeps its length and
  // differs in one character.
  other_key.back() = other_key.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    Bytes address_string;
    const RsaKey* key;
  };
  // Each case changes one thing against the signed address string and key, so a part left out of
  // the signed bytes would show up by name.
  const Case cases[] = {
      {"address", _make_address_string("1.2.3.5", "46000", key_text), &keys.public_key},
      {"port", _make_address_string("1.2.3.4", "46001", key_text), &keys.public_key},
      {"key text", _make_address_string("1.2.3.4", "46000", other_key), &keys.public_key},
      {"peer's key", _make_address_string("1.2.3.4", "46000", key_text), &peer_keys().public_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_address_digest(c.address_string, signature, *c.key));
  }
}

TEST_F(RsaSignaturesTest, TextMessageIsSignedAsUtf8WithOneWarning) {
  const KeyPair& keys = test_keys();
  const std::string text = "gr\xc3\xbc\xc3\x9f dich";
  Bytes from_text;
  EXPECT_EQ(kWarning, capture_stdout([&] { from_text = create_digest(text, keys.private_key); }));
  Bytes from_bytes;
  EXPECT_EQ("",
            capture_stdout([&] { from_bytes = create_digest(to_bytes(text), keys.private_key); }));
  EXPECT_EQ(from_bytes, from_text);
  EXPECT_TRUE(verify_digest(to_bytes(text), keys.public_key, from_text));
  // An empty message is a message like any other.
  EXPECT_TRUE(verify_digest({}, keys.public_key, create_digest(ByteView(), keys.private_key)));
}

TEST_F(RsaSignaturesTest, BadSignaturesGiveFalseWithoutError) {
  const KeyPair& keys = test_keys();
  const Bytes message = to_bytes("message");
  const Bytes good = create_digest(message, keys.private_key);
  Bytes flipped = good;
  flipped[100] ^= 0x01;
  Bytes longer = good;
  longer.push_back(0);
  Bytes random(512);
  // A repeatable pattern that starts 3, 10, 17. With a first byte of 3 its value lies below any
  // 4096-bit modulus, whereas 512 bytes of 0xff lie above it, so both sides of the range are
  // covered.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 7 + 3);
  struct Case {
    const char* name;
    Bytes signature;
  };
  const Case cases[] = {
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"one byte", Bytes(1, 1)},
      {"one more byte", longer},
      {"flipped bit", flipped},
      {"random", random},
      {"zero", Bytes(512, 0)},
      {"above the modulus", Bytes(512, 0xff)},
      {"peer's signature", create_digest(message, peer_keys().private_key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so a call that throws fails the EXPECT_FALSE below as well.
    bool valid = true;
    EXPECT_NO_THROW(valid = verify_digest(message, keys.public_key, c.signature));
    EXPECT_FALSE(valid);
    EXPECT_EQ(0u, ERR_peek_error());  // nothing left to spoil a later error message
  }
  EXPECT_TRUE(verify_digest(message, keys.public_key, good));
  EXPECT_TRUE(verify_digest(message, keys.private_key, good));
  EXPECT_THROW(create_digest(message, keys.public_key), CryptoError);
}

TEST_F(RsaSignaturesTest, ShaIsLowercaseHexOfSha256) {
  // _sha() returns the 64 hexadecimal characters as bytes, not the 32 raw digest bytes.
  const Bytes want = to_bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(want, _sha(to_bytes("abc")));
  EXPECT_EQ(want, _sha("abc"));
  EXPECT_EQ(to_bytes("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            _sha(ByteView()));
}

TEST_F(RsaSignaturesTest, OaepRoundTripAndLimits) {
  const KeyPair& keys = test_keys();
  // With a 512-byte modulus and SHA-1, OAEP takes up to 512 - 2 * 20 - 2 = 470 bytes; one byte
  // more is refused below.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kOaepMaxMessageBytes}) {
    SCOPED_TRACE(size);
    const Bytes message(size, 0x5a);
    const Bytes first = pub_encrypt(keys.public_key, message);
    const Bytes second = pub_encrypt(keys.public_key, message);
    EXPECT_EQ(512u, first.size());
    // OAEP mixes in random bytes, so equal messages give different ciphertexts, and what can be
    // compared is the result of decryption.
    EXPECT_NE(first, second);
    EXPECT_EQ(message, prv_decrypt(keys.private_key, first));
    EXPECT_EQ(message, prv_decrypt(keys.private_key, second));
  }
  EXPECT_THROW(pub_encrypt(keys.public_key, Bytes(kOaepMaxMessageBytes + 1, 1)), CryptoError);

  const Bytes ciphertext = pub_encrypt(keys.public_key, to_bytes("secret"));
  Bytes flipped = ciphertext;
  flipped[300] ^= 0x80;
  EXPECT_THROW(prv_decrypt(keys.private_key, flipped), CryptoError);
  // Without its first byte the ciphertext has 511 bytes, while decryption takes exactly the
  // modulus length.
  EXPECT_THROW(prv_decrypt(keys.private_key, Bytes(ciphertext.begin() + 1, ciphertext.end())),
               CryptoError);
  EXPECT_THROW(prv_decrypt(peer_keys().private_key, ciphertext), CryptoError);
  EXPECT_THROW(prv_decrypt(keys.public_key, ciphertext), CryptoError);
}

TEST_F(RsaSignaturesTest, KeyFilesRoundTripAndPrivateOnesStayWithTheOwner) {
  const KeyPair& keys = test_keys();
  std::string printed = capture_stdout([&] {
    EXPECT_TRUE(save_key("secret.der", keys.private_key));
    EXPECT_TRUE(save_key("public.der", keys.public_key));
  });
  EXPECT_EQ("", printed);
  EXPECT_EQ(private_key_der(keys.private_key), read_file("secret.der"));
  EXPECT_EQ(public_key_der(keys.public_key), read_file("public.der"));
  EXPECT_EQ(0600u, file_mode("secret.der"));
  // load_key() gets only the name: whether the key is private follows from the file's content.
  EXPECT_EQ(keys.private_key, load_key("secret.der"));
  EXPECT_EQ(keys.public_key, load_key("public.der"));

  // Replacing a readable file with a private key narrows it too.
  write_file("replaced.der", Bytes(2000, 'x'));
  ::chmod("replaced.der", 0644);
  EXPECT_TRUE(save_key("replaced.der", peer_keys().private_key));
  EXPECT_EQ(0600u, file_mode("replaced.der"));
  EXPECT_EQ(peer_keys().private_key, load_key("replaced.der"));
  // The public key's DER is shorter than the private one it replaces, so a file that shrinks is
  // covered as well.
  EXPECT_TRUE(save_key("replaced.der", peer_keys().public_key));
  EXPECT_EQ(peer_keys().public_key, load_key("replaced.der"));
}

// Two kinds of failure are kept apart. Errors of the file system print one line and give an empty
// optional or false; content that is not a key, or a key that cannot be exported, throws
// CryptoError.
TEST_F(RsaSignaturesTest, KeyFileFailures) {
  std::optional<RsaKey> key;
  std::string printed = capture_stdout([&] { key = load_key("missing.der"); });
  EXPECT_FALSE(key);
  EXPECT_EQ("Exception raised at load key file missing.der: No such file or directory\n", printed);

  std::filesystem::create_directory("folder");
  printed = capture_stdout([&] { key = load_key("folder"); });
  EXPECT_FALSE(key);
  EXPECT_EQ("Exception raised at load key file folder: Is a directory\n", printed);

  write_file("not_a_folder", to_bytes("x"));
  bool saved = true;
  printed =
      capture_stdout([&] { saved = save_key("not_a_folder/key.der", test_keys().public_key); });
  EXPECT_FALSE(saved);
  EXPECT_EQ("Exception raised at save key file not_a_folder/key.der: Not a directory\n", printed);

  write_file("garbage.der", to_bytes("not a key at all"));
  EXPECT_THROW(load_key("garbage.der"), CryptoError);
  write_file("empty.der", {});
  EXPECT_THROW(load_key("empty.der"), CryptoError);

  // A key that cannot be exported: the error travels and the created file stays empty.
  EXPECT_THROW(save_key("unexported.der", RsaKey()), CryptoError);
  EXPECT_TRUE(std::filesystem::exists("unexported.der"));
  EXPECT_EQ(0u, std::filesystem::file_size("unexported.der"));
}

// The openssl command-line tool as the other side: it reads our key files and signatures, and
// its OAEP ciphertexts decrypt here and ours there.
TEST_F(RsaSignaturesTest, InteroperatesWithOpensslTool) {
  const KeyPair& keys = test_keys();
  ASSERT_TRUE(save_key("secret.der", keys.private_key));
  ASSERT_TRUE(save_key("public.der", keys.public_key));
  std::string out;
  EXPECT_EQ(0, run_command("openssl rsa -inform DER -in secret.der -check -noout 2>&1", &out));
  EXPECT_EQ("RSA key ok\n", out);
  EXPECT_EQ(0, run_command("openssl pkey -pubin -inform DER -in public.der -noout 2>&1"));
  std::string ours;
  std::string theirs;
  EXPECT_EQ(0, run_command("openssl rsa -inform DER -in secret.der -noout -modulus", &ours));
  EXPECT_EQ(0,
            run_command("openssl rsa -pubin -inform DER -in public.der -noout -modulus", &theirs));
  EXPECT_EQ(ours, theirs);

  // Signatures both ways.
  const Bytes message = _make_address_string("10.0.0.1", "46000", test_public_text());
  write_file("message", message);
  write_file("message.sig", create_digest(message, keys.private_key));
  // The tool is told SHA-512 and uses PKCS#1 v1.5 by default, so create_digest() has to use both.
  EXPECT_EQ(0, run_command("openssl dgst -sha512 -keyform DER -verify public.der "
                           "-signature message.sig message 2>&1",
                           &out));
  EXPECT_EQ("Verified OK\n", out);
  ASSERT_EQ(0, run_command("openssl dgst -sha512 -keyform DER -sign secret.der "
                           "-out their.sig message"));
  EXPECT_TRUE(verify_address_digest(message, read_file("their.sig"), keys.public_key));

  // OAEP both ways, with the parameters spelled out on their side.
  const std::string oaep =
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";
  write_file("plain", to_bytes("a short message for a peer"));
  // Both digests must be the ones pub_encrypt() and prv_decrypt() use; a different one on either
  // side makes the decryption fail.
  ASSERT_EQ(0, run_command("openssl pkeyutl -encrypt -pubin -keyform DER -inkey public.der"
                           " -in plain -out their.enc" +
                           oaep));
  EXPECT_EQ(read_file("plain"), prv_decrypt(keys.private_key, read_file("their.enc")));
  write_file("our.enc", pub_encrypt(keys.public_key, read_file("plain")));
  ASSERT_EQ(0, run_command("openssl pkeyutl -decrypt -keyform DER -inkey secret.der"
                           " -in our.enc -out back" +
                           oaep));
  EXPECT_EQ(read_file("plain"), read_file("back"));

  // Key files in the forms the tool writes by default load too (PKCS#8 private key).
  ASSERT_EQ(0, run_command("openssl pkey -inform DER -in secret.der -outform DER -out p8.der"));
  EXPECT_EQ(keys.private_key, load_key("p8.der"));
  ASSERT_EQ(0, run_command("openssl rsa -inform DER -in secret.der -RSAPublicKey_out "
                           "-outform DER -out pkcs1-public.der 2>/dev/null"));
  // This file holds the bare PKCS#1 public key, without the algorithm header in public.der; keys
  // are compared, not files, so it still equals the original.
  EXPECT_EQ(keys.public_key, load_key("pkcs1-public.der"));
}

}  // namespace
}  // namespace korvane::rsa_helper
