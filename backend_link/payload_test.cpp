/*
 * Compares the payload scheme and the link unwrapping with the openssl command-line tool, and
 * checks sizes, refusals and the scrambling helper. Expected ciphertexts come from shell commands,
 * so openssl has to be on the path. The link tests share one process-wide key slot and set the
 * state they need before using it. The poisoning test has to stay behind the other link tests,
 * because a poisoned slot refuses the keys they store.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "backend_link/payload.h"
#include "base/bytes.h"

namespace zelmio::backend_link {
namespace {

PayloadKey test_key() {
  std::array<std::uint8_t, 32> k{};
  // The values run from 1 to 31 * 7 + 1 = 218 without wrapping, so the bytes all differ and a
  // shifted or swapped key would show.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return PayloadKey(k);
}

// A command that cannot start gives an empty string, and the exit status is dropped, so a broken
// tool shows up as a failed comparison in the caller.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[256];
  while (auto n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

TEST(PayloadScheme, MatchesOpensslAes256CbcWithZeroIv) {
  auto key = test_key();
  for (std::string text : {"", "{\"uid\":1}", "exactly 16 bytes", "\xe4\xb8\xad\xe6\x96\x87 text with more than one block"}) {
    // The text sits between single quotes and so must not contain one. printf '%s' adds no newline
    // to the plaintext, and -A keeps the base64 on one line without a line end, as encrypt_payload
    // writes it.
    std::string cmd = "printf '%s' '" + text + "' | openssl enc -aes-256-cbc -K " +
                      base::hex_encode(key.bytes()) + " -iv 00000000000000000000000000000000 -a -A";
    EXPECT_EQ(encrypt_payload(key, text), run(cmd)) << text;
  }
}

TEST(PayloadScheme, SizesAndRoundTrip) {
  auto key = test_key();
  auto empty = encrypt_payload(key, "");
  // Empty text becomes one padding block, and 16 bytes make 24 base64 characters. The 16-character
  // text below grows to 32 bytes, which make 44.
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(encrypt_payload(key, std::string(16, 'a')).size(), 44u);
  for (std::string text : {std::string(""), std::string("a"), std::string("{\"host\":\"https://x\"}"), std::string(1000, 'z')}) {
    auto d = decrypt_payload(key, encrypt_payload(key, text));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, text);
  }
}

TEST(PayloadScheme, DecryptRefusals) {
  auto key = test_key();
  std::string enc = encrypt_payload(key, "hello");  // 24 chars ending "=="
  // Leaving out the "=" signs altogether is accepted, while one sign too many is refused in the
  // cases below.
  std::string unpadded = enc.substr(0, enc.find('='));
  EXPECT_EQ(*decrypt_payload(key, unpadded), "hello");
  // The empty text and the 20 bytes stop at the block-length test; the 32 bytes pass it and get as
  // far as the padding.
  struct Case {
    std::string text;
    std::int32_t code;
  } cases[] = {
      {enc + "=", kPayloadBadBase64},
      {enc.substr(0, 4) + " " + enc.substr(4), kPayloadBadBase64},
      {enc.substr(0, 4) + "\n" + enc.substr(4), kPayloadBadBase64},
      {"", kPayloadBadCipher},
      {base::base64_encode(base::Bytes(20, 1)), kPayloadBadCipher},
      {base::base64_encode(base::Bytes(32, 1)), kPayloadBadCipher},  // padding check fails
  };
  for (const auto& c : cases) {
    auto d = decrypt_payload(key, c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.code) << c.text;
  }
  // A correct ciphertext of bytes that are not UTF-8.
  std::string bad = encrypt_payload(key, base::ByteView(reinterpret_cast<const std::uint8_t*>("\xff\xfe"), 2));
  EXPECT_EQ(decrypt_payload(key, bad).error(), kPayloadNotUtf8);
  // Another key refuses (padding) or yields garbage, never the text.
  std::array<std::uint8_t, 32> other{};
  auto d = decrypt_payload(PayloadKey(other), encrypt_payload(key, "secret"));
  EXPECT_TRUE(!d || *d != "secret");
}

std::string wrap_link(const std::string& key, const std::string& link) {
  // Lengths other than 16 and 24 fall through to AES-256, so callers pass keys of 16, 24 or 32
  // bytes.
  const char* cipher = key.size() == 16 ? "aes-128-cbc" : key.size() == 24 ? "aes-192-cbc" : "aes-256-cbc";
  std::string cmd = "printf '%s' '" + link + "' | openssl enc -" + cipher + " -K " +
                    base::hex_encode(base::as_bytes(key)) + " -iv 00000000000000000000000000000000 -a -A";
  return "enc://" + run(cmd);
}

TEST(LinkUnwrap, PlainLinksPassWithOrWithoutKey) {
  clear_link_key_for_test();
  for (std::string link : {"ss://abc@h:1", "enc:/", "ENC://abc", "enc:", ""}) {
    auto r = unwrap_enc_link(link);
    ASSERT_TRUE(r) << link;
    EXPECT_EQ(*r, link);
  }
  EXPECT_EQ(unwrap_enc_link("enc://abc").error(), kLinkNoKey);
  ASSERT_TRUE(store_link_key("0123456789abcdef"));
  EXPECT_EQ(*unwrap_enc_link("ss://abc@h:1"), "ss://abc@h:1");
  EXPECT_EQ(unwrap_enc_link("enc://").error(), kLinkUndecodable);
}

TEST(LinkUnwrap, KeyLengthChoosesTheAesVariant) {
  for (std::string key : {std::string("0123456789abcdef"), std::string("0123456789abcdef01234567"),
                          std::string("0123456789abcdef0123456789abcdef")}) {
    ASSERT_TRUE(store_link_key(key));
    auto r = unwrap_enc_link(wrap_link(key, "ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388"));
    ASSERT_TRUE(r) << key.size();
    EXPECT_EQ(*r, "ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388");
  }
  std::string twenty(20, 'k');
  // Storing succeeds because store_link_key does not look at the length; the failure appears when
  // a link is unwrapped.
  ASSERT_TRUE(store_link_key(twenty));
  EXPECT_EQ(unwrap_enc_link(wrap_link("0123456789abcdef", "ss://x")).error(), kLinkUndecodable);
}

TEST(LinkUnwrap, PoisonedSlotIsAnErrorNotACrash) {
  ASSERT_TRUE(store_link_key("0123456789abcdef"));
  poison_link_key_slot_for_test();
  // A key is stored, yet the lock error wins because the lock is checked before the key and the
  // base64.
  EXPECT_EQ(unwrap_enc_link("enc://abc").error(), kLinkLockPoisoned);
  EXPECT_FALSE(store_link_key("x"));
}

TEST(Unscramble, IsItsOwnInverse) {
  auto key = test_key();
  std::string path = "/api_v2/report/flow";
  auto scrambled = unscramble_text(base::as_bytes(path), key, 0x5a);
  EXPECT_NE(std::string(base::as_text(scrambled)), path);
  // '/' is 0x2f, so the stored byte is 0x2f ^ 0x5a = 0x75. The next one uses key byte 1, which is
  // 8, and gives 0x61 ^ 8 = 0x69.
  EXPECT_EQ(scrambled[0], static_cast<std::uint8_t>('/' ^ 0x5a));
  EXPECT_EQ(scrambled[1], static_cast<std::uint8_t>('a' ^ key.bytes()[1]));
  auto back = unscramble_text(scrambled, key, 0x5a);
  EXPECT_EQ(std::string(base::as_text(back)), path);
}

}  // namespace
}  // namespace zelmio::backend_link
