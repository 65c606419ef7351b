// The tokenizer of mapping expressions: names, keywords, numbers, string
// and bytes literals (with prefixes and escapes) and operators.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zorvan_core/lambda/ast.h"
#include "zorvan_core/utf8.h"

namespace zorvan_core::lambda {

// Splits expression text into tokens in one forward pass and stops with a positioned error at the
// first thing it cannot read. run alternates between skipping blanks and next, which looks at the
// first character and hands over to the scanner for words, numbers, strings or operators. They all
// share the cursor pos_: a scanner starts with it on its first character, or on the quote after a
// string prefix, and leaves it just past what it consumed. Offsets in tokens and errors are byte
// positions in the input.
void syntax_error(const std::string& what, size_t offset) {
  throw LambdaSyntaxError(what + " (at position " + std::to_string(offset) + ")", offset);
}

namespace {

// Includes statement words such as class and import, so these become Keyword tokens and not names.
// The array size is written out and must grow with the list.
constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",   "True",     "and",      "as",   "assert", "async",  "await", "break",
    "class", "continue", "def",    "del",      "elif", "else",   "except", "finally", "for",
    "from",  "global", "if",       "import",   "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",    "return",   "try",  "while",  "with",   "yield"};

bool is_keyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// Plain ASCII ranges keep the result independent of the locale; other letters do not start a name
// and are refused in next.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit_in_base(char c, int base) {
  // The cast matters because passing a negative char to the ctype functions is undefined.
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < static_cast<char>('0' + base);
}

