#include "zorvan_core/lambda_expr.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "zorvan_core/pyfmt.h"
#include "zorvan_core/utf8.h"

namespace zorvan_core {

std::string_view expr_kind_name(ExprKind kind) {
  switch (kind) {
    case ExprKind::Constant: return "Constant";
    case ExprKind::Name: return "Name";
    case ExprKind::Tuple: return "Tuple";
    case ExprKind::List: return "List";
    case ExprKind::Dict: return "Dict";
    case ExprKind::UnaryOp: return "UnaryOp";
    case ExprKind::BinOp: return "BinOp";
    case ExprKind::BoolOp: return "BoolOp";
    case ExprKind::Compare: return "Compare";
    case ExprKind::IfExp: return "IfExp";
    case ExprKind::Call: return "Call";
    case ExprKind::Attribute: return "Attribute";
    case ExprKind::Subscript: return "Subscript";
    case ExprKind::Slice: return "Slice";
    case ExprKind::Starred: return "Starred";
    case ExprKind::Lambda: return "Lambda";
  }
  return "?";
}

namespace {

// ---------------------------------------------------------------- tokens

enum class Tok : uint8_t { Name, Keyword, Number, String, Op, End };

struct Token {
  Tok type = Tok::End;
  std::string text;  // name, keyword or operator
  Value value;       // number or string literal
  bool is_bytes = false;
  size_t offset = 0;
};

constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",   "True",     "and",      "as",   "assert", "async",  "await", "break",
    "class", "continue", "def",    "del",      "elif", "else",   "except", "finally", "for",
    "from",  "global", "if",       "import",   "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",    "return",   "try",  "while",  "with",   "yield"};

bool is_keyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

[[noreturn]] void syntax_error(const std::string& what, size_t offset) {
  throw LambdaSyntaxError(what + " (at position " + std::to_string(offset) + ")", offset);
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit_in_base(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < static_cast<char>('0' + base);
}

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
    Token end;
    end.type = Tok::End;
    end.offset = s_.size();
    out.push_back(end);
    return out;
  }

