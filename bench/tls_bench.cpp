// TLS client throughput against `openssl s_server` on loopback, beside
// OpenSSL's own numbers taken in the same run:
//
//   handshakes/s  our full TLS 1.3 handshakes (TCP connect, handshake,
//                 close_notify) one after another, and `openssl s_time -new`
//                 against the same server for the same time; the same for
//                 TLS 1.2 full handshakes (a server that resumes nothing) and
//                 resumed ones (beside `s_time -reuse`); and, in memory
//                 against the test server (which s_server cannot be, as it
//                 lacks the group), X25519MLKEM768 beside X25519;
//   MB/s          for each of TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256
//                 and TLS_AES_256_GCM_SHA384, in the same run: `openssl speed
//                 -evp` for the suite's AEAD on 16 KiB blocks (one core: the
//                 ceiling of record protection); our receive and send paths
//                 alone, in memory, against the test server of the test tree
//                 (no sockets, one core), as the stream drives them (64 KiB
//                 reads of the peer's records, plaintext straight into the
//                 reader's buffer; 64 KiB writes); one connection reading a
//                 large file from `openssl s_server -WWW` on loopback, beside
//                 `openssl s_client` reading the same file from the same
//                 server (what the server itself can send); and the receive
//                 buffer our connection keeps after that transfer;
//   verifications/s  server certificate verification of a 3-certificate
//                 chain (P-256 root, intermediate and leaf) on one core, beside
//                 OpenSSL's X509_verify_cert, the engine of `openssl verify`,
//                 on the same chain in the same process (and the command itself,
//                 process start included, for reference).
//
//   tls_bench [seconds per measurement, default 5] [MiB to download, default 256] [bulk]
//
// "bulk" prints the throughput figures only.
//
// Prints the figures; it asserts nothing.

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "fuzz/tls_slice_reader.h"
#include "tests/tls/fake_server.h"
#include "tests/tls/openssl_server.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/client/client_conn.h"
#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/webpki/verifier.h"

namespace {

using namespace zelmio;
using namespace zelmio::tests;
using Clock = std::chrono::steady_clock;

std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

base::Task<void> handshakes(std::shared_ptr<const tls::ClientConfig> config, std::uint16_t port, double seconds,
                            long* count, std::string* error) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    auto stream = co_await connect_tls(config, port);
    if (!stream) {
      *error = stream.error().display();
      co_return;
    }
    (void)co_await stream->shutdown();
    ++*count;
  }
}

