/*
 * Turns a Value into JSON text and JSON text back into a Value. Writing is a recursive walk that
 * appends straight to the caller's string, with the nesting depth passed down to drive both the
 * indentation and the depth limit. Reading is recursive descent over one byte cursor; finished
 * items wait on a per-thread stack until their container closes and moves its own share out.
 * Syntax errors leave as ValueError with a position worked out at that moment. The public
 * functions at the end are thin wrappers around these two walks.
 */
#include "zorvan_core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "zorvan_core/pyfmt.h"
#include "zorvan_core/utf8.h"

namespace zorvan_core {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Both directions recurse once per nesting level, so this bounds the call stack. The reader
// accepts 512 containers inside one another and refuses the 513th; the writer counts the outermost
// value as depth 0 and refuses a value at depth 513.
constexpr int kMaxDepth = 512;

// ---- writer ----------------------------------------------------------------

void append_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                 kHex[unit & 15]};
  out.append(buf, 6);
}

// Python's encoder: short escapes for the usual controls, \u00XX for the
// rest; with ensure_ascii everything outside printable ASCII is escaped.
// Bytes that are not valid UTF-8 become U+FFFD so the output stays valid.
void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Plain ASCII only moves `i`; nothing is copied until a byte needs replacing, and then the
    // whole run from `run` to `i` goes out in one append.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t len = decode_utf8(s, i, cp);
      // A well-formed sequence kept as UTF-8 simply joins the pending run. Malformed bytes go on
      // below even in this mode, because they have to be replaced.
      if (len != 0 && !ensure_ascii) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      // A zero length means the bytes at `i` do not decode. Just one byte is consumed, so decoding
      // resumes at the next byte and a valid character after the bad one is kept.
      if (len == 0) {
        cp = 0xFFFD;
        len = 1;
      }
      if (ensure_ascii) {
        if (cp >= 0x10000) {
          // Above U+FFFF the escape is a surrogate pair. For U+1F600, v is 0xF600: its top ten
          // bits 0x3D give D83D and its low ten bits 0x200 give DE00.
          const uint32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 | (v >> 10));
          append_u_escape(out, 0xDC00 | (v & 0x3FF));
        } else {
          append_u_escape(out, cp);
        }
      } else {
        append_utf8(out, cp);
      }
      i += len;
      run = i;
      continue;
    }
    if (c == 0x7F && !ensure_ascii) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: append_u_escape(out, c); break;
    }
    ++i;
    // `run` must restart after the replaced byte, or the next flush would write the raw byte as
    // well as its escape.
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_int(std::string& out, int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_float(std::string& out, double v) {
  // Non-finite values are written as bare words, which strict JSON parsers refuse but the reader
  // below accepts. py_repr_to is reached only with finite numbers.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
  } else {
    py_repr_to(out, v);
  }
}

class Writer {
 public:
  // With an indent, each comma is followed by a line break, so the space after it is dropped to
  // avoid trailing blanks. The writer keeps references to `out` and `o`; both must outlive it.
  Writer(std::string& out, const JsonOptions& o)
      : out_(out), o_(o), item_sep_(o.compact || o.indent >= 0 ? "," : ", "),
        key_sep_(o.compact ? ":" : ": ") {}

  void value(const Value& v, int depth) {
    if (depth > kMaxDepth) throw ValueError("Value nested too deeply to encode as JSON");
    switch (v.kind()) {
      case ValueKind::Null: out_ += "null"; break;
      case ValueKind::Bool: out_ += v.as_bool() ? "true" : "false"; break;
      case ValueKind::Int: append_int(out_, v.as_int()); break;
      case ValueKind::Double: append_float(out_, v.as_double()); break;
      case ValueKind::String: append_string(out_, v.as_string(), o_.ensure_ascii); break;
      case ValueKind::Array:
        // Checked when the walk reaches the array, so the text of everything before it has already
        // been appended to the output.
        if (o_.refuse_arrays) throw TypeError("Object of type ndarray is not JSON serializable");
        array(v.as_array(), depth);
        break;
      case ValueKind::List:
      case ValueKind::Tuple: sequence(v.items(), depth); break;
      case ValueKind::Dict: dict(v.as_dict(), depth); break;
      case ValueKind::BigInt: out_ += v.as_bigint().to_decimal(); break;
    }
  }

