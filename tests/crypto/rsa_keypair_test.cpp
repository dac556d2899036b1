/*
 * Checks how the node's RSA key pair is read from the database, decoded from hexadecimal text and
 * imported. The tests write key texts into the fixture's database, call get_rsa_keypair() and
 * compare the result with the shared test keys. Three outcomes are kept apart: a usable pair, no
 * stored pair, and a stored pair that cannot be used, which throws Error. Further tests alter
 * parts of a private key and expect the import to refuse it, and generate a new pair.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/damaged_key.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using rsa_helper::decode_key_text;
using rsa_helper::get_rsa_keypair;
using testing::capture_stdout;
using testing::test_private_text;
using testing::test_public_text;

class RsaKeypairTest : public testing::NodeTest {
 protected:
  // Needs create_database() first. Whatever set_rsa_hex_keys() prints is captured and dropped, so
  // the texts go in without a check of the output.
  void store(const std::string& private_text, const std::string& public_text) {
    capture_stdout([&] { database_query::set_rsa_hex_keys(private_text, public_text); });
  }
};

TEST(KeyTextTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string text;
    // std::nullopt means the text is refused, whereas empty Bytes means it decodes to nothing.
    std::optional<Bytes> want;
  };
  // Blanks may stand around a pair of digits but not inside it: "0a\n0B" gives two bytes, "0 a" is
  // refused. The NUL case passes its length 3, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"empty", "", Bytes{}},
      {"lower case", "00ff7a", Bytes{0x00, 0xff, 0x7a}},
      {"upper and mixed case", "00FF7A", Bytes{0x00, 0xff, 0x7a}},
      {"whitespace around and between pairs", " \t0a\n0B\r\v\f 1c\n", Bytes{0x0a, 0x0b, 0x1c}},
      {"only whitespace", " \n", Bytes{}},
      {"whitespace inside a pair", "0 a", std::nullopt},
      {"odd number of digits", "abc", std::nullopt},
      {"single digit", "a", std::nullopt},
      {"odd digit before trailing blank", "ab c ", std::nullopt},
      {"not a hex digit", "0g", std::nullopt},
      {"prefix", "0x0a", std::nullopt},
      {"non-ASCII blank", "0a\xc2\xa0", std::nullopt},
      {"NUL", std::string("0a\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, decode_key_text(c.text));
  }
  EXPECT_EQ("00ff7a", rsa_helper::to_key_text(Bytes{0x00, 0xff, 0x7a}));
}

TEST_F(RsaKeypairTest, LoadsTheStoredPair) {
  create_node();
  std::optional<KeyPair> pair;
  EXPECT_EQ("", capture_stdout([&] { pair = get_rsa_keypair(); }));
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(pair->private_key.is_private());
  EXPECT_FALSE(pair->public_key.is_private());
  EXPECT_EQ(4096, pair->private_key.bits());
  // 550 bytes is the SubjectPublicKeyInfo form of a 4096-bit key with exponent 65537; the bare
  // PKCS#1 form takes 526.
  EXPECT_EQ(550u, rsa_helper::public_key_der(pair->public_key).size());
  EXPECT_EQ(test_private_text(),
            rsa_helper::to_key_text(rsa_helper::private_key_der(pair->private_key)));
  EXPECT_EQ(test_public_text(),
            rsa_helper::to_key_text(rsa_helper::public_key_der(pair->public_key)));
}

TEST_F(RsaKeypairTest, KeyTextsMayCarryBlanksAndUpperCase) {
  create_database();
  std::string upper = test_public_text();
  // std::toupper() is undefined for negative values other than EOF, hence the step through
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  store(test_private_text() + "\n", " " + upper + "\r\n");
  const auto pair = get_rsa_keypair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(pair->private_key == testing::test_keys().private_key);
}

TEST_F(RsaKeypairTest, NoStoredPair) {
  create_database();
  std::optional<KeyPair> pair;
  // With true, a missing pair comes back as an empty optional and nothing is printed; without it
  // the same state ends the process with code 249.
  EXPECT_EQ("", capture_stdout([&] { pair = get_rsa_keypair(true); }));
  EXPECT_FALSE(pair.has_value());
  // The statement runs in a child process, and EXPECT_EXIT matches only its stderr, so stdout is
  // sent there first. The anchors ^ and $ rule out further output.
  EXPECT_EXIT(
      {
        testing::redirect_stdout_to_stderr();
        get_rsa_keypair();
      },
      ::testing::ExitedWithCode(249), "^#Error: RSA Keypair not found in database!\n$");
}

TEST_F(RsaKeypairTest, UnusableStoredTextsAreErrors) {
  create_database();
  const std::string& priv = test_private_text();
  const std::string& pub = test_public_text();
  struct Case {
    const char* name;
    std::optional<std::string> private_text;
    std::optional<std::string> public_text;
  };
  // The additions differ in where they fail: one digit "0" makes the digit count odd, so decoding
  // refuses it, while "00" decodes to one more byte and is left for the key import to refuse.
  const Case cases[] = {
      {"empty private text", "", pub},
      {"private text not hex", "zz" + priv, pub},
      {"odd private text", priv + "0", pub},
      {"public key as private", pub, pub},
      {"empty public text", priv, ""},
      {"absent public text", priv, std::nullopt},
      {"private key as public", priv, priv},
      {"bytes after the public key", priv, pub + "00"},
      {"bytes after the private key", priv + "00", pub},
      {"truncated public key", priv, pub.substr(0, pub.size() - 2)},
      {"private key with d and p off by two",
       rsa_helper::to_key_text(
           testing::private_der_with_d_and_p_off_by_two(testing::test_keys().private_key)),
       pub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A direct INSERT, as store() takes plain strings and cannot pass an absent text.
    database_connection::insert("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
                                {Value(c.private_text), Value(c.public_text)});
    EXPECT_THROW(capture_stdout([] { get_rsa_keypair(true); }), Error);
  }
}

TEST_F(RsaKeypairTest, APrivateKeyWhosePartsDisagreeIsRefusedOnImport) {
  const Bytes damaged =
      testing::private_der_with_d_and_p_off_by_two(testing::test_keys().private_key);
  // The same damaged key goes in as DER, as text and as a file; the three ways in must refuse it
  // alike.
  EXPECT_THROW(rsa_helper::import_private_key_der(damaged), CryptoError);
  EXPECT_THROW(rsa_helper::import_private_key_text(rsa_helper::to_key_text(damaged)), CryptoError);
  {
    std::FILE* file = std::fopen("damaged.der", "wb");
    ASSERT_NE(nullptr, file);
    std::fwrite(damaged.data(), 1, damaged.size(), file);
    std::fclose(file);
  }
  EXPECT_THROW(rsa_helper::load_key("damaged.der"), CryptoError);
  // The intact key still imports, and a public key is not held to the private check.
  EXPECT_TRUE(rsa_helper::import_private_key_der(
                  rsa_helper::private_key_der(testing::test_keys().private_key))
                  .is_private());
  EXPECT_FALSE(
      rsa_helper::import_public_key_der(rsa_helper::public_key_der(testing::test_keys().public_key))
          .is_private());
}

// OpenSSL recomputes with d when a CRT result does not check out, so each of these keys still
// seals and opens a block; only the key's own arithmetic shows the damage.
TEST_F(RsaKeypairTest, APrivateKeyWithOnePartOffIsRefused) {
  struct Case {
    const char* name;
    // The list points to an array that lives as long as cases; a Case copied out of this function
    // would be left with a dangling list.
    std::initializer_list<std::string_view> parts;
  };
  const Case cases[] = {
      {"p", {OSSL_PKEY_PARAM_RSA_FACTOR1}},
      {"q", {OSSL_PKEY_PARAM_RSA_FACTOR2}},
      {"d", {OSSL_PKEY_PARAM_RSA_D}},
      {"d mod p-1", {OSSL_PKEY_PARAM_RSA_EXPONENT1}},
      {"d mod q-1", {OSSL_PKEY_PARAM_RSA_EXPONENT2}},
      {"inverse of q mod p", {OSSL_PKEY_PARAM_RSA_COEFFICIENT1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes damaged =
        testing::private_der_with_parts_off_by_two(testing::test_keys().private_key, c.parts);
    EXPECT_THROW(rsa_helper::import_private_key_der(damaged), CryptoError);
  }
}

TEST_F(RsaKeypairTest, GeneratesWithExponent65537) {
  std::optional<KeyPair> pair;
  EXPECT_EQ("Generating RSA Key pair, please wait...\n",
            capture_stdout([&] { pair = rsa_helper::generate_rsa_keypair(1024); }));
  EXPECT_EQ(1024, pair->private_key.bits());
  EXPECT_TRUE(pair->private_key.is_private());
  EXPECT_FALSE(pair->public_key.is_private());
  EXPECT_TRUE(pair->public_key == rsa_helper::public_half(pair->private_key));
  // Starting from null makes OpenSSL allocate the number, which then belongs to this test and is
  // released by BN_free().
  BIGNUM* e = nullptr;
  ASSERT_EQ(1, EVP_PKEY_get_bn_param(pair->public_key.get(), OSSL_PKEY_PARAM_RSA_E, &e));
  EXPECT_EQ(65537u, BN_get_word(e));
  BN_free(e);
}

}  // namespace
}  // namespace korvane