base::Task<void> download(std::shared_ptr<const tls::ClientConfig> config, std::uint16_t port, std::size_t* bytes,
                          double* seconds, std::size_t* kept, std::string* error) {
  auto stream = co_await connect_tls(config, port);
  if (!stream) {
    *error = stream.error().display();
    co_return;
  }
  auto sent = co_await write_text(*stream, "GET /big.bin HTTP/1.0\r\n\r\n");
  if (!sent) {
    *error = sent.error().display();
    co_return;
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  auto start = Clock::now();
  while (true) {
    auto n = co_await stream->read_some(buf);
    if (!n) {
      *error = n.error().display();
      break;
    }
    if (*n == 0) break;
    *bytes += *n;
  }
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *kept = stream->connection().receive_buffer().buf.capacity();
}

// MB/s of the client's receive path (records in, plaintext out) and send
// path (plaintext in, records out) over `mib` MiB in 16 KiB records, as the
// stream drives them: reads of up to 64 KiB, plaintext opened straight into
// the reader's 64 KiB buffer, writes of 64 KiB.
void in_memory(tls::CipherSuite suite, std::size_t mib, double* receive_mbs, double* send_mbs) {
  auto id = make_server_identity();
  if (!id) return;
  auto config = pinned_config(id->cert_der, provider_with_groups({tls::NamedGroup::X25519}));
  FakeTls13Server server(*id, suite);
  auto conn = tls::client_connection_new(config, localhost_name());
  if (!conn || !server.read_client_hello(drain_output(**conn))) return;
  server.send_plain(tls::msgs::HandshakeMessagePayload{server.server_hello()});
  server.send_ccs();
  server.enter_handshake_keys();
  server.send_authentication();
  server.enter_traffic_keys();
  if (feed(**conn, server.take_output())) return;
  (void)drain_output(**conn);

  base::Bytes record(16384, 'z');
  std::size_t records = mib * 64;
  base::Bytes wire;
  for (std::size_t i = 0; i < records; ++i) {
    server.send_application_data(record);
    auto out = server.take_output();
    wire.insert(wire.end(), out.begin(), out.end());
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  auto start = Clock::now();
  fuzz::SliceReader reader(wire, wire.size());
  while (!reader.done()) {
    std::size_t delivered = 0;
    if (!(*conn)->read_tls(reader) || !(*conn)->process_new_packets_into(buf, delivered)) return;
    got += delivered;
    while (std::size_t n = (*conn)->read_plaintext(buf)) got += n;
  }
  double t = std::chrono::duration<double>(Clock::now() - start).count();
  *receive_mbs = static_cast<double>(got) / t / 1e6;

  base::Bytes block(64 * 1024, 'z');
  base::ByteView one[] = {block};
  std::size_t sent = 0;
  start = Clock::now();
  for (std::size_t i = 0; i < records / 4; ++i) {
    auto n = (*conn)->write_plaintext(one);
    if (!n) return;
    sent += *n;
    (void)drain_output(**conn);
  }
  t = std::chrono::duration<double>(Clock::now() - start).count();
  *send_mbs = static_cast<double>(sent) / t / 1e6;
}

double s_time_rate(std::uint16_t port, const std::string& flags, double seconds) {
  std::string out = command_output("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + flags +
                                   " -time " + std::to_string(static_cast<int>(seconds)) + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) {
    return std::stod(m[1]) / std::stod(m[2]);
  }
  return 0;
}

double our_rate(std::shared_ptr<const tls::ClientConfig> config, std::uint16_t port, double seconds) {
  long count = 0;
  std::string error;
  run_bounded(handshakes(std::move(config), port, seconds, &count, &error), std::chrono::seconds(600));
  if (!error.empty()) std::cerr << "handshake: " << error << "\n";
  return static_cast<double>(count) / seconds;
}

void tls12_handshakes(double seconds) {
  std::string error;
  auto fresh =
      OpensslServer::start({"ec", {"-tls1_2", "-no_ticket", "-no_cache", "-groups", "X25519"}, false}, &error);
  auto resuming = OpensslServer::start({"ec", {"-tls1_2", "-groups", "X25519"}, false}, &error);
  if (!fresh || !resuming) {
    std::cerr << "s_server: " << error << "\n";
    return;
  }
  // A TLS 1.2 server signs with its ECDSA key only when the client lists
  // the key's curve; the server's own list then picks X25519.
  auto groups = provider_with_groups({tls::NamedGroup::X25519, tls::NamedGroup::secp256r1});
  auto full_config = pinned_config(fresh->cert_der(), groups);
  double full = our_rate(full_config, fresh->port(), seconds);
  double full_openssl = s_time_rate(fresh->port(), "-new -tls1_2", seconds);
  std::printf("TLS 1.2 full handshakes/s (ECDSA P-256, X25519): ours %.1f, openssl s_time %.1f (%.0f%%)\n",
              full, full_openssl, full_openssl > 0 ? 100.0 * full / full_openssl : 0.0);
  auto resume_config = pinned_config(resuming->cert_der(), groups);
  double resumed = our_rate(resume_config, resuming->port(), seconds);
  double resumed_openssl = s_time_rate(resuming->port(), "-reuse -tls1_2", seconds);
  std::printf("TLS 1.2 resumed handshakes/s (tickets): ours %.1f, openssl s_time -reuse %.1f (%.0f%%)\n", resumed,
              resumed_openssl, resumed_openssl > 0 ? 100.0 * resumed / resumed_openssl : 0.0);
}

// Whole TLS 1.3 handshakes, client and test server in one thread, for the
// provider's first group.
double in_memory_handshakes(std::shared_ptr<const tls::CryptoProvider> provider, double seconds) {
  auto id = make_server_identity();
  if (!id) return 0;
  auto config = pinned_config(id->cert_der, std::move(provider));
  long count = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  while (Clock::now() < end) {
    FakeTls13Server server(*id);
    auto conn = tls::client_connection_new(config, localhost_name());
    if (!conn || !server.read_client_hello(drain_output(**conn))) return 0;
    server.send_plain(tls::msgs::HandshakeMessagePayload{server.server_hello()});
    server.send_ccs();
    server.enter_handshake_keys();
    server.send_authentication();
    if (feed(**conn, server.take_output()) || (*conn)->is_handshaking()) return 0;
    ++count;
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Verifications per second, ours and OpenSSL's, of root -> intermediate -> leaf.
void verification(double seconds, double* ours_rate, double* openssl_rate, double* command_rate) {
  std::string dir = std::filesystem::temp_directory_path() / "zelmio-verify-XXXXXX";
  if (!mkdtemp(dir.data())) return;
  std::string script =
      "cd " + dir + " && set -e && "
      "printf \"[ca]\\nbasicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n"
      "[leaf]\\nbasicConstraints=critical,CA:FALSE\\nextendedKeyUsage=serverAuth\\nsubjectAltName=DNS:localhost\\n\" > ext.cnf && "
      "for n in root inter leaf; do openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key; "
      "openssl req -new -key $n.key -subj /CN=$n -out $n.csr; done && "
      "openssl x509 -req -in root.csr -signkey root.key -days 2 -extfile ext.cnf -extensions ca -out root.pem 2>/dev/null && "
      "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 2 -extfile ext.cnf -extensions ca -out inter.pem 2>/dev/null && "
      "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 2 -extfile ext.cnf -extensions leaf -out leaf.pem 2>/dev/null";
  if (std::system(script.c_str()) != 0) {
    std::cerr << "verification: openssl failed\n";
    return;
  }
  auto read_pem = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name + ".pem");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  auto der_of = [](X509* cert) {
    int len = i2d_X509(cert, nullptr);
    base::Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
  };
  X509* root = read_pem("root");
  X509* inter = read_pem("inter");
  X509* leaf = read_pem("leaf");
  base::Bytes root_der = der_of(root), inter_der = der_of(inter), leaf_der = der_of(leaf);

  auto store = std::make_shared<tls::RootCertStore>();
  (void)tls::root_store_add(*store, root_der);
  tls::WebPkiServerVerifier verifier(store, tls::RevocationCheckDepth::Chain, tls::UnknownStatusPolicy::Allow,
                                     tls::ExpirationPolicy::Ignore,
                                     tls::crypto::default_crypto_provider().signature_verification_algorithms);
  std::vector<base::ByteView> chain{inter_der};
  tls::ServerName name{*tls::DnsName::parse("localhost")};
  tls::UnixTime now{static_cast<std::uint64_t>(std::time(nullptr))};
  long count = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  while (Clock::now() < end) {
    if (!verifier.verify_server_cert(leaf_der, chain, name, {}, now)) {
      std::cerr << "verification: our verifier refused the chain\n";
      break;
    }
    ++count;
  }
  *ours_rate = static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();

  // OpenSSL from the DER each time, as a server's chain arrives.
  X509_STORE* trust = X509_STORE_new();
  X509_STORE_add_cert(trust, root);
  count = 0;
  end = Clock::now() + std::chrono::duration<double>(seconds);
  start = Clock::now();
  while (Clock::now() < end) {
    const unsigned char* p = leaf_der.data();
    X509* l = d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size()));
    p = inter_der.data();
    X509* i = d2i_X509(nullptr, &p, static_cast<long>(inter_der.size()));
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, i);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, trust, l, untrusted);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    int ok = X509_verify_cert(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(l);
    if (ok != 1) {
      std::cerr << "verification: X509_verify_cert refused the chain\n";
      break;
    }
    ++count;
  }
  *openssl_rate = static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  X509_STORE_free(trust);
  X509_free(root);
  X509_free(inter);
  X509_free(leaf);

  std::string cmd = "cd " + dir + " && openssl verify -purpose sslserver -verify_hostname localhost -CAfile root.pem " +
                    "-untrusted inter.pem leaf.pem >/dev/null 2>&1";
  count = 0;
  end = Clock::now() + std::chrono::duration<double>(std::min(seconds, 2.0));
  start = Clock::now();
  while (Clock::now() < end && std::system(cmd.c_str()) == 0) ++count;
  *command_rate = static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

// openssl speed -evp for the AEAD on 16 KiB blocks, MB/s.
double openssl_speed(const std::string& evp, double seconds) {
  std::string out = command_output("openssl speed -evp " + evp + " -seconds " +
                                   std::to_string(std::max(1, static_cast<int>(seconds))) +
                                   " -bytes 16384 2>/dev/null");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(([0-9.]+)k\s*$)"))) return std::stod(m[1]) * 1000 / 1e6;
  return 0;
}

// The same file through `openssl s_client`, MB/s (its handshake included).
double s_client_download(std::uint16_t port, const std::string& suite, std::size_t bytes) {
  std::string cmd = "printf 'GET /big.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
                    std::to_string(port) + " -tls1_3 -ciphersuites " + suite + " 2>/dev/null | wc -c";
  auto start = Clock::now();
  std::string out = command_output(cmd);
  double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (std::strtoull(out.c_str(), nullptr, 10) < bytes) return 0;
  return static_cast<double>(bytes) / t / 1e6;
}

// One suite's bulk figures, all in this run.
void bulk(const char* suite_name, tls::CipherSuite suite, const char* evp_name, double seconds, std::size_t mib) {
  std::string error;
  auto server = OpensslServer::start({"ec", {"-WWW", "-tls1_3", "-ciphersuites", suite_name}, false}, &error);
  if (!server) {
    std::cerr << "s_server: " << error << "\n";
    return;
  }
  {
    std::ofstream big(server->dir() + "/big.bin", std::ios::binary);
    std::string block(1024 * 1024, 'z');
    for (std::size_t i = 0; i < mib; ++i) big << block;
  }
  auto config = pinned_config(server->cert_der(), provider_with_groups({tls::NamedGroup::X25519}));
  double speed_mbs = openssl_speed(evp_name, seconds);
  double receive_mbs = 0, send_mbs = 0;
  in_memory(suite, std::min<std::size_t>(mib, 128), &receive_mbs, &send_mbs);

  std::size_t bytes = 0, kept = 0;
  double elapsed = 0;
  std::string dl_error;
  run_bounded(download(config, server->port(), &bytes, &elapsed, &kept, &dl_error), std::chrono::seconds(600));
  if (!dl_error.empty()) std::cerr << "download: " << dl_error << "\n";
  double our_mbs = elapsed > 0 ? static_cast<double>(bytes) / elapsed / 1e6 : 0;
  double s_client_mbs = s_client_download(server->port(), suite_name, bytes);

  std::printf("%s: openssl speed -evp %s %.1f MB/s\n", suite_name, evp_name, speed_mbs);
  std::printf("  in memory, one core: receive %.1f MB/s (%.0f%%), send %.1f MB/s (%.0f%%) of openssl speed\n",
              receive_mbs, percent(receive_mbs, speed_mbs), send_mbs, percent(send_mbs, speed_mbs));
  std::printf("  from s_server on loopback: ours %.1f MB/s (%.0f%% of openssl speed; %zu bytes in %.2f s), "
              "openssl s_client %.1f MB/s (%.0f%%); receive buffer kept %zu bytes\n",
              our_mbs, percent(our_mbs, speed_mbs), bytes, elapsed, s_client_mbs, percent(s_client_mbs, speed_mbs),
              kept);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 256;
  const char* suite_name = "TLS_AES_256_GCM_SHA384";
  bool bulk_only = argc > 3 && std::string(argv[3]) == "bulk";
  auto run_bulk = [&] {
    bulk("TLS_AES_128_GCM_SHA256", tls::CipherSuite::TLS13_AES_128_GCM_SHA256, "aes-128-gcm", seconds, mib);
    bulk("TLS_CHACHA20_POLY1305_SHA256", tls::CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, "chacha20-poly1305",
         seconds, mib);
    bulk("TLS_AES_256_GCM_SHA384", tls::CipherSuite::TLS13_AES_256_GCM_SHA384, "aes-256-gcm", seconds, mib);
  };
  if (bulk_only) {
    run_bulk();
    return 0;
  }

  std::string error;
  auto server = OpensslServer::start({"ec", {"-WWW", "-tls1_3", "-ciphersuites", suite_name}, false}, &error);
  if (!server) {
    std::cerr << "s_server: " << error << "\n";
    return 1;
  }
  auto config = pinned_config(server->cert_der(), provider_with_groups({tls::NamedGroup::X25519}));
  std::cout << "suite " << suite_name << ", group X25519, ECDSA P-256 certificate, loopback\n";

  long ours = 0;
  std::string hs_error;
  run_bounded(handshakes(config, server->port(), seconds, &ours, &hs_error), std::chrono::seconds(600));
  if (!hs_error.empty()) std::cerr << "handshake: " << hs_error << "\n";
  double our_rate = static_cast<double>(ours) / seconds;

  std::string s_time = command_output("openssl s_time -connect 127.0.0.1:" + std::to_string(server->port()) +
                                      " -new -tls1_3 -time " + std::to_string(static_cast<int>(seconds)) + " 2>&1");
  double openssl_rate = 0;
  std::smatch m;
  if (std::regex_search(s_time, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) {
    openssl_rate = std::stod(m[1]) / std::stod(m[2]);
  }
  std::printf("full handshakes/s: ours %.1f, openssl s_time %.1f (%.0f%%)\n", our_rate, openssl_rate,
              openssl_rate > 0 ? 100.0 * our_rate / openssl_rate : 0.0);

  tls12_handshakes(seconds);
  auto hybrid = std::make_shared<tls::CryptoProvider>(tls::crypto::backend_crypto_provider());
  auto x25519 = std::make_shared<tls::CryptoProvider>(tls::crypto::backend_crypto_provider());
  x25519->kx_groups.erase(x25519->kx_groups.begin());
  double hybrid_rate = in_memory_handshakes(hybrid, seconds);
  double x25519_rate = in_memory_handshakes(x25519, seconds);
  std::printf("in-memory TLS 1.3 handshakes/s (client and test server, one core): X25519MLKEM768 %.1f, X25519 %.1f (%.0f%%)\n",
              hybrid_rate, x25519_rate, x25519_rate > 0 ? 100.0 * hybrid_rate / x25519_rate : 0.0);

  server.reset();
  run_bulk();
  double ours_verify = 0, openssl_verify = 0, command_verify = 0;
  verification(seconds, &ours_verify, &openssl_verify, &command_verify);
  std::printf("3-certificate chain verifications/s, one core: ours %.0f, X509_verify_cert %.0f (%.0f%%); "
              "openssl verify command %.1f/s (process start included)\n",
              ours_verify, openssl_verify, openssl_verify > 0 ? 100.0 * ours_verify / openssl_verify : 0.0,
              command_verify);
  return 0;
}