 private:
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
        std::string lower;
        for (char ch : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "r" || lower == "u" || lower == "b" || lower == "br" || lower == "rb") {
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
    if ((c >= '0' && c <= '9') || (c == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' &&
                                   s_[pos_ + 1] <= '9'))
      return number();
    if (c == '\'' || c == '"') return string_literal(start, false, false);
    if (static_cast<unsigned char>(c) >= 0x80)
      syntax_error("invalid character in expression", start);
    return op();
  }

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
    if (s_[pos_] == '0' && pos_ + 1 < s_.size()) {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_ + 1])));
      int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      if (base) {
        pos_ += 2;
        if (pos_ < s_.size() && s_[pos_] == '_') ++pos_;
        std::string d = digits(base, false);
        t.value = parse_int(d, base, start);
        check_number_end(start);
        return t;
      }
    }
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
    if (pos_ < s_.size() && (s_[pos_] == 'j' || s_[pos_] == 'J'))
      syntax_error("complex literals are not supported", start);
    check_number_end(start);
    if (is_float) {
      t.value = std::strtod(text.c_str(), nullptr);
    } else {
      // Python refuses leading zeros on non-zero decimals ("012").
      if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
        syntax_error("leading zeros in decimal integer literals are not permitted", start);
      t.value = parse_int(text, 10, start);
    }
    return t;
  }

  void check_number_end(size_t start) {
    if (pos_ < s_.size() && is_ident_char(s_[pos_])) syntax_error("invalid number literal", start);
  }

  static Value parse_int(const std::string& digits, int base, size_t offset) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, base);
    if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
      syntax_error("integer literal is too large", offset);
    return Value(static_cast<int64_t>(v));
  }

  Token string_literal(size_t start, bool raw, bool bytes) {
    const char quote = s_[pos_];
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
        out += c;
        ++pos_;
        continue;
      }
      if (c == '\n' && !triple) syntax_error("unterminated string literal", start);
      if (bytes && static_cast<unsigned char>(c) >= 0x80)
        syntax_error("bytes can only contain ASCII literal characters", pos_);
      if (c == '\\' && pos_ + 1 < s_.size()) {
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
      for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
        v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
      if (bytes) out += static_cast<char>(v & 0xFF);
      else append_utf8(out, v);
      return;
    }
    int width = e == 'x' ? 2 : (!bytes && e == 'u') ? 4 : (!bytes && e == 'U') ? 8 : 0;
    if (width) {
      if (pos_ + width > s_.size()) syntax_error("truncated escape sequence", start);
      uint32_t v = 0;
      for (int i = 0; i < width; ++i) {
        char h = s_[pos_ + i];
        if (!std::isxdigit(static_cast<unsigned char>(h))) syntax_error("truncated escape sequence", start);
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                               ? h - '0'
                                               : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
      }
      pos_ += width;
      if (v > 0x10FFFF) syntax_error("illegal Unicode character", start);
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

// ---------------------------------------------------------------- parser

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  ExprPtr parse_all() {
    ExprPtr e = testlist();
    if (peek().type != Tok::End) fail_here();
    return e;
  }

 private:
  using Node = std::shared_ptr<ExprNode>;

  const Token& peek(size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  bool at_op(std::string_view op, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.type == Tok::Op && t.text == op;
  }
  bool at_kw(std::string_view kw) const {
    const Token& t = peek();
    return t.type == Tok::Keyword && t.text == kw;
  }
  const Token& take() { return t_[std::min(i_++, t_.size() - 1)]; }
  void expect_op(std::string_view op) {
    if (!at_op(op)) fail_here("expected '" + std::string(op) + "'");
    ++i_;
  }

  [[noreturn]] void fail_here(const std::string& what = "invalid syntax") const {
    const Token& t = peek();
    std::string near = t.type == Tok::End ? "end of text" : "'" + token_text(t) + "'";
    syntax_error(what + " near " + near, t.offset);
  }

  static std::string token_text(const Token& t) {
    switch (t.type) {
      case Tok::Number: return py_repr(t.value);
      case Tok::String: return py_repr(t.value);
      default: return t.text;
    }
  }

  struct DepthGuard {
    DepthGuard(int& depth, size_t offset) : depth_(depth) {
      if (++depth_ > kMaxNestingDepth)
        syntax_error("expression is nested too deeply (limit " + std::to_string(kMaxNestingDepth) + ")",
                     offset);
    }
    ~DepthGuard() { --depth_; }
    int& depth_;
  };

  static Node make(ExprKind kind, size_t offset) {
    auto n = std::make_shared<ExprNode>();
    n->kind = kind;
    n->offset = offset;
    return n;
  }

  bool starts_expression() const {
    const Token& t = peek();
    switch (t.type) {
      case Tok::Name:
      case Tok::Number:
      case Tok::String: return true;
      case Tok::Keyword:
        return t.text == "lambda" || t.text == "not" || t.text == "None" || t.text == "True" ||
               t.text == "False";
      case Tok::Op:
        return t.text == "(" || t.text == "[" || t.text == "{" || t.text == "-" || t.text == "+" ||
               t.text == "~" || t.text == "...";
      case Tok::End: return false;
    }
    return false;
  }

  // testlist: test (',' test)* [','] -> Tuple when a comma appears.
  ExprPtr testlist() {
    const size_t offset = peek().offset;
    ExprPtr first = test();
    if (!at_op(",")) return first;
    Node tup = make(ExprKind::Tuple, offset);
    tup->children.push_back(first);
    while (at_op(",")) {
      ++i_;
      if (!starts_expression()) break;
      tup->children.push_back(test());
    }
    return tup;
  }

  ExprPtr test() {
    DepthGuard guard(depth_, peek().offset);
    if (at_kw("lambda")) return lambdef();
    const size_t offset = peek().offset;
    ExprPtr body = or_test();
    if (at_kw("if")) {
      ++i_;
      ExprPtr cond = or_test();
      if (!at_kw("else")) fail_here("expected 'else' in conditional expression");
      ++i_;
      ExprPtr orelse = test();
      Node n = make(ExprKind::IfExp, offset);
      n->a = cond;
      n->b = body;
      n->c = orelse;
      return n;
    }
    return body;
  }

  ExprPtr lambdef() {
    Node n = make(ExprKind::Lambda, peek().offset);
    ++i_;  // 'lambda'
    bool seen_star = false, seen_slash = false, seen_default = false, seen_dstar = false;
    while (!at_op(":")) {
      if (seen_dstar) fail_here("arguments cannot follow '**'");
      const Token& t = peek();
      if (at_op("/")) {
        if (seen_slash || seen_star || n->params.empty()) fail_here();
        for (auto& p : n->params) p.kind = LambdaParam::Kind::PositionalOnly;
        seen_slash = true;
        ++i_;
      } else if (at_op("**")) {
        ++i_;
        if (peek().type != Tok::Name) fail_here("expected a parameter name after '**'");
        add_param(*n, LambdaParam{take().text, LambdaParam::Kind::VarKeyword, nullptr}, t.offset);
        seen_dstar = true;
      } else if (at_op("*")) {
        if (seen_star) fail_here("only one '*' is allowed");
        ++i_;
        if (peek().type == Tok::Name)
          add_param(*n, LambdaParam{take().text, LambdaParam::Kind::VarPositional, nullptr}, t.offset);
        seen_star = true;
      } else if (t.type == Tok::Name) {
        LambdaParam p{take().text, seen_star ? LambdaParam::Kind::KeywordOnly : LambdaParam::Kind::Ordinary,
                      nullptr};
        if (at_op("=")) {
          ++i_;
          p.default_value = test();
          seen_default = true;
        } else if (seen_default && !seen_star) {
          fail_here("parameter without a default follows parameter with a default");
        }
        add_param(*n, std::move(p), t.offset);
      } else {
        fail_here();
      }
      if (at_op(",")) {
        ++i_;
      } else if (!at_op(":")) {
        fail_here();
      }
    }
    ++i_;  // ':'
    n->a = test();
    return n;
  }

  static void add_param(ExprNode& n, LambdaParam p, size_t offset) {
    for (const auto& q : n.params)
      if (q.name == p.name) syntax_error("duplicate argument '" + p.name + "' in lambda", offset);
    n.params.push_back(std::move(p));
  }

  ExprPtr or_test() { return bool_chain("or", [this] { return and_test(); }); }
  ExprPtr and_test() { return bool_chain("and", [this] { return not_test(); }); }

  template <typename F>
  ExprPtr bool_chain(std::string_view op, F next) {
    const size_t offset = peek().offset;
    ExprPtr first = next();
    if (!at_kw(op)) return first;
    Node n = make(ExprKind::BoolOp, offset);
    n->name = std::string(op);
    n->children.push_back(first);
    while (at_kw(op)) {
      ++i_;
      n->children.push_back(next());
    }
    return n;
  }

  ExprPtr not_test() {
    if (at_kw("not")) {
      DepthGuard guard(depth_, peek().offset);
      Node n = make(ExprKind::UnaryOp, take().offset);
      n->name = "not";
      n->a = not_test();
      return n;
    }
    return comparison();
  }

  std::optional<std::string> comp_op() {
    const Token& t = peek();
    if (t.type == Tok::Op) {
      static constexpr std::array<std::string_view, 6> ops = {"<", ">", "==", ">=", "<=", "!="};
      for (auto o : ops)
        if (t.text == o) {
          ++i_;
          return std::string(o);
        }
      if (t.text == "<>") fail_here();
      return std::nullopt;
    }
    if (t.type == Tok::Keyword) {
      if (t.text == "in") {
        ++i_;
        return std::string("in");
      }
      if (t.text == "is") {
        ++i_;
        if (at_kw("not")) {
          ++i_;
          return std::string("is not");
        }
        return std::string("is");
      }
      if (t.text == "not" && peek(1).type == Tok::Keyword && peek(1).text == "in") {
        i_ += 2;
        return std::string("not in");
      }
    }
    return std::nullopt;
  }

  ExprPtr comparison() {
    const size_t offset = peek().offset;
    ExprPtr left = bitor_expr();
    auto op = comp_op();
    if (!op) return left;
    Node n = make(ExprKind::Compare, offset);
    n->a = left;
    while (op) {
      n->ops.push_back(*op);
      n->children.push_back(bitor_expr());
      op = comp_op();
    }
    return n;
  }

  template <typename F>
  ExprPtr binary_chain(std::initializer_list<std::string_view> ops, F next) {
    const size_t offset = peek().offset;
    ExprPtr left = next();
    while (true) {
      const Token& t = peek();
      if (t.type != Tok::Op || std::find(ops.begin(), ops.end(), t.text) == ops.end()) return left;
      Node n = make(ExprKind::BinOp, offset);
      n->name = take().text;
      n->a = left;
      n->b = next();
      left = n;
    }
  }

  ExprPtr bitor_expr() { return binary_chain({"|"}, [this] { return bitxor_expr(); }); }
  ExprPtr bitxor_expr() { return binary_chain({"^"}, [this] { return bitand_expr(); }); }
  ExprPtr bitand_expr() { return binary_chain({"&"}, [this] { return shift_expr(); }); }
  ExprPtr shift_expr() { return binary_chain({"<<", ">>"}, [this] { return arith_expr(); }); }
  ExprPtr arith_expr() { return binary_chain({"+", "-"}, [this] { return term(); }); }
  ExprPtr term() { return binary_chain({"*", "/", "//", "%", "@"}, [this] { return factor(); }); }

  ExprPtr factor() {
    if (at_op("-") || at_op("+") || at_op("~")) {
      DepthGuard guard(depth_, peek().offset);
      Node n = make(ExprKind::UnaryOp, peek().offset);
      n->name = take().text;
      n->a = factor();
      return n;
    }
    return power();
  }

  ExprPtr power() {
    const size_t offset = peek().offset;
    ExprPtr base = atom_expr();
    if (at_op("**")) {
      ++i_;
      DepthGuard guard(depth_, offset);
      Node n = make(ExprKind::BinOp, offset);
      n->name = "**";
      n->a = base;
      n->b = factor();
      return n;
    }
    return base;
  }

  ExprPtr atom_expr() {
    const size_t offset = peek().offset;
    ExprPtr e = atom();
    while (true) {
      if (at_op("(")) {
        ++i_;
        Node call = make(ExprKind::Call, offset);
        call->a = e;
        arglist(*call);
        expect_op(")");
        e = call;
      } else if (at_op("[")) {
        ++i_;
        Node sub = make(ExprKind::Subscript, offset);
        sub->a = e;
        sub->b = subscriptlist();
        expect_op("]");
        e = sub;
      } else if (at_op(".")) {
        ++i_;
        if (peek().type != Tok::Name) fail_here("expected an attribute name");
        Node attr = make(ExprKind::Attribute, offset);
        attr->a = e;
        attr->name = take().text;
        e = attr;
      } else {
        return e;
      }
    }
  }

  void arglist(ExprNode& call) {
    bool seen_keyword = false;
    while (!at_op(")")) {
      if (at_op("**")) {
        ++i_;
        call.keywords.emplace_back("", test());
        seen_keyword = true;
      } else if (at_op("*")) {
        Node star = make(ExprKind::Starred, take().offset);
        star->a = test();
        call.children.push_back(star);
      } else if (peek().type == Tok::Name && at_op("=", 1)) {
        std::string name = take().text;
        ++i_;  // '='
        for (const auto& kw : call.keywords)
          if (kw.first == name) fail_here("keyword argument repeated: " + name);
        call.keywords.emplace_back(std::move(name), test());
        seen_keyword = true;
      } else {
        if (seen_keyword) fail_here("positional argument follows keyword argument");
        call.children.push_back(test());
        if (at_kw("for")) fail_here("comprehensions are not supported");
      }
      if (at_op(",")) {
        ++i_;
      } else if (!at_op(")")) {
        fail_here();
      }
    }
  }

  ExprPtr subscriptlist() {
    const size_t offset = peek().offset;
    ExprPtr first = subscript();
    if (!at_op(",")) return first;
    Node tup = make(ExprKind::Tuple, offset);
    tup->children.push_back(first);
    while (at_op(",")) {
      ++i_;
      if (at_op("]")) break;
      tup->children.push_back(subscript());
    }
    return tup;
  }

  ExprPtr subscript() {
    const size_t offset = peek().offset;
    ExprPtr lower;
    if (!at_op(":")) {
      lower = test();
      if (!at_op(":")) return lower;
    }
    Node slice = make(ExprKind::Slice, offset);
    slice->a = lower;
    ++i_;  // ':'
    if (!at_op(":") && !at_op("]") && !at_op(",")) slice->b = test();
    if (at_op(":")) {
      ++i_;
      if (!at_op("]") && !at_op(",")) slice->c = test();
    }
    return slice;
  }

  ExprPtr atom() {
    const Token& t = peek();
    const size_t offset = t.offset;
    switch (t.type) {
      case Tok::Name: {
        Node n = make(ExprKind::Name, offset);
        n->name = take().text;
        return n;
      }
      case Tok::Number: {
        Node n = make(ExprKind::Constant, offset);
        n->value = take().value;
        return n;
      }
      case Tok::String: {
        Node n = make(ExprKind::Constant, offset);
        bool bytes = t.is_bytes;
        std::string joined;
        while (peek().type == Tok::String) {
          if (peek().is_bytes != bytes) fail_here("cannot mix bytes and nonbytes literals");
          joined += take().value.as_string();
        }
        n->value = Value(std::move(joined));
        n->is_bytes = bytes;
        return n;
      }
      case Tok::Keyword: {
        if (t.text == "None" || t.text == "True" || t.text == "False") {
          Node n = make(ExprKind::Constant, offset);
          n->value = t.text == "None" ? Value() : Value(t.text == "True");
          ++i_;
          return n;
        }
        if (t.text == "lambda") return lambdef();
        fail_here();
      }
      case Tok::Op: {
        if (t.text == "...") {
          Node n = make(ExprKind::Constant, offset);
          n->is_ellipsis = true;
          ++i_;
          return n;
        }
        if (t.text == "(") {
          ++i_;
          if (at_op(")")) {
            ++i_;
            return make(ExprKind::Tuple, offset);
          }
          ExprPtr first = test();
          if (at_kw("for")) fail_here("comprehensions are not supported");
          if (at_op(")")) {
            ++i_;
            return first;
          }
          Node tup = make(ExprKind::Tuple, offset);
          tup->children.push_back(first);
          while (at_op(",")) {
            ++i_;
            if (at_op(")")) break;
            tup->children.push_back(test());
          }
          expect_op(")");
          return tup;
        }
        if (t.text == "[") {
          ++i_;
          Node list = make(ExprKind::List, offset);
          while (!at_op("]")) {
            if (at_op("*")) {
              Node star = make(ExprKind::Starred, take().offset);
              star->a = test();
              list->children.push_back(star);
            } else {
              list->children.push_back(test());
            }
            if (at_kw("for")) fail_here("comprehensions are not supported");
            if (at_op(",")) {
              ++i_;
            } else if (!at_op("]")) {
              fail_here();
            }
          }
          ++i_;
          return list;
        }
        if (t.text == "{") {
          ++i_;
          Node dict = make(ExprKind::Dict, offset);
          while (!at_op("}")) {
            if (at_op("**")) {
              ++i_;
              dict->children.push_back(nullptr);
              dict->values.push_back(test());
            } else {
              ExprPtr key = test();
              if (!at_op(":")) fail_here("set literals are not supported");
              ++i_;
              dict->children.push_back(key);
              dict->values.push_back(test());
              if (at_kw("for")) fail_here("comprehensions are not supported");
            }
            if (at_op(",")) {
              ++i_;
            } else if (!at_op("}")) {
              fail_here();
            }
          }
          ++i_;
          return dict;
        }
        fail_here();
      }
      case Tok::End: fail_here("unexpected end of expression");
    }
    fail_here();
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------- dump

void dump_into(std::string& out, const ExprNode* n);

void dump_list(std::string& out, const std::vector<ExprPtr>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    dump_into(out, items[i].get());
  }
  out += ']';
}

std::string op_name(const std::string& op) {
  static const std::unordered_map<std::string, std::string> names = {
      {"+", "Add"},      {"-", "Sub"},      {"*", "Mult"},     {"/", "Div"},      {"//", "FloorDiv"},
      {"%", "Mod"},      {"**", "Pow"},     {"@", "MatMult"},  {"<<", "LShift"},  {">>", "RShift"},
      {"&", "BitAnd"},   {"|", "BitOr"},    {"^", "BitXor"},   {"and", "And"},    {"or", "Or"},
      {"not", "Not"},    {"~", "Invert"},   {"<", "Lt"},       {">", "Gt"},       {"<=", "LtE"},
      {">=", "GtE"},     {"==", "Eq"},      {"!=", "NotEq"},   {"in", "In"},      {"not in", "NotIn"},
      {"is", "Is"},      {"is not", "IsNot"}};
  auto it = names.find(op);
  return it == names.end() ? op : it->second;
}

void dump_into(std::string& out, const ExprNode* n) {
  if (!n) {
    out += "None";
    return;
  }
  out += expr_kind_name(n->kind);
  out += '(';
  switch (n->kind) {
    case ExprKind::Constant:
      out += "value=";
      if (n->is_ellipsis) out += "Ellipsis";
      else if (n->is_bytes) out += "b" + py_repr(n->value);
      else out += py_repr(n->value);
      break;
    case ExprKind::Name: out += "id=" + py_repr(Value(n->name)); break;
    case ExprKind::Tuple:
    case ExprKind::List:
      out += "elts=";
      dump_list(out, n->children);
      break;
    case ExprKind::Dict:
      out += "keys=";
      dump_list(out, n->children);
      out += ", values=";
      dump_list(out, n->values);
      break;
    case ExprKind::UnaryOp:
      out += std::string("op=") + (n->name == "-" ? "USub" : n->name == "+" ? "UAdd" : op_name(n->name)) +
             "(), operand=";
      dump_into(out, n->a.get());
      break;
    case ExprKind::BinOp:
      out += "left=";
      dump_into(out, n->a.get());
      out += ", op=" + op_name(n->name) + "(), right=";
      dump_into(out, n->b.get());
      break;
    case ExprKind::BoolOp:
      out += "op=" + op_name(n->name) + "(), values=";
      dump_list(out, n->children);
      break;
    case ExprKind::Compare:
      out += "left=";
      dump_into(out, n->a.get());
      out += ", ops=[";
      for (size_t i = 0; i < n->ops.size(); ++i) out += (i ? ", " : "") + op_name(n->ops[i]) + "()";
      out += "], comparators=";
      dump_list(out, n->children);
      break;
    case ExprKind::IfExp:
      out += "test=";
      dump_into(out, n->a.get());
      out += ", body=";
      dump_into(out, n->b.get());
      out += ", orelse=";
      dump_into(out, n->c.get());
      break;
    case ExprKind::Call:
      out += "func=";
      dump_into(out, n->a.get());
      out += ", args=";
      dump_list(out, n->children);
      out += ", keywords=[";
      for (size_t i = 0; i < n->keywords.size(); ++i) {
        if (i) out += ", ";
        out += "keyword(";
        if (!n->keywords[i].first.empty()) out += "arg=" + py_repr(Value(n->keywords[i].first)) + ", ";
        out += "value=";
        dump_into(out, n->keywords[i].second.get());
        out += ')';
      }
      out += ']';
      break;
    case ExprKind::Attribute:
      out += "value=";
      dump_into(out, n->a.get());
      out += ", attr=" + py_repr(Value(n->name));
      break;
    case ExprKind::Subscript:
      out += "value=";
      dump_into(out, n->a.get());
      out += ", slice=";
      dump_into(out, n->b.get());
      break;
    case ExprKind::Slice: {
      bool any = false;
      const std::pair<const char*, const ExprNode*> parts[] = {
          {"lower", n->a.get()}, {"upper", n->b.get()}, {"step", n->c.get()}};
      for (const auto& [label, part] : parts) {
        if (!part) continue;
        if (any) out += ", ";
        out += label;
        out += '=';
        dump_into(out, part);
        any = true;
      }
      break;
    }
    case ExprKind::Starred:
      out += "value=";
      dump_into(out, n->a.get());
      break;
    case ExprKind::Lambda:
      out += "args=[";
      for (size_t i = 0; i < n->params.size(); ++i) out += (i ? ", " : "") + py_repr(Value(n->params[i].name));
      out += "], body=";
      dump_into(out, n->a.get());
      break;
  }
  out += ')';
}

// ---------------------------------------------------------------- evaluation

// The lambda's parameters. The argument is referred to, not copied: a
// mapping usually reads one small part of a large sensor map.
struct Scope {
  boost::container::small_vector<std::pair<std::string_view, const Value*>, 4> vars;
  const Value* find(std::string_view name) const {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
};

std::string type_name(const Value& v) { return std::string(v.kind_name()); }

[[noreturn]] void type_error(const std::string& message) { throw TypeError(message); }

bool is_numeric(const Value& v) { return v.is_bool() || v.is_int() || v.is_double(); }
bool is_integral(const Value& v) { return v.is_bool() || v.is_int(); }

Value array_item(const NdArray& a, int64_t flat) {
  if (dtype_is_float(a.dtype())) return Value(a.get(flat));
  if (a.dtype() == DType::Bool) return Value(a.get_int(flat) != 0);
  return Value(a.get_int(flat));
}

// A 0-d array behaves as its one element in arithmetic and calls.
Value scalarize(const Value& v) {
  if (v.is_array() && v.as_array().ndim() == 0) return array_item(v.as_array(), 0);
  return v;
}

int64_t normalize_index(int64_t index, int64_t length, const std::string& what) {
  int64_t i = index < 0 ? index + length : index;
  if (i < 0 || i >= length)
    throw IndexError(what + " index " + std::to_string(index) + " is out of range for length " +
                     std::to_string(length));
  return i;
}

int64_t to_index(const Value& v, const std::string& what) {
  Value s = scalarize(v);
  if (!is_integral(s))
    type_error(what + " indices must be integers, not " + type_name(v));
  return s.as_int();
}

// Python slice bounds for a sequence of `length`.
std::vector<int64_t> slice_positions(const std::optional<int64_t>& lo, const std::optional<int64_t>& hi,
                                     const std::optional<int64_t>& step_opt, int64_t length) {
  int64_t step = step_opt.value_or(1);
  if (step == 0) throw ValueError("slice step cannot be zero");
  auto clamp = [&](std::optional<int64_t> v, int64_t def_pos, int64_t def_neg) {
    if (!v) return step > 0 ? def_pos : def_neg;
    int64_t x = *v;
    if (x < 0) x += length;
    if (step > 0) return std::clamp<int64_t>(x, 0, length);
    return std::clamp<int64_t>(x, -1, length - 1);
  };
  int64_t start = clamp(lo, 0, length - 1);
  int64_t stop = clamp(hi, length, -1);
  std::vector<int64_t> out;
  if (step > 0)
    for (int64_t i = start; i < stop; i += step) out.push_back(i);
  else
    for (int64_t i = start; i > stop; i += step) out.push_back(i);
  return out;
}

NdArray to_double_array(const Value& v) {
  if (v.is_array()) return v.as_array().astype(DType::Float64);
  if (is_numeric(v)) return NdArray::scalar<double>(v.as_double());
  if (v.is_sequence()) {
    // A rectangular nested list of numbers.
    std::vector<double> flat;
    Shape shape;
    std::function<void(const Value&, size_t)> walk = [&](const Value& x, size_t depth) {
      if (x.is_sequence()) {
        const auto& items = x.items();
        if (depth == shape.size()) shape.push_back(static_cast<int64_t>(items.size()));
        else if (depth > shape.size() || shape[depth] != static_cast<int64_t>(items.size()))
          throw ValueError("setting an array element with a sequence: the list is not rectangular");
        for (const auto& item : items) walk(item, depth + 1);
      } else if (is_numeric(x)) {
        if (depth != shape.size()) throw ValueError("setting an array element with a sequence");
        flat.push_back(x.as_double());
      } else if (x.is_array()) {
        for (double d : x.as_array().to_doubles()) flat.push_back(d);
        if (depth == shape.size())
          for (int64_t s : x.as_array().shape()) shape.push_back(s);
      } else {
        type_error("cannot make an array of " + type_name(x));
      }
    };
    walk(v, 0);
    return NdArray::from_vector(flat, shape.empty() && flat.size() != 1 ? Shape{0} : shape);
  }
  type_error("cannot make an array of " + type_name(v));
}

std::string shape_text(const Shape& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ',';
  return out + ")";
}

template <typename F>
Value elementwise(const Value& a, const Value& b, F f) {
  NdArray x = to_double_array(a);
  NdArray y = to_double_array(b);
  if (x.ndim() != 0 && y.ndim() != 0 && x.shape() != y.shape())
    throw ValueError("operands could not be broadcast together with shapes " + shape_text(x.shape()) +
                     " " + shape_text(y.shape()));
  const NdArray& shape_src = x.ndim() != 0 ? x : y;
  NdArray out(DType::Float64, shape_src.shape());
  auto* o = out.data<double>();
  const auto* xd = x.data<double>();
  const auto* yd = y.data<double>();
  for (int64_t i = 0; i < out.size(); ++i)
    o[i] = f(xd[x.ndim() == 0 ? 0 : i], yd[y.ndim() == 0 ? 0 : i]);
  return Value(std::move(out));
}

template <typename F>
Value map_array(const NdArray& a, F f) {
  NdArray x = a.astype(DType::Float64);
  auto* d = x.data<double>();
  for (int64_t i = 0; i < x.size(); ++i) d[i] = f(d[i]);
  return Value(std::move(x));
}

double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double py_floordiv(double a, double b) { return std::floor(a / b); }

int64_t int_floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t int_mod(int64_t a, int64_t b) {
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

Value arith(const std::string& op, const Value& lhs, const Value& rhs) {
  Value a = scalarize(lhs), b = scalarize(rhs);
  if (a.is_array() || b.is_array()) {
    if (!(a.is_array() || is_numeric(a)) || !(b.is_array() || is_numeric(b)))
      type_error("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" +
                 type_name(b) + "'");
    if (op == "+") return elementwise(a, b, [](double x, double y) { return x + y; });
    if (op == "-") return elementwise(a, b, [](double x, double y) { return x - y; });
    if (op == "*") return elementwise(a, b, [](double x, double y) { return x * y; });
    if (op == "/") return elementwise(a, b, [](double x, double y) { return x / y; });
    if (op == "//") return elementwise(a, b, [](double x, double y) { return py_floordiv(x, y); });
    if (op == "%") return elementwise(a, b, [](double x, double y) { return py_fmod(x, y); });
    if (op == "**") return elementwise(a, b, [](double x, double y) { return std::pow(x, y); });
    type_error("unsupported operand for arrays: " + op);
  }
  if (op == "+" && a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
  if (op == "+" && a.is_list() && b.is_list()) {
    List out = a.as_list();
    out.insert(out.end(), b.as_list().begin(), b.as_list().end());
    return Value(std::move(out));
  }
  if (op == "+" && a.is_tuple() && b.is_tuple()) {
    Tuple out = a.as_tuple();
    out.items.insert(out.items.end(), b.as_tuple().items.begin(), b.as_tuple().items.end());
    return Value(std::move(out));
  }
  if (!is_numeric(a) || !is_numeric(b)) {
    if (op == "*" && ((a.is_string() || a.is_sequence()) || (b.is_string() || b.is_sequence())))
      type_error("sequence repetition is not supported in sensor expressions");
    type_error("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) +
               "'");
  }
  const bool ints = is_integral(a) && is_integral(b);
  if (ints) {
    const int64_t x = a.as_int(), y = b.as_int();
    int64_t r = 0;
    if (op == "+") {
      if (!__builtin_add_overflow(x, y, &r)) return Value(r);
      return Value(static_cast<double>(x) + static_cast<double>(y));
    }
    if (op == "-") {
      if (!__builtin_sub_overflow(x, y, &r)) return Value(r);
      return Value(static_cast<double>(x) - static_cast<double>(y));
    }
    if (op == "*") {
      if (!__builtin_mul_overflow(x, y, &r)) return Value(r);
      return Value(static_cast<double>(x) * static_cast<double>(y));
    }
    if (op == "//" || op == "%") {
      if (y == 0) throw ValueError("integer division or modulo by zero");
      if (x == std::numeric_limits<int64_t>::min() && y == -1)
        return op == "//" ? Value(-static_cast<double>(x)) : Value(int64_t{0});
      return op == "//" ? Value(int_floordiv(x, y)) : Value(int_mod(x, y));
    }
    if (op == "**") {
      if (y < 0) {
        if (x == 0) throw ValueError("0.0 cannot be raised to a negative power");
        return Value(std::pow(static_cast<double>(x), static_cast<double>(y)));
      }
      int64_t result = 1, base = x, e = y;
      bool overflow = false;
      while (e > 0 && !overflow) {
        if (e & 1) overflow = __builtin_mul_overflow(result, base, &result);
        e >>= 1;
        if (e > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
      }
      if (!overflow) return Value(result);
      return Value(std::pow(static_cast<double>(x), static_cast<double>(y)));
    }
    if (op == "<<" || op == ">>") {
      if (y < 0) throw ValueError("negative shift count");
      if (op == ">>") return Value(y >= 63 ? (x < 0 ? int64_t{-1} : int64_t{0}) : (x >> y));
      if (y >= 63 || (x != 0 && (std::abs(x) >> (62 - y)) != 0))
        throw ValueError("shift result is too large");
      return Value(x << y);
    }
    if (op == "&" || op == "|" || op == "^") {
      int64_t v = op == "&" ? (x & y) : op == "|" ? (x | y) : (x ^ y);
      if (a.is_bool() && b.is_bool()) return Value(v != 0);
      return Value(v);
    }
  }
  if (op == "<<" || op == ">>" || op == "&" || op == "|" || op == "^")
    type_error("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) +
               "'");
  const double x = a.as_double(), y = b.as_double();
  if (op == "+") return Value(x + y);
  if (op == "-") return Value(x - y);
  if (op == "*") return Value(x * y);
  if (op == "/") {
    if (y == 0) throw ValueError("division by zero");
    return Value(x / y);
  }
  if (op == "//") {
    if (y == 0) throw ValueError("float floor division by zero");
    return Value(py_floordiv(x, y));
  }
  if (op == "%") {
    if (y == 0) throw ValueError("float modulo by zero");
    return Value(py_fmod(x, y));
  }
  if (op == "**") {
    if (x == 0 && y < 0) throw ValueError("0.0 cannot be raised to a negative power");
    if (x < 0 && std::floor(y) != y) throw ValueError("a negative number cannot be raised to a fractional power");
    return Value(std::pow(x, y));
  }
  type_error("unsupported operator " + op);
}

// Three-way comparison for ordering; throws TypeError on unorderable kinds.
int order(const Value& lhs, const Value& rhs, const std::string& op) {
  Value a = scalarize(lhs), b = scalarize(rhs);
  if (is_numeric(a) && is_numeric(b)) {
    if (is_integral(a) && is_integral(b)) {
      int64_t x = a.as_int(), y = b.as_int();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = a.as_double(), y = b.as_double();
    if (std::isnan(x) || std::isnan(y)) return 2;  // every ordering is false
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
    const auto& x = a.items();
    const auto& y = b.items();
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
      if (x[i] == y[i]) continue;
      return order(x[i], y[i], op);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  type_error("'" + op + "' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) +
             "'");
}

bool contains(const Value& container, const Value& item) {
  if (container.is_dict()) {
    if (!item.is_string()) return false;
    return container.as_dict().contains(item.as_string());
  }
  if (container.is_string()) {
    if (!item.is_string()) type_error("'in <string>' requires string as left operand, not " + type_name(item));
    return container.as_string().find(item.as_string()) != std::string::npos;
  }
  if (container.is_sequence()) {
    for (const auto& x : container.items())
      if (x == item) return true;
    return false;
  }
  if (container.is_array()) {
    Value s = scalarize(item);
    if (!is_numeric(s)) return false;
    for (double d : container.as_array().to_doubles())
      if (d == s.as_double()) return true;
    return false;
  }
  type_error("argument of type '" + type_name(container) + "' is not iterable");
}

bool compare_one(const std::string& op, const Value& a, const Value& b) {
  if (op == "==") return scalarize(a) == scalarize(b);
  if (op == "!=") return !(scalarize(a) == scalarize(b));
  if (op == "in") return contains(b, a);
  if (op == "not in") return !contains(b, a);
  if (op == "is" || op == "is not") {
    bool same = (a.is_null() && b.is_null()) || (a.is_bool() && b.is_bool() && a.as_bool() == b.as_bool());
    return op == "is" ? same : !same;
  }
  if (a.is_array() || b.is_array())
    type_error("ordering comparisons of arrays are not supported in sensor expressions");
  int c = order(a, b, op);
  if (c == 2) return false;
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  if (op == ">=") return c >= 0;
  type_error("unknown comparison " + op);
}

// Items of anything iterable the functions accept.
std::vector<Value> iterate(const Value& v, const std::string& fn) {
  if (v.is_sequence()) return v.items();
  if (v.is_array()) {
    const NdArray& a = v.as_array();
    if (a.ndim() == 0) type_error("iteration over a 0-d array");
    std::vector<Value> out;
    out.reserve(static_cast<size_t>(a.shape()[0]));
    for (int64_t i = 0; i < a.shape()[0]; ++i)
      out.push_back(a.ndim() == 1 ? array_item(a, i) : Value(a.row(i)));
    return out;
  }
  if (v.is_dict()) {
    std::vector<Value> out;
    for (const auto& [k, _] : v.as_dict()) out.emplace_back(k);
    return out;
  }
  if (v.is_string()) {
    std::vector<Value> out;
    for (char c : v.as_string()) out.emplace_back(std::string(1, c));
    return out;
  }
  type_error(fn + "(): '" + type_name(v) + "' object is not iterable");
}

using Args = std::vector<Value>;
using Builtin = std::function<Value(const Args&)>;

void arity(const std::string& fn, const Args& args, size_t lo, size_t hi) {
  if (args.size() < lo || args.size() > hi) {
    std::string expected = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
    type_error(fn + "() takes " + expected + " argument" + (hi == 1 ? "" : "s") + " (" +
               std::to_string(args.size()) + " given)");
  }
}

double number_arg(const std::string& fn, const Value& v) {
  Value s = scalarize(v);
  if (!is_numeric(s)) type_error(fn + "() argument must be a number, not '" + type_name(v) + "'");
  return s.as_double();
}

// A math function of one argument that also maps over arrays (NumPy style).
Builtin unary_math(const std::string& fn, double (*f)(double), bool domain_check = false) {
  return [fn, f, domain_check](const Args& args) -> Value {
    arity(fn, args, 1, 1);
    Value v = scalarize(args[0]);
    if (v.is_array()) return map_array(v.as_array(), f);
    if (v.is_sequence()) return map_array(to_double_array(v), f);
    double x = number_arg(fn, v);
    double r = f(x);
    if (domain_check && std::isnan(r) && !std::isnan(x)) throw ValueError("math domain error in " + fn + "()");
    return Value(r);
  };
}

Value min_max(const std::string& fn, const Args& args, bool want_max) {
  if (args.empty()) type_error(fn + "() expected at least 1 argument, got 0");
  std::vector<Value> items = args.size() == 1 ? iterate(args[0], fn) : args;
  if (items.empty()) throw ValueError(fn + "() arg is an empty sequence");
  Value best = items[0];
  for (size_t i = 1; i < items.size(); ++i) {
    int c = order(items[i], best, want_max ? ">" : "<");
    if ((want_max && c == 1) || (!want_max && c == -1)) best = items[i];
  }
  return best;
}

Value parse_float_text(const std::string& text) {
  std::string t;
  for (char c : text)
    if (c != '_' && !std::isspace(static_cast<unsigned char>(c))) t += c;
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
    return Value(std::numeric_limits<double>::infinity());
  if (lower == "-inf" || lower == "-infinity") return Value(-std::numeric_limits<double>::infinity());
  if (lower == "nan" || lower == "+nan" || lower == "-nan") return Value(std::nan(""));
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0' || lower.find_first_of("xn") != std::string::npos)
    throw ValueError("could not convert string to float: '" + text + "'");
  return Value(d);
}

Value to_int_value(const Value& arg) {
  Value v = scalarize(arg);
  if (v.is_bool() || v.is_int()) return Value(v.as_int());
  if (v.is_double()) {
    double d = v.as_double();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    double t = std::trunc(d);
    if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) throw ValueError("integer is too large");
    return Value(static_cast<int64_t>(t));
  }
  if (v.is_string()) {
    std::string t;
    for (char c : v.as_string())
      if (!std::isspace(static_cast<unsigned char>(c)) && c != '_') t += c;
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || errno == ERANGE)
      throw ValueError("invalid literal for int() with base 10: '" + v.as_string() + "'");
    return Value(static_cast<int64_t>(x));
  }
  if (v.is_array() && v.as_array().size() == 1) return to_int_value(array_item(v.as_array(), 0));
  type_error("int() argument must be a string or a number, not '" + type_name(arg) + "'");
}

Value to_float_value(const Value& arg) {
  Value v = scalarize(arg);
  if (is_numeric(v)) return Value(v.as_double());
  if (v.is_string()) return parse_float_text(v.as_string());
  if (v.is_array() && v.as_array().size() == 1) return Value(v.as_array().get(0));
  type_error("float() argument must be a string or a number, not '" + type_name(arg) + "'");
}

Value make_array(const Value& v) {
  if (v.is_array()) return v;
  if (is_numeric(v)) return Value(to_double_array(v));
  NdArray d = to_double_array(v);
  // Keep ints and bools when every element is one (NumPy's dtype choice).
  bool all_bool = true, all_int = true;
  std::function<void(const Value&)> scan = [&](const Value& x) {
    if (x.is_sequence()) {
      for (const auto& i : x.items()) scan(i);
    } else {
      all_bool = all_bool && x.is_bool();
      all_int = all_int && (x.is_int() || x.is_bool());
    }
  };
  scan(v);
  if (d.size() > 0 && all_bool) return Value(d.astype(DType::Bool));
  if (d.size() > 0 && all_int) return Value(d.astype(DType::Int64));
  return Value(std::move(d));
}

const std::unordered_map<std::string, Builtin>& builtins() {
  static const std::unordered_map<std::string, Builtin> table = [] {
    std::unordered_map<std::string, Builtin> t;
    t["abs"] = [](const Args& args) -> Value {
      arity("abs", args, 1, 1);
      Value v = scalarize(args[0]);
      if (v.is_array()) return map_array(v.as_array(), [](double x) { return std::fabs(x); });
      if (v.is_int() || v.is_bool()) {
        int64_t x = v.as_int();
        if (x == std::numeric_limits<int64_t>::min()) return Value(-static_cast<double>(x));
        return Value(x < 0 ? -x : x);
      }
      return Value(std::fabs(number_arg("abs", v)));
    };
    t["min"] = [](const Args& args) { return min_max("min", args, false); };
    t["max"] = [](const Args& args) { return min_max("max", args, true); };
    t["len"] = [](const Args& args) -> Value {
      arity("len", args, 1, 1);
      const Value& v = args[0];
      if (v.is_array()) {
        if (v.as_array().ndim() == 0) type_error("len() of unsized object");
        return Value(v.as_array().shape()[0]);
      }
      if (v.is_sequence() || v.is_dict() || v.is_string()) return Value(static_cast<int64_t>(v.size()));
      type_error("object of type '" + type_name(v) + "' has no len()");
    };
    t["float"] = [](const Args& args) -> Value {
      arity("float", args, 0, 1);
      return args.empty() ? Value(0.0) : to_float_value(args[0]);
    };
    t["int"] = [](const Args& args) -> Value {
      arity("int", args, 0, 1);
      return args.empty() ? Value(int64_t{0}) : to_int_value(args[0]);
    };
    t["bool"] = [](const Args& args) -> Value {
      arity("bool", args, 0, 1);
      return Value(!args.empty() && scalarize(args[0]).truthy());
    };
    t["str"] = [](const Args& args) -> Value {
      arity("str", args, 0, 1);
      return args.empty() ? Value(std::string()) : Value(py_str(args[0]));
    };
    t["round"] = [](const Args& args) -> Value {
      arity("round", args, 1, 2);
      Value v = scalarize(args[0]);
      std::optional<int64_t> nd;
      if (args.size() == 2 && !args[1].is_null()) nd = to_index(args[1], "round() ndigits");
      if (v.is_array()) {
        int digits = static_cast<int>(nd.value_or(0));
        return map_array(v.as_array(), [digits](double x) { return py_round(x, digits); });
      }
      if (is_integral(v)) {
        if (!nd || *nd >= 0) return Value(v.as_int());
        return to_int_value(Value(py_round(static_cast<double>(v.as_int()), static_cast<int>(*nd))));
      }
      double x = number_arg("round", v);
      if (nd) return Value(py_round(x, static_cast<int>(*nd)));
      if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
      return to_int_value(Value(py_round(x, 0)));
    };
    t["sqrt"] = unary_math("sqrt", [](double x) { return std::sqrt(x); }, true);
    t["exp"] = unary_math("exp", [](double x) { return std::exp(x); });
    t["log10"] = unary_math("log10", [](double x) { return std::log10(x); }, true);
    t["log2"] = unary_math("log2", [](double x) { return std::log2(x); }, true);
    t["sin"] = unary_math("sin", [](double x) { return std::sin(x); });
    t["cos"] = unary_math("cos", [](double x) { return std::cos(x); });
    t["tan"] = unary_math("tan", [](double x) { return std::tan(x); });
    t["asin"] = unary_math("asin", [](double x) { return std::asin(x); }, true);
    t["acos"] = unary_math("acos", [](double x) { return std::acos(x); }, true);
    t["atan"] = unary_math("atan", [](double x) { return std::atan(x); });
    t["sinh"] = unary_math("sinh", [](double x) { return std::sinh(x); });
    t["cosh"] = unary_math("cosh", [](double x) { return std::cosh(x); });
    t["tanh"] = unary_math("tanh", [](double x) { return std::tanh(x); });
    t["fabs"] = unary_math("fabs", [](double x) { return std::fabs(x); });
    t["degrees"] = unary_math("degrees", [](double x) { return x * 180.0 / M_PI; });
    t["radians"] = unary_math("radians", [](double x) { return x * M_PI / 180.0; });
    t["sign"] = unary_math("sign", [](double x) { return std::isnan(x) ? x : double((x > 0) - (x < 0)); });
    t["log"] = [](const Args& args) -> Value {
      arity("log", args, 1, 2);
      Value v = scalarize(args[0]);
      if (v.is_array()) {
        if (args.size() == 2) type_error("log() of an array takes 1 argument");
        return map_array(v.as_array(), [](double x) { return std::log(x); });
      }
      double x = number_arg("log", v);
      if (x <= 0) throw ValueError("math domain error in log()");
      if (args.size() == 1) return Value(std::log(x));
      double base = number_arg("log", args[1]);
      if (base <= 0 || base == 1) throw ValueError("math domain error in log()");
      return Value(std::log(x) / std::log(base));
    };
    for (const char* name : {"floor", "ceil", "trunc"}) {
      std::string fn = name;
      t[fn] = [fn](const Args& args) -> Value {
        arity(fn, args, 1, 1);
        Value v = scalarize(args[0]);
        auto f = fn == "floor" ? static_cast<double (*)(double)>(std::floor)
                 : fn == "ceil" ? static_cast<double (*)(double)>(std::ceil)
                                : static_cast<double (*)(double)>(std::trunc);
        if (v.is_array()) return map_array(v.as_array(), f);
        if (is_integral(v)) return Value(v.as_int());
        return to_int_value(Value(f(number_arg(fn, v))));
      };
    }
    t["atan2"] = [](const Args& args) -> Value {
      arity("atan2", args, 2, 2);
      if (scalarize(args[0]).is_array() || scalarize(args[1]).is_array())
        return elementwise(args[0], args[1], [](double y, double x) { return std::atan2(y, x); });
      return Value(std::atan2(number_arg("atan2", args[0]), number_arg("atan2", args[1])));
    };
    t["hypot"] = [](const Args& args) -> Value {
      double acc = 0;
      for (const auto& a : args) acc = std::hypot(acc, number_arg("hypot", a));
      return Value(acc);
    };
    t["pow"] = [](const Args& args) -> Value {
      arity("pow", args, 2, 2);
      return arith("**", args[0], args[1]);
    };
    t["copysign"] = [](const Args& args) -> Value {
      arity("copysign", args, 2, 2);
      return Value(std::copysign(number_arg("copysign", args[0]), number_arg("copysign", args[1])));
    };
    t["isnan"] = [](const Args& args) -> Value {
      arity("isnan", args, 1, 1);
      return Value(std::isnan(number_arg("isnan", args[0])));
    };
    t["isinf"] = [](const Args& args) -> Value {
      arity("isinf", args, 1, 1);
      return Value(std::isinf(number_arg("isinf", args[0])));
    };
    t["isfinite"] = [](const Args& args) -> Value {
      arity("isfinite", args, 1, 1);
      return Value(std::isfinite(number_arg("isfinite", args[0])));
    };
    t["clip"] = [](const Args& args) -> Value {
      arity("clip", args, 3, 3);
      Value v = scalarize(args[0]);
      if (v.is_array() || v.is_sequence()) {
        double lo = number_arg("clip", args[1]), hi = number_arg("clip", args[2]);
        return map_array(to_double_array(v), [lo, hi](double x) { return std::min(std::max(x, lo), hi); });
      }
      // min(max(x, lo), hi), keeping ints when all three are ints.
      Value lo = scalarize(args[1]), hi = scalarize(args[2]);
      Value r = order(v, lo, "<") == -1 ? lo : v;
      if (order(r, hi, ">") == 1) r = hi;
      if (!(is_integral(v) && is_integral(lo) && is_integral(hi))) return Value(r.as_double());
      return r;
    };
    t["sum"] = [](const Args& args) -> Value {
      arity("sum", args, 1, 2);
      Value acc = args.size() == 2 ? args[1] : Value(int64_t{0});
      if (args[0].is_array()) {
        double s = 0;
        for (double d : args[0].as_array().to_doubles()) s += d;
        return arith("+", acc, Value(s));
      }
      for (const auto& item : iterate(args[0], "sum")) acc = arith("+", acc, item);
      return acc;
    };
    t["mean"] = [](const Args& args) -> Value {
      arity("mean", args, 1, 1);
      NdArray d = to_double_array(args[0]);
      if (d.size() == 0) return Value(std::nan(""));
      double s = 0;
      for (double x : d.to_doubles()) s += x;
      return Value(s / static_cast<double>(d.size()));
    };
    t["array"] = [](const Args& args) -> Value {
      arity("array", args, 1, 1);
      return make_array(args[0]);
    };
    t["asarray"] = t["array"];
    t["list"] = [](const Args& args) -> Value {
      arity("list", args, 0, 1);
      return args.empty() ? Value(List{}) : Value(List(iterate(args[0], "list")));
    };
    t["tuple"] = [](const Args& args) -> Value {
      arity("tuple", args, 0, 1);
      return args.empty() ? Value(Tuple{}) : Value(Tuple{iterate(args[0], "tuple")});
    };
    return t;
  }();
  return table;
}

// Namespaces that expose the same table ("math.sqrt", "np.clip").
bool is_namespace(const std::string& name) { return name == "math" || name == "np" || name == "numpy"; }

std::optional<Value> namespace_constant(const std::string& attr) {
  if (attr == "pi") return Value(M_PI);
  if (attr == "e") return Value(M_E);
  if (attr == "tau") return Value(2 * M_PI);
  if (attr == "inf") return Value(std::numeric_limits<double>::infinity());
  if (attr == "nan") return Value(std::nan(""));
  return std::nullopt;
}

class Evaluator {
 public:
  // Evaluates `n` without copying when the result already lives in the
  // argument (a name, a dict entry or sequence item of it); otherwise the
  // result is computed into `storage`.
  const Value& eval_ref(const ExprNode& n, const Scope& scope, Value& storage) const {
    if (n.kind == ExprKind::Name) {
      if (const Value* v = scope.find(n.name)) return *v;
    } else if (n.kind == ExprKind::Subscript) {
      Value target_storage;
      const Value& target = eval_ref(*n.a, scope, target_storage);
      if ((target.is_dict() || target.is_sequence()) && n.b->kind != ExprKind::Slice) {
        const Value& item = item_ref(target, eval(*n.b, scope));
        if (&target != &target_storage) return item;
        storage = item;  // the target was a temporary
        return storage;
      }
      storage = subscript(target, *n.b, scope);
      return storage;
    } else if (n.kind == ExprKind::Attribute && !(n.a->kind == ExprKind::Name && is_namespace(n.a->name) &&
                                                 !scope.find(n.a->name))) {
      Value target_storage;
      const Value& target = eval_ref(*n.a, scope, target_storage);
      if (target.is_dict()) {
        const Value* item = target.find(n.name);
        if (!item) throw KeyError("'" + n.name + "' (keys: " + key_list(target.as_dict()) + ")");
        if (&target != &target_storage) return *item;
        storage = *item;
        return storage;
      }
      storage = attribute_of(target, n.name);
      return storage;
    }
    // Everything else (eval never sends a subscript or a non-module
    // attribute back here).
    storage = eval(n, scope);
    return storage;
  }

  Value eval(const ExprNode& n, const Scope& scope) const {
    switch (n.kind) {
      case ExprKind::Constant:
        if (n.is_bytes) type_error("bytes literals are not supported in sensor expressions");
        if (n.is_ellipsis) type_error("Ellipsis is not supported in sensor expressions");
        return n.value;
      case ExprKind::Name: {
        if (const Value* v = scope.find(n.name)) return *v;
        if (builtins().count(n.name) || is_namespace(n.name))
          type_error("'" + n.name + "' can only be called in a sensor expression");
        throw ValueError("name '" + n.name + "' is not defined");
      }
      case ExprKind::Tuple: return Value(Tuple{elements(n, scope)});
      case ExprKind::List: return Value(elements(n, scope));
      case ExprKind::Dict: {
        Dict out;
        for (size_t i = 0; i < n.children.size(); ++i) {
          Value v = eval(*n.values[i], scope);
          if (!n.children[i]) {
            if (!v.is_dict()) type_error("'" + type_name(v) + "' object is not a mapping");
            for (const auto& [k, item] : v.as_dict()) out.set(k, item);
            continue;
          }
          Value k = eval(*n.children[i], scope);
          if (!k.is_string()) type_error("dict keys in sensor expressions must be strings, not " + type_name(k));
          out.set(k.as_string(), std::move(v));
        }
        return Value(std::move(out));
      }
      case ExprKind::UnaryOp: return unary(n.name, eval(*n.a, scope));
      case ExprKind::BinOp: return arith(n.name, eval(*n.a, scope), eval(*n.b, scope));
      case ExprKind::BoolOp: {
        Value v;
        for (const auto& child : n.children) {
          v = eval(*child, scope);
          bool t = scalarize(v).truthy();
          if ((n.name == "and" && !t) || (n.name == "or" && t)) return v;
        }
        return v;
      }
      case ExprKind::Compare: {
        Value left_storage, right_storage;
        const Value* left = &eval_ref(*n.a, scope, left_storage);
        for (size_t i = 0; i < n.ops.size(); ++i) {
          Value next_storage;
          const Value& right = eval_ref(*n.children[i], scope, next_storage);
          if (!compare_one(n.ops[i], *left, right)) return Value(false);
          // The right operand becomes the next left one; keep it alive.
          if (&right == &next_storage) {
            right_storage = std::move(next_storage);
            left = &right_storage;
          } else {
            left = &right;
          }
        }
        return Value(true);
      }
      case ExprKind::IfExp:
        return scalarize(eval(*n.a, scope)).truthy() ? eval(*n.b, scope) : eval(*n.c, scope);
      case ExprKind::Call: return call(n, scope);
      case ExprKind::Attribute:
      case ExprKind::Subscript: {
        if (n.kind == ExprKind::Attribute && n.a->kind == ExprKind::Name && is_namespace(n.a->name) &&
            !scope.find(n.a->name))
          return attribute(n, scope);
        Value storage;
        const Value& result = eval_ref(n, scope, storage);
        return &result == &storage ? std::move(storage) : result;
      }
      case ExprKind::Slice: type_error("a slice is only allowed inside a subscript");
      case ExprKind::Starred: type_error("starred expressions are only allowed in calls and lists");
      case ExprKind::Lambda: type_error("lambda values are not supported inside sensor expressions");
    }
    type_error("unsupported expression");
  }

 private:
  List elements(const ExprNode& n, const Scope& scope) const {
    List out;
    out.reserve(n.children.size());
    for (const auto& child : n.children) {
      if (child->kind == ExprKind::Starred) {
        for (auto& item : iterate(eval(*child->a, scope), "unpacking")) out.push_back(std::move(item));
      } else {
        out.push_back(eval(*child, scope));
      }
    }
    return out;
  }

  static Value unary(const std::string& op, const Value& operand) {
    if (op == "not") return Value(!scalarize(operand).truthy());
    Value v = scalarize(operand);
    if (v.is_array()) {
      if (op == "-") return map_array(v.as_array(), [](double x) { return -x; });
      if (op == "+") return map_array(v.as_array(), [](double x) { return x; });
      type_error("bad operand type for unary " + op + ": 'ndarray'");
    }
    if (op == "~") {
      if (!is_integral(v)) type_error("bad operand type for unary ~: '" + type_name(v) + "'");
      return Value(~v.as_int());
    }
    if (!is_numeric(v)) type_error("bad operand type for unary " + op + ": '" + type_name(v) + "'");
    if (op == "+") return is_integral(v) ? Value(v.as_int()) : v;
    if (is_integral(v)) {
      int64_t x = v.as_int();
      if (x == std::numeric_limits<int64_t>::min()) return Value(-static_cast<double>(x));
      return Value(-x);
    }
    return Value(-v.as_double());
  }

  Value call(const ExprNode& n, const Scope& scope) const {
    std::string fn;
    const ExprNode& f = *n.a;
    if (f.kind == ExprKind::Name && !scope.find(f.name)) {
      fn = f.name;
    } else if (f.kind == ExprKind::Attribute && f.a->kind == ExprKind::Name && is_namespace(f.a->name) &&
               !scope.find(f.a->name)) {
      fn = f.name;
      if (!builtins().count(fn)) throw ValueError("module '" + f.a->name + "' has no function '" + fn + "'");
    } else {
      Value callee = eval(f, scope);
      type_error("'" + type_name(callee) + "' object is not callable");
    }
    auto it = builtins().find(fn);
    if (it == builtins().end())
      throw ValueError("name '" + fn + "' is not defined (sensor expressions may call only: " +
                       known_functions() + ")");
    if (!n.keywords.empty()) type_error(fn + "() takes no keyword arguments");
    Args args;
    for (const auto& child : n.children) {
      if (child->kind == ExprKind::Starred) {
        for (auto& item : iterate(eval(*child->a, scope), fn)) args.push_back(std::move(item));
      } else {
        args.push_back(eval(*child, scope));
      }
    }
    return it->second(args);
  }

  static std::string known_functions() {
    std::vector<std::string> names;
    for (const auto& [name, _] : builtins()) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
  }

  Value attribute(const ExprNode& n, const Scope& scope) const {
    if (n.a->kind == ExprKind::Name && is_namespace(n.a->name) && !scope.find(n.a->name)) {
      if (auto c = namespace_constant(n.name)) return *c;
      if (builtins().count(n.name)) type_error("'" + n.a->name + "." + n.name + "' can only be called");
      throw ValueError("module '" + n.a->name + "' has no attribute '" + n.name + "'");
    }
    return attribute_of(eval(*n.a, scope), n.name);
  }

  // An attribute of a value: a dict entry, or an array's shape, ndim or size.
  static Value attribute_of(const Value& v, const std::string& name) {
    if (v.is_dict()) {
      const Value* item = v.find(name);
      if (!item) throw KeyError("'" + name + "' (keys: " + key_list(v.as_dict()) + ")");
      return *item;
    }
    if (v.is_array()) {
      const NdArray& a = v.as_array();
      if (name == "shape") {
        Tuple t;
        for (int64_t s : a.shape()) t.items.emplace_back(s);
        return Value(std::move(t));
      }
      if (name == "ndim") return Value(static_cast<int64_t>(a.ndim()));
      if (name == "size") return Value(a.size());
    }
    type_error("'" + type_name(v) + "' object has no attribute '" + name + "'");
  }

  static std::string key_list(const Dict& d) {
    std::string out;
    size_t i = 0;
    for (const auto& [k, _] : d) out += (i++ ? ", " : "") + py_repr(Value(k));
    return out.empty() ? "none" : out;
  }

  std::optional<int64_t> optional_index(const ExprPtr& p, const Scope& scope) const {
    if (!p) return std::nullopt;
    Value v = eval(*p, scope);
    if (v.is_null()) return std::nullopt;
    return to_index(v, "slice");
  }

  Value subscript(const Value& target, const ExprNode& index, const Scope& scope) const {
    if (index.kind == ExprKind::Slice) {
      auto lo = optional_index(index.a, scope);
      auto hi = optional_index(index.b, scope);
      auto step = optional_index(index.c, scope);
      return slice(target, lo, hi, step);
    }
    Value key = eval(index, scope);
    if (target.is_dict() || target.is_sequence()) return item_ref(target, key);
    if (target.is_string()) {
      const auto& s = target.as_string();
      int64_t i = normalize_index(to_index(key, "string"), static_cast<int64_t>(s.size()), "string");
      return Value(std::string(1, s[static_cast<size_t>(i)]));
    }
    if (target.is_array()) return array_subscript(target.as_array(), key);
    type_error("'" + type_name(target) + "' object is not subscriptable");
  }

  // The entry of a dict or the item of a list or tuple that `key` selects.
  static const Value& item_ref(const Value& target, const Value& key) {
    if (target.is_dict()) {
      if (!key.is_string()) throw KeyError(py_repr(key) + " (sensor maps are keyed by text)");
      const Value* item = target.find(key.as_string());
      if (!item) throw KeyError(py_repr(key) + " (keys: " + key_list(target.as_dict()) + ")");
      return *item;
    }
    const auto& items = target.items();
    return items[static_cast<size_t>(
        normalize_index(to_index(key, type_name(target)), static_cast<int64_t>(items.size()), type_name(target)))];
  }

  static Value array_subscript(const NdArray& a, const Value& key) {
    if (a.ndim() == 0) throw IndexError("too many indices for array: array is 0-dimensional");
    std::vector<int64_t> idx;
    if (key.is_tuple()) {
      for (const auto& k : key.as_tuple().items) idx.push_back(to_index(k, "array"));
    } else {
      idx.push_back(to_index(key, "array"));
    }
    if (static_cast<int>(idx.size()) > a.ndim())
      throw IndexError("too many indices for array: array is " + std::to_string(a.ndim()) +
                       "-dimensional, but " + std::to_string(idx.size()) + " were indexed");
    int64_t flat = 0;
    const Shape& shape = a.shape();
    for (size_t d = 0; d < idx.size(); ++d) {
      int64_t i = normalize_index(idx[d], shape[d], "array axis " + std::to_string(d));
      flat = flat * shape[d] + i;
    }
    if (static_cast<int>(idx.size()) == a.ndim()) return array_item(a, flat);
    // A sub-array: the remaining axes of the row at `flat`.
    Shape rest(shape.begin() + static_cast<long>(idx.size()), shape.end());
    int64_t count = 1;
    for (int64_t s : rest) count *= s;
    NdArray out(a.dtype(), rest);
    std::memcpy(out.raw(), static_cast<const std::byte*>(a.raw()) + flat * count * static_cast<int64_t>(a.item_size()),
                static_cast<size_t>(count) * a.item_size());
    return Value(std::move(out));
  }

  static Value slice(const Value& target, std::optional<int64_t> lo, std::optional<int64_t> hi,
                     std::optional<int64_t> step) {
    if (target.is_sequence()) {
      const auto& items = target.items();
      List out;
      for (int64_t i : slice_positions(lo, hi, step, static_cast<int64_t>(items.size())))
        out.push_back(items[static_cast<size_t>(i)]);
      if (target.is_tuple()) return Value(Tuple{std::move(out)});
      return Value(std::move(out));
    }
    if (target.is_string()) {
      const auto& s = target.as_string();
      std::string out;
      for (int64_t i : slice_positions(lo, hi, step, static_cast<int64_t>(s.size())))
        out += s[static_cast<size_t>(i)];
      return Value(std::move(out));
    }
    if (target.is_array()) {
      const NdArray& a = target.as_array();
      if (a.ndim() == 0) throw IndexError("too many indices for array: array is 0-dimensional");
      auto rows = slice_positions(lo, hi, step, a.shape()[0]);
      Shape shape = a.shape();
      shape[0] = static_cast<int64_t>(rows.size());
      NdArray out(a.dtype(), shape);
      const size_t row_bytes = a.shape()[0] == 0 ? 0 : a.nbytes() / static_cast<size_t>(a.shape()[0]);
      for (size_t r = 0; r < rows.size(); ++r)
        std::memcpy(static_cast<std::byte*>(out.raw()) + r * row_bytes,
                    static_cast<const std::byte*>(a.raw()) + static_cast<size_t>(rows[r]) * row_bytes, row_bytes);
      return Value(std::move(out));
    }
    type_error("'" + type_name(target) + "' object is not subscriptable");
  }
};

}  // namespace

ExprPtr parse_expression(std::string_view text) {
  if (text.size() > kMaxExpressionLength)
    throw LambdaSyntaxError("expression is too long (" + std::to_string(text.size()) + " characters, limit " +
                                std::to_string(kMaxExpressionLength) + ")",
                            kMaxExpressionLength);
  Lexer lexer(text);
  Parser parser(lexer.run());
  return parser.parse_all();
}

std::vector<const ExprNode*> child_nodes(const ExprNode& n) {
  std::vector<const ExprNode*> out;
  auto add = [&](const ExprPtr& p) {
    if (p) out.push_back(p.get());
  };
  switch (n.kind) {
    case ExprKind::Constant:
    case ExprKind::Name: break;
    case ExprKind::Tuple:
    case ExprKind::List:
    case ExprKind::BoolOp:
      for (const auto& c : n.children) add(c);
      break;
    case ExprKind::Dict:
      for (const auto& c : n.children) add(c);
      for (const auto& v : n.values) add(v);
      break;
    case ExprKind::UnaryOp:
    case ExprKind::Attribute:
    case ExprKind::Starred:
    case ExprKind::Lambda: add(n.a); break;
    case ExprKind::BinOp:
    case ExprKind::Subscript:
      add(n.a);
      add(n.b);
      break;
    case ExprKind::Compare:
      add(n.a);
      for (const auto& c : n.children) add(c);
      break;
    case ExprKind::IfExp:
    case ExprKind::Slice:
      add(n.a);
      add(n.b);
      add(n.c);
      break;
    case ExprKind::Call:
      add(n.a);
      for (const auto& c : n.children) add(c);
      for (const auto& [_, v] : n.keywords) add(v);
      break;
  }
  return out;
}

std::string ast_dump(const ExprNode& node) {
  std::string out;
  dump_into(out, &node);
  return out;
}

LambdaExpr LambdaExpr::compile(std::string_view text) {
  ExprPtr root = parse_expression(text);
  if (root->kind != ExprKind::Lambda)
    throw ValueError("Expected a lambda expression, got " + std::string(expr_kind_name(root->kind)));
  const LambdaParam* first = nullptr;
  for (const auto& p : root->params) {
    if (p.kind != LambdaParam::Kind::Ordinary) continue;
    if (!first) {
      first = &p;
    } else if (!p.default_value) {
      throw ValueError("A sensor lambda takes one argument; parameter '" + p.name + "' has no default");
    }
  }
  if (!first) throw ValueError("Lambda has no parameters");
  for (const auto& p : root->params)
    if ((p.kind == LambdaParam::Kind::PositionalOnly || p.kind == LambdaParam::Kind::KeywordOnly) &&
        !p.default_value)
      throw ValueError("A sensor lambda takes one argument; parameter '" + p.name + "' has no default");
  LambdaExpr out;
  out.text_ = std::string(text);
  out.parameter_ = first->name;
  out.root_ = std::move(root);
  return out;
}

Value LambdaExpr::operator()(const Value& argument) const {
  if (!root_) throw NotInitialized("LambdaExpr used before compile()");
  Evaluator ev;
  Scope scope;
  const Scope empty;
  // Values of the other parameters; sized up front so that the pointers
  // the scope keeps stay valid.
  std::vector<Value> others;
  if (root_->params.size() > 1) others.reserve(root_->params.size());
  for (const auto& p : root_->params) {
    if (p.name == parameter_) {
      scope.vars.emplace_back(p.name, &argument);
      continue;
    }
    if (p.kind == LambdaParam::Kind::VarPositional) others.emplace_back(Tuple{});
    else if (p.kind == LambdaParam::Kind::VarKeyword) others.emplace_back(Dict{});
    else if (p.default_value) others.push_back(ev.eval(*p.default_value, empty));
    else continue;
    scope.vars.emplace_back(p.name, &others.back());
  }
  return ev.eval(*root_->a, scope);
}

Value evaluate_constant_expression(const ExprNode& node) {
  Evaluator ev;
  Scope scope;
  return ev.eval(node, scope);
}

}  // namespace zorvan_core
