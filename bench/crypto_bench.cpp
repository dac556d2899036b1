// Data cipher throughput and the per-operation cost of RSA signatures and OAEP.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <istream>
#include <ostream>
#include <streambuf>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"

namespace korvane {
namespace {

Bytes filled(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

void BM_CipherEncrypt(benchmark::State& state) {
  const encryption::CipherHelper cipher;
  const Bytes plain = filled(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes out = cipher.encrypt(plain);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherEncrypt)->Arg(16 * 1024)->Arg(64 * 1024 * 1024);

// The caller-buffer form over one buffer that is reused, as a caller with large data would.
void BM_CipherEncryptInto(benchmark::State& state) {
  const encryption::CipherHelper cipher;
  const Bytes plain = filled(static_cast<std::size_t>(state.range(0)));
  Bytes out(plain.size());
  for (auto _ : state) {
    cipher.encrypt_into(plain, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherEncryptInto)->Arg(16 * 1024)->Arg(64 * 1024 * 1024);

// The ceiling the whole-buffer calls are held against: what `openssl speed -evp aes-256-ctr`
// times, one EVP update over a buffer that is reused, run under this harness's clock.
void BM_EvpAes256CtrReference(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const Bytes key = filled(32);
  const Bytes iv = filled(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  Bytes buffer = filled(static_cast<std::size_t>(size));
  int written = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, buffer.data(), &written, buffer.data(), size);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EvpAes256CtrReference)->Arg(16 * 1024)->Arg(64 * 1024 * 1024);

// What a fresh, plainly allocated result of that size costs before any encryption: every new
// page faults on its own.
void BM_FreshBytes(benchmark::State& state) {
  for (auto _ : state) {
    Bytes out(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FreshBytes)->Arg(64 * 1024 * 1024);

// An endless source of bytes and a sink that drops them, so that only the cipher and the
// stream plumbing are measured (and memory growth would show in the peak resident size).
class Source : public std::streambuf {
 public:
  explicit Source(std::size_t size) : left_(size), block_(filled(1 << 16)) {}

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    const std::size_t n = std::min(left_, block_.size());
    left_ -= n;
    char* data = reinterpret_cast<char*>(block_.data());
    setg(data, data, data + n);
    return traits_type::to_int_type(*data);
  }

 private:
  std::size_t left_;
  Bytes block_;
};

class Sink : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return c; }
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_CipherEncryptStream(benchmark::State& state) {
  const encryption::CipherHelper cipher;
  const auto size = static_cast<std::size_t>(state.range(0));
  // Peak resident size is a high-water mark: measure from the first run in this process.
  static const long before = peak_rss_kib();
  for (auto _ : state) {
    Source source(size);
    Sink sink;
    std::istream in(&source);
    std::ostream out(&sink);
    cipher.encrypt_stream(in, out, true);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
}
BENCHMARK(BM_CipherEncryptStream)->Arg(std::int64_t{1} << 30)->Unit(benchmark::kMillisecond);

const KeyPair& keys() {
  static const KeyPair pair = [] {
    std::fflush(stdout);
    return rsa_helper::generate_rsa_keypair(rsa_helper::kRsaBits);
  }();
  return pair;
}

const Bytes kMessage = rsa_helper::_make_address_string("203.0.113.7", "46000", "0123abcd");

void BM_CreateDigest(benchmark::State& state) {
  const RsaKey& key = keys().private_key;
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::create_digest(kMessage, key));
}
BENCHMARK(BM_CreateDigest)->Unit(benchmark::kMicrosecond);

void BM_VerifyDigest(benchmark::State& state) {
  const Bytes signature = rsa_helper::create_digest(kMessage, keys().private_key);
  const RsaKey& key = keys().public_key;
  for (auto _ : state) {
    if (!rsa_helper::verify_digest(kMessage, key, signature)) state.SkipWithError("rejected");
  }
}
BENCHMARK(BM_VerifyDigest)->Unit(benchmark::kMicrosecond);

void BM_PubEncrypt(benchmark::State& state) {
  const Bytes message(64, 0x42);
  const RsaKey& key = keys().public_key;
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::pub_encrypt(key, message));
}
BENCHMARK(BM_PubEncrypt)->Unit(benchmark::kMicrosecond);

void BM_PrvDecrypt(benchmark::State& state) {
  const Bytes ciphertext = rsa_helper::pub_encrypt(keys().public_key, Bytes(64, 0x42));
  const RsaKey& key = keys().private_key;
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::prv_decrypt(key, ciphertext));
}
BENCHMARK(BM_PrvDecrypt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane
