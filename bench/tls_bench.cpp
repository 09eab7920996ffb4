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
//   MB/s          one connection reading a large file the server sends
//                 (-WWW), and `openssl speed -evp` for the suite's AEAD on
//                 16 KiB blocks (one core): the ceiling of record decryption;
//                 and our receive and send paths alone, in memory, against the
//                 test server of the test tree (no sockets, one core).
//
//   tls_bench [seconds per measurement, default 5] [MiB to download, default 256]
//
// Prints the figures; it asserts nothing.

#include <cstdio>
#include <cstdlib>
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
                          double* seconds, std::string* error) {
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
}

// MB/s of the client's receive path (records in, plaintext out) and send
// path (plaintext in, records out) over `mib` MiB in 16 KiB records.
void in_memory(std::size_t mib, double* receive_mbs, double* send_mbs) {
  auto id = make_server_identity();
  if (!id) return;
  auto config = pinned_config(id->cert_der, provider_with_groups({tls::NamedGroup::X25519}));
  FakeTls13Server server(*id, tls::CipherSuite::TLS13_AES_256_GCM_SHA384);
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
    if (!(*conn)->read_tls(reader) || !(*conn)->process_new_packets()) return;
    while (std::size_t n = (*conn)->read_plaintext(buf)) got += n;
  }
  double t = std::chrono::duration<double>(Clock::now() - start).count();
  *receive_mbs = static_cast<double>(got) / t / 1e6;

  base::ByteView one[] = {record};
  std::size_t sent = 0;
  start = Clock::now();
  for (std::size_t i = 0; i < records; ++i) {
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
  auto fresh = OpensslServer::start({"ec", {"-tls1_2", "-no_ticket", "-no_cache"}, false}, &error);
  auto resuming = OpensslServer::start({"ec", {"-tls1_2"}, false}, &error);
  if (!fresh || !resuming) {
    std::cerr << "s_server: " << error << "\n";
    return;
  }
  auto groups = provider_with_groups({tls::NamedGroup::X25519});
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

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 256;
  const char* suite_name = "TLS_AES_256_GCM_SHA384";
  const char* evp_name = "aes-256-gcm";

  std::string error;
  auto server = OpensslServer::start({"ec", {"-WWW", "-tls1_3", "-ciphersuites", suite_name}, false}, &error);
  if (!server) {
    std::cerr << "s_server: " << error << "\n";
    return 1;
  }
  {
    std::ofstream big(server->dir() + "/big.bin", std::ios::binary);
    std::string block(1024 * 1024, 'z');
    for (std::size_t i = 0; i < mib; ++i) big << block;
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

  std::size_t bytes = 0;
  double elapsed = 0;
  std::string dl_error;
  run_bounded(download(config, server->port(), &bytes, &elapsed, &dl_error), std::chrono::seconds(600));
  if (!dl_error.empty()) std::cerr << "download: " << dl_error << "\n";
  double our_mbs = elapsed > 0 ? static_cast<double>(bytes) / elapsed / 1e6 : 0;

  std::string speed = command_output(std::string("openssl speed -evp ") + evp_name + " -seconds " +
                                     std::to_string(static_cast<int>(seconds)) + " -bytes 16384 2>/dev/null");
  double speed_mbs = 0;
  if (std::regex_search(speed, m, std::regex(R"(GCM\s+([0-9.]+)k)"))) speed_mbs = std::stod(m[1]) * 1000 / 1e6;
  std::printf("bulk, one connection: ours %.1f MB/s (%zu bytes in %.2f s), openssl speed -evp %s %.1f MB/s (%.0f%%)\n",
              our_mbs, bytes, elapsed, evp_name, speed_mbs, speed_mbs > 0 ? 100.0 * our_mbs / speed_mbs : 0.0);
  double receive_mbs = 0, send_mbs = 0;
  in_memory(std::min<std::size_t>(mib, 128), &receive_mbs, &send_mbs);
  std::printf("in memory, one core: receive %.1f MB/s (%.0f%%), send %.1f MB/s (%.0f%%) of openssl speed\n",
              receive_mbs, speed_mbs > 0 ? 100.0 * receive_mbs / speed_mbs : 0.0, send_mbs,
              speed_mbs > 0 ? 100.0 * send_mbs / speed_mbs : 0.0);
  return 0;
}
