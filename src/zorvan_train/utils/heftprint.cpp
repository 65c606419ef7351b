/*
 * Computes SHA-256 fingerprints of policy weights, and plain SHA-256 digests of byte strings and
 * files. Weights arrive as named tensors or as a generic Value tree. Either form is walked in
 * sorted key order and streamed into a sink, which is a running hash or an in-memory string, so
 * both see the same bytes. Each policy gets its own shortened digest, and these are hashed again
 * into one combined digest. The fingerprint functions turn a std::exception into a logged warning
 * and an empty result, while the plain digest functions let errors reach the caller.
 */
#include "zorvan_train/utils/heftprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::utils {

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.utils.heftprint">(); }

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  // ctx_ is fully built before the body runs, so its deleter frees the context even when the body
  // throws.
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw zorvan_core::Error("SHA-256 is not available");
  }
  void write(const void* data, size_t size) {
    // An empty write skips OpenSSL, so the data pointer may be null when size is 0.
    if (size && EVP_DigestUpdate(ctx_.get(), data, size) != 1)
      throw zorvan_core::Error("SHA-256 update failed");
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  // Finalises the context, so call it once and write nothing afterwards.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md.data(), &len) != 1)
      throw zorvan_core::Error("SHA-256 finalisation failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
      // High nibble first: byte 0xA7 becomes "a7". The 32 digest bytes give 64 characters.
      out[2 * i] = kHex[md[i] >> 4];
      out[2 * i + 1] = kHex[md[i] & 0xF];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Collects the bytes in memory (for _to_hashable_bytes).
struct StringSink {
  std::string out;
  void write(const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }
  void write(std::string_view s) { out.append(s); }
};

// Writes no separators or type tags: {"b": True, "a": [1, 2]} becomes "a12bTrue". Changing the
// text form of a kind or the order here changes existing fingerprints.
template <typename Sink>
void write_value(const zorvan_core::Value& v, Sink& sink) {
  using zorvan_core::ValueKind;
  switch (v.kind()) {
    case ValueKind::Array: {
      const auto& a = v.as_array();
      sink.write(a.raw(), a.nbytes());
      break;
    }
    case ValueKind::Dict: {
      const auto& d = v.as_dict();
      // Sorts pointers, so the values are not copied and the dict keeps its own order.
      std::vector<const zorvan_core::Dict::Item*> items;
      items.reserve(d.size());
      for (const auto& item : d) items.push_back(&item);
      // Byte order of UTF-8 equals code-point order, so this is Python's sort.
      std::sort(items.begin(), items.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* item : items) {
        sink.write(std::string_view(item->first));
        write_value(item->second, sink);
      }
      break;
    }
    case ValueKind::List:
    case ValueKind::Tuple:
      for (const auto& e : v.items()) write_value(e, sink);
      break;
    case ValueKind::Int:
      sink.write(std::to_string(v.as_int()));
      break;
    case ValueKind::BigInt:
      sink.write(v.as_bigint().to_decimal());
      break;
    case ValueKind::Double:
      sink.write(zorvan_core::py_repr(v.as_double()));
      break;
    case ValueKind::Bool:
      sink.write(std::string_view(v.as_bool() ? "True" : "False"));
      break;
    case ValueKind::Null:
      sink.write(std::string_view("null"));
      break;
    case ValueKind::String:
      sink.write(std::string_view(v.as_string()));
      break;
  }
}

template <typename Sink>
void write_tensor(const torch::Tensor& t, Sink& sink) {
  // An undefined tensor writes the same text as a Null value.
  if (!t.defined()) {
    sink.write(std::string_view("null"));
    return;
  }
  // The write below reads one flat block of host memory, so the tensor must be on the CPU and
  // without stride gaps; a transposed view is first copied into row order. A 2x3 float32 tensor
  // then gives 24 bytes.
  const torch::Tensor c = t.detach().to(torch::kCPU).contiguous();
  sink.write(c.data_ptr(), static_cast<size_t>(c.numel()) * c.element_size());
}

template <typename Sink>
void write_named(const zorvan_rl::NamedTensors& weights, Sink& sink) {
  std::vector<const std::pair<std::string, torch::Tensor>*> items;
  items.reserve(weights.size());
  for (const auto& item : weights) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* item : items) {
    sink.write(std::string_view(item->first));
    write_tensor(item->second, sink);
  }
}

// Combines per-policy digests; `hash_policy` streams one policy's bytes.
template <typename Map, typename HashPolicy>
Heftprint combine(const Map& policies, HashPolicy hash_policy) {
  std::vector<std::string> ids;
  for (const auto& [id, w] : policies) ids.push_back(id);
  // Sorting here makes the combined digest independent of the map's iteration order.
  std::sort(ids.begin(), ids.end());
  Heftprint result;
  Sha256 combined;
  for (const auto& id : ids) {
    Sha256 h;
    hash_policy(id, h);
    // Keeps 16 hex characters, the first 8 bytes of the digest.
    std::string short_hash = h.hex().substr(0, 16);
    // The combined hash covers the text of the short digests, 32 characters for two policies; ids
    // only set their order. This must come before the move below empties the string.
    combined.write(short_hash);
    result.per_policy.emplace_back(id, std::move(short_hash));
  }
  result.combined = combined.hex().substr(0, 16);
  return result;
}

void warn_failure(const std::exception& e) {
  logger()->warn("Failed to compute heftprint: {}", e.what());
}

}  // namespace

