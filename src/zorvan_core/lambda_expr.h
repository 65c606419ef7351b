// Mapping expressions: the small lambda language in which sensor mappings are
// written ("lambda sensors: sensors[0]", "lambda s: s['speed'] * 0.5").
//
// The text is data. It is tokenised and parsed into a syntax tree of the
// Python expression grammar (names, literals, tuples, lists, dicts, unary,
// binary, boolean and comparison operators, conditional expressions, calls,
// attributes, subscripts, slices, nested lambdas), and evaluated over Value by
// a tree walker that knows a fixed set of pure functions (abs, min, max, len,
// float, int, round, sqrt, clip, ... and math.* / np.* aliases of them).
// Nothing else can run: there is no name lookup outside the lambda's own
// parameters and that table, no attribute other than dict keys and array
// metadata, no import, no loop.
//
// Limits keep hostile input cheap: at most kMaxExpressionLength characters,
// kMaxNestingDepth levels of nesting, and no operation that multiplies the
// size of its input (string or list repetition).
//
// Syntax trees are immutable once built and may be shared and evaluated from
// any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

inline constexpr size_t kMaxExpressionLength = 4096;
inline constexpr int kMaxNestingDepth = 64;

// The text is not one well-formed expression. `offset` is the character
// position (0-based) where reading stopped.
class LambdaSyntaxError : public ValueError {
 public:
  LambdaSyntaxError(const std::string& message, size_t offset)
      : ValueError(message), offset_(offset) {}
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

// Node kinds, named as in Python's `ast` module.
enum class ExprKind : uint8_t {
  Constant,   // value (int, float, str, bool, None), or bytes / Ellipsis flags
  Name,       // name
  Tuple,      // children = elements
  List,       // children = elements
  Dict,       // children = keys, values = values
  UnaryOp,    // op ("-", "+", "not", "~"), a = operand
  BinOp,      // op ("+", "-", "*", "/", "//", "%", "**", "@", "<<", ">>", "&", "|", "^"), a, b
  BoolOp,     // op ("and", "or"), children = operands
  Compare,    // a = left, ops, children = comparators
  IfExp,      // a = test, b = body, c = orelse
  Call,       // a = function, children = positional args, keywords
  Attribute,  // a = value, name = attribute
  Subscript,  // a = value, b = index expression (a Tuple for "s[0, 1]", a Slice for "s[1:3]")
  Slice,      // a = lower, b = upper, c = step (each may be null)
  Starred,    // a = value ("*args" in a call)
  Lambda,     // params, a = body
};

std::string_view expr_kind_name(ExprKind kind);

struct ExprNode;
using ExprPtr = std::shared_ptr<const ExprNode>;

struct LambdaParam {
  enum class Kind : uint8_t { PositionalOnly, Ordinary, VarPositional, KeywordOnly, VarKeyword };
  std::string name;
  Kind kind = Kind::Ordinary;
  ExprPtr default_value;  // null when none
};

struct ExprNode {
  ExprKind kind = ExprKind::Constant;
  size_t offset = 0;  // position of the node's first character in the text

  Value value;  // Constant
  bool is_bytes = false;
  bool is_ellipsis = false;
  std::string name;  // Name id, Attribute attr, operator of UnaryOp / BinOp / BoolOp
  std::vector<std::string> ops;  // Compare operators ("<", "==", "in", "not in", "is not", ...)
  ExprPtr a, b, c;
  std::vector<ExprPtr> children;
  std::vector<ExprPtr> values;  // Dict values (null entry for a "**m" unpacking)
  std::vector<std::pair<std::string, ExprPtr>> keywords;  // Call; "" for "**m"
  std::vector<LambdaParam> params;  // Lambda
};

// Parses the whole text as one expression (a bare comma list is a Tuple, as
// in Python's eval mode). Throws LambdaSyntaxError.
ExprPtr parse_expression(std::string_view text);

// The direct children of a node in the order of Python's ast fields (for
// tools that walk the tree, e.g. breadth first). A lambda's parameter
// defaults are not among them; absent slice parts are left out.
std::vector<const ExprNode*> child_nodes(const ExprNode& node);

// A readable rendering of a tree in the style of Python's ast.dump:
// "Subscript(value=Name(id='s'), slice=Constant(value=0))".
std::string ast_dump(const ExprNode& node);

// A compiled mapping: a lambda with at least one ordinary parameter, the
// first of which receives the argument. Further parameters must have
// defaults. Copies share the tree. Thread-safe for concurrent calls.
class LambdaExpr {
 public:
  // Throws LambdaSyntaxError on malformed text, ValueError when the text is
  // not a lambda ("Expected a lambda expression, got Name") or has no
  // ordinary parameter ("Lambda has no parameters").
  static LambdaExpr compile(std::string_view text);

  // Evaluates the body with the first ordinary parameter bound to
  // `argument`. Throws TypeError / ValueError / KeyError / IndexError with a
  // message that describes the failing operation.
  Value operator()(const Value& argument) const;

  const std::string& text() const { return text_; }
  // The Lambda node.
  const ExprNode& root() const { return *root_; }
  const ExprNode& body() const { return *root_->a; }
  const std::string& parameter() const { return parameter_; }

 private:
  std::string text_;
  ExprPtr root_;
  std::string parameter_;
};

// Evaluates a tree that needs no arguments ("3 * 2", "[1, 2]").
Value evaluate_constant_expression(const ExprNode& node);

}  // namespace zorvan_core