 private:
  void newline(int depth) {
    // Negative means one line. An indent of 0 still breaks lines, just without leading spaces; an
    // indent of 2 at depth 3 writes six.
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(o_.indent) * static_cast<size_t>(depth), ' ');
  }

  void sequence(const std::vector<Value>& items, int depth) {
    // Returning early keeps an empty list as [] in the indented form too, instead of brackets on
    // separate lines.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += item_sep_;
      newline(depth + 1);
      value(items[i], depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void dict(const Dict& d, int depth) {
    if (d.empty()) {
      out_ += "{}";
      return;
    }
    // Shared by the sorted and unsorted paths. The index serves only to leave out the separator
    // before the first item.
    auto item = [&](size_t i, const Dict::Item& it) {
      if (i) out_ += item_sep_;
      newline(depth + 1);
      append_string(out_, it.first, o_.ensure_ascii);
      out_ += key_sep_;
      value(it.second, depth + 1);
    };
    out_ += '{';
    if (o_.sort_keys) {
      // Pointers are sorted rather than items, so no key or value is copied and the dict itself
      // keeps its order.
      std::vector<const Dict::Item*> items;
      items.reserve(d.size());
      for (const auto& it : d) items.push_back(&it);
      std::stable_sort(items.begin(), items.end(),
                       [](const Dict::Item* a, const Dict::Item* b) { return a->first < b->first; });
      for (size_t i = 0; i < items.size(); ++i) item(i, *items[i]);
    } else {
      // In the map's own order: nothing to gather first.
      size_t i = 0;
      for (const auto& it : d) item(i++, it);
    }
    newline(depth);
    out_ += '}';
  }

  void element(const NdArray& a, int64_t i) {
    switch (a.dtype()) {
      case DType::Bool: out_ += a.get(i) != 0.0 ? "true" : "false"; break;
      // Float32 elements are printed as doubles, so 0.1f shows its widened digits,
      // 0.10000000149011612. Integer types go through get_int instead, which keeps values beyond
      // 2^53 from being rounded by a double.
      case DType::Float32:
      case DType::Float64: append_float(out_, a.get(i)); break;
      default: append_int(out_, a.get_int(i)); break;
    }
  }

  // Nested lists, as NumPy's tolist() gives them.
  void array(const NdArray& a, int depth) {
    // A zero-dimensional array has no axis to open a bracket for and is written as a bare scalar.
    if (a.ndim() == 0) {
      element(a, 0);
      return;
    }
    // One flat, row-major counter shared by reference across the recursion. For shape (2, 3) the
    // first row consumes elements 0 to 2 and the second continues with 3 to 5.
    int64_t index = 0;
    array_axis(a, 0, index, depth);
  }

  void array_axis(const NdArray& a, int axis, int64_t& index, int depth) {
    const int64_t len = a.shape()[static_cast<size_t>(axis)];
    // An empty axis consumes no elements, so the counter stays put: shape (2, 0) writes two empty
    // lists inside the outer one.
    if (len == 0) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (int64_t i = 0; i < len; ++i) {
      if (i) out_ += item_sep_;
      newline(depth + 1);
      if (axis + 1 == a.ndim()) {
        element(a, index++);
      } else {
        array_axis(a, axis + 1, index, depth + 1);
      }
    }
    newline(depth);
    out_ += ']';
  }

  std::string& out_;
  const JsonOptions& o_;
  std::string_view item_sep_;
  std::string_view key_sep_;
};

// ---- reader ----------------------------------------------------------------

// The items of the lists and maps being read, stacked: a container takes its
// own items off the top once it is complete, so that it is allocated once,
// at its size. (A stream message's lists mostly hold one number or a few:
// room for more would be carried by every value kept.) One per thread,
// reused from document to document.
struct ReadStack {
  std::vector<Value> values;
  std::vector<Dict::Item> items;
};

ReadStack& read_stack() {
  // Being per thread, the stacks need no lock, but the reference must not be handed to another
  // thread.
  thread_local ReadStack stack;
  return stack;
}

// Beyond this many items the stacks give their room back after a document.
constexpr size_t kKeptStackRoom = 4096;

class Reader {
 public:
  // The sizes found at the start mark where this document's items begin. Anything already on the
  // stacks lies below those marks and is left alone by this reader.
  explicit Reader(std::string_view text)
      : s_(text), stack_(read_stack()), values_base_(stack_.values.size()), items_base_(stack_.items.size()) {}
  // A document that failed part-way leaves nothing of its own on the stacks.
  ~Reader() {
    stack_.values.resize(values_base_);
    stack_.items.resize(items_base_);
    if (values_base_ == 0 && stack_.values.capacity() > kKeptStackRoom) stack_.values = {};
    if (items_base_ == 0 && stack_.items.capacity() > kKeptStackRoom) stack_.items = {};
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Value document() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    // Only whitespace may follow the value: "1 2" fails here at char 2. Empty text fails earlier,
    // in value().
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what, size_t at) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ValueError(what + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                     " (char " + std::to_string(at) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_word(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off word just compares unequal. What follows
    // the word is not examined: "truex" yields true and the caller then trips over the x.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Value value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    switch (c) {
      // Only containers add a level; scalars are read at the depth of whatever holds them.
      case '{': return object(depth + 1);
      case '[': return list(depth + 1);
      case '"': return Value(string());
      case 't':
        if (consume_word("true")) return Value(true);
        break;
      case 'f':
        if (consume_word("false")) return Value(false);
        break;
      case 'n':
        if (consume_word("null")) return Value();
        break;
      case 'N':
        if (consume_word("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume_word("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // Tried before number(), which insists on a digit after the minus sign.
        if (consume_word("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
        break;
    }
    fail("Expecting value", pos_);
  }

  void enter(int depth) const {
    if (depth > kMaxDepth) fail("Document nested too deeply", pos_);
  }

  Value list(int depth) {
    // Checked before the cursor moves, so the error points at the opening bracket.
    enter(depth);
    ++pos_;  // '['
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(List());
    }
    auto& stack = stack_.values;
    // Items of enclosing containers lie below `base`. In [1,[2,3]] the outer list pushes 1, the
    // inner one starts at base 1, pushes 2 and 3 and removes them again, and the outer list then
    // pushes the finished inner list at index 1.
    const size_t base = stack.size();
    for (;;) {
      skip_ws();
      // Read first: the items of a nested container come and go above.
      Value item = value(depth);
      stack.push_back(std::move(item));
      skip_ws();
      // After a comma the loop demands another value, so the trailing comma in [1,] ends in
      // "Expecting value".
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        // The iterator is formed only now, because earlier pushes, nested ones included, may have
        // reallocated the stack. `base` is an index for the same reason.
        const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
        List items(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
        stack.erase(first, stack.end());
        return Value(std::move(items));
      }
      fail("Expecting ',' delimiter", pos_);
    }
  }

  Value object(int depth) {
    enter(depth);
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(Dict());
    }
    auto& stack = stack_.items;
    const size_t base = stack.size();
    for (;;) {
      skip_ws();
      // This also catches a trailing comma: after {"a":1, a closing brace is not a quote.
      if (pos_ >= s_.size() || s_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes", pos_);
      // The key waits in a local while its value is read. Pushing it first would put it beneath
      // the items of a nested object, and this object's items would no longer be finished pairs.
      std::string key = string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      Value item = value(depth);
      stack.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
        Dict d;
        // Repeated keys make this an upper bound on the final size.
        d.reserve(static_cast<size_t>(stack.end() - first));
        // A repeated key keeps its first place and takes the last value.
        for (auto it = first; it != stack.end(); ++it) d.set(std::move(it->first), std::move(it->second));
        stack.erase(first, stack.end());
        return Value(std::move(d));
      }
      fail("Expecting ',' delimiter", pos_);
    }
  }

  uint32_t hex4(size_t at) const {
    // `at` is the first hex digit, so at - 1 reports the position of the u. The cursor is left
    // alone; the caller advances it once it knows how much to consume.
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  std::string string() {
    const size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      // Copy the run of plain bytes in one go.
      size_t run = pos_;
      // Bytes from 0x80 up are copied without checking that they form valid UTF-8. The run stops
      // at a quote, a backslash or a control byte, and those are sorted out below.
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", pos_);
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = hex4(pos_ + 2);
          pos_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            const uint32_t low = hex4(pos_ + 2);
            // If the second escape is not a low surrogate the cursor stays in front of it, and the
            // next round decodes it as a character of its own.
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          // A lone surrogate has no UTF-8 form; keep the text valid.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          continue;
        }
        default: fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  Value number() {
    const size_t start = pos_;
    size_t p = pos_;
    if (p < s_.size() && s_[p] == '-') ++p;
    if (p >= s_.size() || !(s_[p] >= '0' && s_[p] <= '9')) fail("Expecting value", start);
    // A leading zero ends the integer part, so "012" reads as 0 and leaves "12" for the caller to
    // reject.
    if (s_[p] == '0') {
      ++p;
    } else {
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
    }
    bool is_float = false;
    // The point belongs to the number only when a digit follows; "1." reads as 1 and leaves the
    // point behind.
    if (p + 1 < s_.size() && s_[p] == '.' && s_[p + 1] >= '0' && s_[p + 1] <= '9') {
      is_float = true;
      p += 2;
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      // `q` scouts ahead and is copied to `p` only once a digit has been seen, so in "1e+" the
      // number ends before the e.
      size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') {
        is_float = true;
        while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
        p = q;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + p;
    pos_ = p;
    if (!is_float) {
      int64_t i = 0;
      auto res = std::from_chars(first, last, i);
      if (res.ec == std::errc() && res.ptr == last) return Value(i);
      // An integer beyond int64 stays exact, as Python's json reads it.
      if (res.ec == std::errc::result_out_of_range)
        return Value::integer(BigInt::from_decimal(std::string_view(first, static_cast<size_t>(last - first))));
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    // from_chars leaves `d` untouched on a range error, so the result is set by hand: -1e400
    // becomes minus infinity and 1e-400 becomes 0.0.
    if (res.ec == std::errc::result_out_of_range) {
      // Python gives inf for huge literals and 0.0 for tiny ones.
      const bool neg = *first == '-';
      bool tiny = false;
      for (const char* c = first; c < last; ++c)
        if ((*c == 'e' || *c == 'E') && c + 1 < last && c[1] == '-') tiny = true;
      d = tiny ? (neg ? -0.0 : 0.0)
               : (neg ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity());
    } else if (res.ec != std::errc()) {
      fail("Expecting value", start);
    }
    return Value(d);
  }

  // A view, not a copy: the text must outlive the reader. Strings in the result are built
  // separately and do not point into it.
  std::string_view s_;
  size_t pos_ = 0;
  ReadStack& stack_;
  const size_t values_base_, items_base_;
};

}  // namespace

// Existing text in `out` is kept. If encoding throws, whatever was appended up to then stays
// there, so a caller that goes on using the string has to cut it back.
void json_dump_to(std::string& out, const Value& value, const JsonOptions& options) {
  Writer(out, options).value(value, 0);
}

void json_dump_string_to(std::string& out, std::string_view text, bool ensure_ascii) {
  append_string(out, text, ensure_ascii);
}

void json_dump_double_to(std::string& out, double value) { append_float(out, value); }

std::string json_dumps(const Value& value, const JsonOptions& options) {
  std::string out;
  json_dump_to(out, value, options);
  return out;
}

std::string json_dumps_compact(const Value& value) {
  JsonOptions o;
  o.compact = true;
  o.ensure_ascii = false;
  return json_dumps(value, o);
}

// The temporary Reader lives until the result has been produced; its destructor then trims the
// thread's stacks, also when document() throws.
Value json_loads(std::string_view text) { return Reader(text).document(); }

}  // namespace zorvan_core