// Holds a view of the text, not a copy, so the text must outlive it. The cursor is not reset, so
// one object serves one run.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (true) {
      skip_space();
      if (pos_ >= s_.size()) break;
      out.push_back(next());
    }
    // The closing token sits at the text length, which lets an error about a premature end point
    // just past the last character. Empty input yields this token alone.
    Token end;
    end.type = Tok::End;
    end.offset = s_.size();
    out.push_back(end);
    return out;
  }

 private:
  // Line breaks count as blanks, so an expression may span lines without brackets. A backslash not
  // followed by a newline stops the loop and is then refused in op. A comment runs up to its
  // newline, which the next round skips.
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        pos_ += 2;  // explicit line continuation
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Token next() {
    const size_t start = pos_;
    const char c = s_[pos_];
    if (is_ident_start(c)) {
      size_t end = pos_;
      while (end < s_.size() && is_ident_char(s_[end])) ++end;
      std::string word(s_.substr(pos_, end - pos_));
      // String prefixes: r, u, b, f and their combinations.
      if (end < s_.size() && (s_[end] == '\'' || s_[end] == '"') && word.size() <= 2) {
        // Prefixes match in any case, so R and Rb work. Other short words before a quote fall
        // through and become a name followed by a separate string.
        std::string lower;
        for (char ch : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "r" || lower == "u" || lower == "b" || lower == "br" || lower == "rb") {
          // string_literal expects the cursor on the quote, while start still points at the prefix
          // for the token's offset.
          pos_ = end;
          return string_literal(start, lower.find('r') != std::string::npos,
                                lower.find('b') != std::string::npos);
        }
        if (lower == "f" || lower == "fr" || lower == "rf")
          syntax_error("f-strings are not supported", start);
      }
      pos_ = end;
      Token t;
      t.type = is_keyword(word) ? Tok::Keyword : Tok::Name;
      t.text = std::move(word);
      t.offset = start;
      return t;
    }
    // The digit after the dot decides: .5 is a number, while the dot in a.b goes on to op.
    if ((c >= '0' && c <= '9') || (c == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' &&
                                   s_[pos_ + 1] <= '9'))
      return number();
    if (c == '\'' || c == '"') return string_literal(start, false, false);
    // Caught before op, whose message quotes one char and would print a fragment of a multi-byte
    // character.
    if (static_cast<unsigned char>(c) >= 0x80)
      syntax_error("invalid character in expression", start);
    return op();
  }

  // Tries longer operators first, otherwise ** would come out as two * tokens. Of the
  // three-character ones just the ellipsis is accepted; //= and its like are refused here, whereas
  // two-character forms such as += pass as tokens.
  Token op() {
    static constexpr std::array<std::string_view, 5> three = {"**=", "//=", ">>=", "<<=", "..."};
    static constexpr std::array<std::string_view, 21> two = {
        "**", "//", "<<", ">>", "<=", ">=", "==", "!=", "->", ":=", "+=",
        "-=", "*=", "/=", "%=", "&=", "|=", "^=", "@=", "<>", "=="};
    const size_t start = pos_;
    std::string_view rest = s_.substr(pos_);
    for (auto t : three) {
      if (rest.substr(0, 3) == t) {
        if (t != "...") syntax_error("invalid syntax '" + std::string(t) + "'", start);
        pos_ += 3;
        return make_op("...", start);
      }
    }
    for (auto t : two) {
      if (rest.substr(0, 2) == t) {
        pos_ += 2;
        return make_op(std::string(t), start);
      }
    }
    static constexpr std::string_view singles = "+-*/%@&|^~<>()[]{},:.;=";
    if (singles.find(rest[0]) != std::string_view::npos) {
      pos_ += 1;
      return make_op(std::string(1, rest[0]), start);
    }
    syntax_error("invalid character '" + std::string(1, rest[0]) + "'", start);
  }

  static Token make_op(std::string text, size_t offset) {
    Token t;
    t.type = Tok::Op;
    t.text = std::move(text);
    t.offset = offset;
    return t;
  }

  // Digits of one base with optional single underscores between them.
  std::string digits(int base, bool allow_empty) {
    std::string out;
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (is_digit_in_base(c, base)) {
        out += c;
        // An underscore is dropped only between two digits: 1_000 gives 1000. In 1__0 or 1_ the
        // scan stops at the underscore, and check_number_end then rejects the literal.
        ++pos_;
      } else if (c == '_' && !out.empty() && pos_ + 1 < s_.size() &&
                 is_digit_in_base(s_[pos_ + 1], base)) {
        ++pos_;
      } else {
        break;
      }
    }
    if (out.empty() && !allow_empty) syntax_error("invalid number literal", start);
    return out;
  }

  Token number() {
    const size_t start = pos_;
    Token t;
    t.type = Tok::Number;
    t.offset = start;
    // A 0 followed by x, o or b in either case selects the base; anything else leaves base at 0
    // and goes on as decimal.
    if (s_[pos_] == '0' && pos_ + 1 < s_.size()) {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_ + 1])));
      int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      if (base) {
        pos_ += 2;
        // One underscore may follow the prefix directly, as in 0x_ff, which digits would refuse as
        // a leading one.
        if (pos_ < s_.size() && s_[pos_] == '_') ++pos_;
        std::string d = digits(base, false);
        t.value = parse_int(d, base, start);
        check_number_end(start);
        return t;
      }
    }
    // Empty digits are allowed on either side of the dot, for .5 and 5. alike; next has made sure
    // that at least one digit exists.
    std::string text = digits(10, true);
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      text += '.';
      text += digits(10, true);
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t save = pos_;
      ++pos_;
      std::string exp = "e";
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) exp += s_[pos_++];
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        exp += digits(10, false);
        text += exp;
        is_float = true;
      } else {
        pos_ = save;
        syntax_error("invalid number literal", start);
      }
    }
    // Tested before the general end check, which would also stop at the j but with a less telling
    // message.
    if (pos_ < s_.size() && (s_[pos_] == 'j' || s_[pos_] == 'J'))
      syntax_error("complex literals are not supported", start);
    check_number_end(start);
    if (is_float) {
      // The text has no underscores left at this point, which strtod could not read. A literal too
      // large for a double, such as 1e999, becomes infinity.
      t.value = std::strtod(text.c_str(), nullptr);
    } else {
      // Python refuses leading zeros on non-zero decimals ("012").
      if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
        syntax_error("leading zeros in decimal integer literals are not permitted", start);
      // A text of zeros alone, such as 00, passes the check above and gives 0.
      t.value = parse_int(text, 10, start);
    }
    return t;
  }

  // Without this check 12abc would split into a number and a name. It also catches digits too high
  // for the base: 0b12 stops at the 2.
  void check_number_end(size_t start) {
    if (pos_ < s_.size() && is_ident_char(s_[pos_])) syntax_error("invalid number literal", start);
  }

  static Value parse_int(const std::string& digits, int base, size_t offset) {
    // strtoull sets errno only on failure, so an old value must be cleared first.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, base);
    // Covers two ranges: 9223372036854775808 still fits the unsigned type but not int64_t, and
    // longer literals overflow strtoull itself. Both are parsed again as BigInt. Literals carry no
    // sign, since a minus is an operator token.
    if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
      // Python's integers have no upper bound.
      try {
        return Value::integer(BigInt::from_decimal(digits, base));
      } catch (const ValueError& e) {
        syntax_error(e.what(), offset);
      }
    }
    return Value(static_cast<int64_t>(v));
  }

  Token string_literal(size_t start, bool raw, bool bytes) {
    const char quote = s_[pos_];
    // Two quotes followed by something else are not a triple quote; the loop then closes at once
    // and gives an empty string.
    bool triple = pos_ + 2 < s_.size() && s_[pos_ + 1] == quote && s_[pos_ + 2] == quote;
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) syntax_error("unterminated string literal", start);
      char c = s_[pos_];
      if (c == quote) {
        if (!triple) {
          ++pos_;
          break;
        }
        if (s_.substr(pos_, 3) == std::string(3, quote)) {
          pos_ += 3;
          break;
        }
        // A lone quote inside a triple-quoted string is ordinary content.
        out += c;
        ++pos_;
        continue;
      }
      if (c == '\n' && !triple) syntax_error("unterminated string literal", start);
      if (bytes && static_cast<unsigned char>(c) >= 0x80)
        syntax_error("bytes can only contain ASCII literal characters", pos_);
      // A backslash as the very last character is stored like any other, and the next round
      // reports the string as unterminated.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        // Raw strings keep the backslash, yet the character after it is taken along, so a quote
        // there does not end the literal.
        if (raw) {
          out += c;
          out += s_[pos_ + 1];
          pos_ += 2;
          continue;
        }
        escape(out, bytes);
        continue;
      }
      out += c;
      ++pos_;
    }
    Token t;
    t.type = Tok::String;
    t.value = Value(std::move(out));
    t.is_bytes = bytes;
    t.offset = start;
    return t;
  }

  // Reads one escape with the cursor on the backslash; the caller has checked that a character
  // follows. An escaped newline adds nothing and so joins two lines.
  void escape(std::string& out, bool bytes) {
    const size_t start = pos_;
    char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '\n': return;
      case '\\': out += '\\'; return;
      case '\'': out += '\''; return;
      case '"': out += '"'; return;
      case 'a': out += '\a'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'v': out += '\v'; return;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      uint32_t v = static_cast<uint32_t>(e - '0');
      // Takes up to two more octal digits: \101 goes 1, 8, 65 and gives A.
      for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
        v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
      // Bytes keep the low eight bits, so \777, which is 511, becomes 255.
      if (bytes) out += static_cast<char>(v & 0xFF);
      else append_utf8(out, v);
      return;
    }
    // The u and U forms exist in text only; in bytes they get width 0 and stay as written,
    // backslash included.
    int width = e == 'x' ? 2 : (!bytes && e == 'u') ? 4 : (!bytes && e == 'U') ? 8 : 0;
    if (width) {
      if (pos_ + width > s_.size()) syntax_error("truncated escape sequence", start);
      uint32_t v = 0;
      for (int i = 0; i < width; ++i) {
        char h = s_[pos_ + i];
        if (!std::isxdigit(static_cast<unsigned char>(h))) syntax_error("truncated escape sequence", start);
        // Eight hex digits fill the 32 bits exactly, so v cannot overflow before the range check
        // below.
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                               ? h - '0'
                                               : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
      }
      pos_ += width;
      if (v > 0x10FFFF) syntax_error("illegal Unicode character", start);
      // The same escape differs by literal type: \xe9 is one byte in bytes, but two in text, where
      // it is encoded as UTF-8.
      if (bytes) out += static_cast<char>(v & 0xFF);
      else append_utf8(out, v);
      return;
    }
    if (!bytes && e == 'N') syntax_error("named Unicode escapes are not supported", start);
    // Unknown escapes keep their backslash, as Python does.
    out += '\\';
    out += e;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<Token> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace zorvan_core::lambda
