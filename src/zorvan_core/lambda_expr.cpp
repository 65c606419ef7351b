// The public face of the mapping-expression reader; the lexer, parser, dump,
// value operations, builtins and evaluator live under zorvan_core/lambda/.
#include "zorvan_core/lambda_expr.h"

#include "zorvan_core/lambda/ast.h"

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

ExprPtr parse_expression(std::string_view text) {
  if (text.size() > kMaxExpressionLength)
    throw LambdaSyntaxError("expression is too long (" + std::to_string(text.size()) + " characters, limit " +
                                std::to_string(kMaxExpressionLength) + ")",
                            kMaxExpressionLength);
  return lambda::parse_tokens(lambda::tokenize(text));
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
  lambda::Scope scope;
  const lambda::Scope empty;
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
    else if (p.default_value) others.push_back(lambda::evaluate(*p.default_value, empty));
    else continue;
    scope.vars.emplace_back(p.name, &others.back());
  }
  return lambda::evaluate(*root_->a, scope);
}

Value evaluate_constant_expression(const ExprNode& node) {
  return lambda::evaluate(node, lambda::Scope{});
}

}  // namespace zorvan_core
