// Recursive-descent parser of the Python expression grammar over the tokens
// of lexer.cpp, with the nesting limit of lambda_expr.h.
#include <algorithm>
#include <functional>
#include <memory>

#include "zorvan_core/lambda/ast.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::lambda {
namespace {

// Turns a token list into an ExprNode tree with one method per precedence level, each calling the
// next tighter one, from test down to atom. A method starts at the cursor i_ and leaves it on the
// first token it does not own; the cursor never moves back. Brackets, arguments and subscripts
// re-enter at test, so nesting in the text becomes recursion here.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Leftover tokens are an error: for `1 2` testlist returns 1 and stops, and the End check then
  // rejects the 2.
  ExprPtr parse_all() {
    ExprPtr e = testlist();
    if (peek().type != Tok::End) fail_here();
    return e;
  }

 private:
  using Node = std::shared_ptr<ExprNode>;

  // The index is clamped to the last token, so looking past the end keeps returning it. With End
  // in last place the loops below meet End and fail instead of running on. The list must hold at
  // least one token, since size() - 1 wraps on an empty one.
  const Token& peek(size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  // The type is compared as well as the text, so a string literal holding a bracket does not count
  // as that bracket.
  bool at_op(std::string_view op, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.type == Tok::Op && t.text == op;
  }
  bool at_kw(std::string_view kw) const {
    const Token& t = peek();
    return t.type == Tok::Keyword && t.text == kw;
  }
  // The reference points into t_, which does not change after construction, so it stays valid
  // while the cursor moves on; lambdef and atom depend on that. i_ may pass the end, which the
  // clamping absorbs.
  const Token& take() { return t_[std::min(i_++, t_.size() - 1)]; }
  void expect_op(std::string_view op) {
    if (!at_op(op)) fail_here("expected '" + std::string(op) + "'");
    ++i_;
  }

  // Reports the token at the cursor, so what a caller has consumed beforehand decides the error
  // position. Being noreturn, it can end a switch case in atom without a break.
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

  // Counts live recursion levels in the parser's depth_, up on entry and down on scope exit. The
  // methods that recurse through test, not, a sign or ** hold one, which bounds the use of the
  // call stack.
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

  // Tells testlist whether a comma is followed by another item or was trailing. It must accept
  // each token that can begin a test; a starter missing here would end the tuple early and make
  // parse_all reject the rest.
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
      // `1, 2,` gives a tuple of two and `1,` a tuple of one.
      if (!starts_expression()) break;
      tup->children.push_back(test());
    }
    return tup;
  }

  // The node keeps the condition in a, the value in b and the alternative in c, which is not the
  // source order. The condition is an or_test, so a conditional there needs brackets, while the
  // else part recurses: `x if p else y if q else z` groups as `x if p else (y if q else z)`.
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

  // Expects the cursor on `lambda`, reads parameters up to the colon, then puts the body in a. The
  // flags record which markers have passed: in `lambda a, /, b, *, c: 0`, a becomes
  // PositionalOnly, b Ordinary and c KeywordOnly.
  ExprPtr lambdef() {
    Node n = make(ExprKind::Lambda, peek().offset);
    ++i_;  // 'lambda'
    bool seen_star = false, seen_slash = false, seen_default = false, seen_dstar = false;
    while (!at_op(":")) {
      // Checked only when the loop goes round again, so a trailing comma after the ** parameter is
      // accepted if the colon follows at once.
      if (seen_dstar) fail_here("arguments cannot follow '**'");
      const Token& t = peek();
      if (at_op("/")) {
        if (seen_slash || seen_star || n->params.empty()) fail_here();
        // No star has been seen at this point, so the parameters collected so far are all ordinary
        // and can be reclassified together.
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
        // A bare * adds no parameter and just makes the later names keyword-only; with a name
        // after it, it does both.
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
          // The order rule ends at the star: `lambda a=1, b: 0` fails, but `lambda a=1, *, b: 0`
          // passes, because keyword-only parameters are matched by name.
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

  // Starred parameters share the same namespace, so `lambda a, *a: 0` is rejected too.
  static void add_param(ExprNode& n, LambdaParam p, size_t offset) {
    for (const auto& q : n.params)
      if (q.name == p.name) syntax_error("duplicate argument '" + p.name + "' in lambda", offset);
    n.params.push_back(std::move(p));
  }

  ExprPtr or_test() { return bool_chain("or", [this] { return and_test(); }); }
  ExprPtr and_test() { return bool_chain("and", [this] { return not_test(); }); }

  // Builds one flat node for a run of the same operator: `a or b or c` gives a BoolOp with three
  // children. A lone operand is returned bare, without a node.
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

  // Sits above comparison, so `not a == b` negates the whole comparison.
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

  // Consumes a comparison operator and returns its spelling, or returns nullopt with the cursor
  // unmoved. Operators of two words come back as one string.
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
      // Both tokens are checked before either is consumed, since a `not` without `in` is no
      // comparison operator and has to stay at the cursor.
      if (t.text == "not" && peek(1).type == Tok::Keyword && peek(1).text == "in") {
        i_ += 2;
        return std::string("not in");
      }
    }
    return std::nullopt;
  }

  // A chain stays in one node: for `x < y <= z`, field a holds x, ops holds < and <=, and children
  // holds y and z. ops[i] belongs to children[i], so the two must grow together.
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

  // Loops to get left association: after each operator the tree so far becomes the left operand,
  // so `10 - 3 - 2` is (10 - 3) - 2. The nodes of a chain share the offset of its first token.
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

  // Precedence lies solely in which method each level passes on as next, so `1 | 2 + 3 * 4`
  // becomes 1 | (2 + (3 * 4)).
  ExprPtr bitor_expr() { return binary_chain({"|"}, [this] { return bitxor_expr(); }); }
  ExprPtr bitxor_expr() { return binary_chain({"^"}, [this] { return bitand_expr(); }); }
  ExprPtr bitand_expr() { return binary_chain({"&"}, [this] { return shift_expr(); }); }
  ExprPtr shift_expr() { return binary_chain({"<<", ">>"}, [this] { return arith_expr(); }); }
  ExprPtr arith_expr() { return binary_chain({"+", "-"}, [this] { return term(); }); }
  ExprPtr term() { return binary_chain({"*", "/", "//", "%", "@"}, [this] { return factor(); }); }

  // A sign covers a whole power: `-2 ** 2` takes the minus here and power then reads 2 ** 2,
  // giving -(2 ** 2).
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

  // The right operand goes back to factor, which makes ** right-associative and lets it take a
  // sign: `2 ** 3 ** 2` is 2 ** 9, and `2 ** -1` needs no brackets.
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

  // Wraps the atom in one node per suffix, with the previous result as field a: `x.y[0](z)` is a
  // Call of a Subscript of an Attribute of x.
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

  // Stops at the closing bracket and leaves it to the caller. Positional and starred arguments go
  // to children, named and ** ones to keywords, and a trailing comma is accepted.
  void arglist(ExprNode& call) {
    bool seen_keyword = false;
    while (!at_op(")")) {
      if (at_op("**")) {
        ++i_;
        call.keywords.emplace_back("", test());
        seen_keyword = true;
      } else if (at_op("*")) {
        // seen_keyword is not consulted here: `f(k=1, *xs)` is accepted although `f(k=1, x)` is
        // not.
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
        // Caught here for a specific message; the comma check below would report only invalid
        // syntax.
        if (at_kw("for")) fail_here("comprehensions are not supported");
      }
      if (at_op(",")) {
        ++i_;
      } else if (!at_op(")")) {
        fail_here();
      }
    }
  }

  // A comma makes a Tuple index, as in `m[1, :]`. The closing bracket marks a trailing comma,
  // because an item may begin with a colon, which starts_expression does not accept.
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

  // Without a colon this is a plain expression. Otherwise the Slice holds lower, upper and step in
  // a, b and c, null where omitted: `m[::2]` gives null, null and 2.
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
        // Adjacent literals join into one constant, and the first one decides whether the run is
        // bytes or text.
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
          // Brackets leave no node of their own: `()` is an empty Tuple, `(x)` returns x itself
          // and `(x,)` is a Tuple of one.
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
          // Also reached for input such as `(1 2)`, which skips the loop and fails at expect_op.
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
              // Keys in children and entries in values pair up by index. A null key marks a **
              // entry, whose value is the mapping expression, so a reader of the node must test
              // for null first.
              dict->children.push_back(nullptr);
              dict->values.push_back(test());
            } else {
              ExprPtr key = test();
              // `{1, 2}` gets as far as reading the 1 and then fails here for lack of a colon.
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
  // Index of the next unread token.
  size_t i_ = 0;
  // Number of live DepthGuards.
  int depth_ = 0;
};

}  // namespace

ExprPtr parse_tokens(std::vector<Token> tokens) { return Parser(std::move(tokens)).parse_all(); }

}  // namespace zorvan_core::lambda