std::string _to_hashable_bytes(const zorvan_core::Value& obj) {
  StringSink sink;
  write_value(obj, sink);
  // A member of a local is not moved implicitly, so without std::move the buffer would be copied.
  return std::move(sink.out);
}

std::string _to_hashable_bytes(const zorvan_rl::NamedTensors& weights) {
  StringSink sink;
  write_named(weights, sink);
  return std::move(sink.out);
}

std::optional<Heftprint> compute_heftprint(const zorvan_rl::Weights& weights) {
  if (weights.empty()) return std::nullopt;
  try {
    return combine(weights, [&](const std::string& id, Sha256& h) { write_named(weights.at(id), h); });
  } catch (const std::exception& e) {
    warn_failure(e);
    return std::nullopt;
  }
}

std::optional<Heftprint> compute_heftprint(const zorvan_core::Value& weights) {
  try {
    // A value that is not truthy returns quietly; a truthy non-dict throws below and is logged.
    if (!weights.truthy()) return std::nullopt;
    if (!weights.is_dict())
      throw zorvan_core::TypeError("weights must map policy ids to weights, got " +
                                   std::string(weights.kind_name()));
    const auto& d = weights.as_dict();
    std::map<std::string, const zorvan_core::Value*> policies;
    // Holds pointers into `weights`, which outlives the combine call.
    for (const auto& [id, w] : d) policies.emplace(id, &w);
    return combine(policies, [&](const std::string& id, Sha256& h) { write_value(*policies.at(id), h); });
  } catch (const std::exception& e) {
    warn_failure(e);
    return std::nullopt;
  }
}

std::optional<Heftprint> compute_heftprint_from(const std::function<zorvan_rl::Weights()>& get_weights) {
  zorvan_rl::Weights weights;
  try {
    weights = get_weights();
  } catch (const std::exception& e) {
    warn_failure(e);
    return std::nullopt;
  }
  // Outside the try because compute_heftprint handles its own exceptions.
  return compute_heftprint(weights);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.write(bytes);
  return h.hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw zorvan_core::IOError("cannot read " + path.string() + " to hash it");
  Sha256 h;
  std::array<char, 1 << 16> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually comes up short and sets the fail bit, yet gcount still holds its
    // bytes, so they are hashed before the loop tests the stream. A 100000-byte file is hashed as
    // 65536 and then 34464 bytes.
    h.write(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop; only bad() marks a real read error, which
  // must not yield the digest of a partial file.
  if (in.bad()) throw zorvan_core::IOError("error while reading " + path.string() + " to hash it");
  return h.hex();
}

}  // namespace zorvan_train::utils
