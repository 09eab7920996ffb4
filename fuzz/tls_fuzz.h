#pragma once
// Shared checks of the TLS codec fuzz targets. Every input starts with one
// selector byte: 4 reads TLS 1.3 layouts, anything else TLS 1.2 ones. A value
// that decodes must encode again: byte for byte where the codec keeps every
// byte, or into a normal form where it does not (extension orders, skipped
// unknown extensions).

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tls/msgs/codec.h"

namespace zelmio::fuzz {

using base::Bytes;
using base::ByteView;
using tls::msgs::ByteReader;

// Stops the run: a broken invariant is a finding.
inline void require(bool ok) {
  if (!ok) std::abort();
}

struct FuzzInput {
  tls::ProtocolVersion version;
  ByteView body;
};

inline FuzzInput split_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {tls::ProtocolVersion::Tls12, {}};
  return {data[0] == 4 ? tls::ProtocolVersion::Tls13 : tls::ProtocolVersion::Tls12, ByteView(data + 1, size - 1)};
}

// Encoding a decoded value gives back exactly the bytes it was read from.
template <class Read, class Write>
void check_exact(ByteView input, Read&& read, Write&& write) {
  ByteReader r(input);
  auto value = read(r);
  if (!value) return;
  Bytes out;
  write(*value, out);
  auto consumed = input.first(r.position());
  require(std::equal(out.begin(), out.end(), consumed.begin(), consumed.end()));
}

// Where the codec normalises (our extension order, unknown extensions not
// kept), one encoding is a fixed point: the bytes it gives decode to a value
// that encodes to the very same bytes, when they decode at all (a cleared
// flag is written as an empty list, which a reader refuses).
template <class Read, class Write>
void check_stable(ByteView input, Read&& read, Write&& write) {
  ByteReader r(input);
  auto value = read(r);
  if (!value) return;
  Bytes first;
  write(*value, first);
  ByteReader again(first);
  auto second = read(again);
  if (!second) return;
  Bytes second_bytes;
  write(*second, second_bytes);
  require(second_bytes == first);
}

}  // namespace zelmio::fuzz
